#include "plugin_fixture.h"

#include "platform/shims.h"
#include "variable.h"

// The plug-in's globals as the library has them when it is loaded.
void reset_plugin_globals() { plugin_globals = PluginGlobals{}; }

void PluginTest::SetUp()
{
    reset_plugin_globals();
    device.connect();
    TheInterpreter = new Interpreter;
    TheScanner = new Scanner;
    TheUsbDriver = new UsbDriver;
    if (!Heap_Handle) Heap_Handle = CreateHeap(0, heap_size, 0);
}

void PluginTest::TearDown() { EndInterpreter(); }
