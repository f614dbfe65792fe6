#include "plugin_fixture.h"

#include <cstring>

#include "platform/shims.h"
#include "variable.h"

namespace {
template <typename T>
void clear(T& record)
{
    std::memset(static_cast<void*>(&record), 0, sizeof record);
}
}  // namespace

void reset_plugin_globals()
{
    clear(ESC_CMD);
    clear(ESC_CMD_Saved);
    clear(Current_Scanning_Param);
    clear(Scan_Info);
    clear(Transfer_Info);
    clear(Zoom_Info);
    clear(Origin_Info);
    clear(L2L_Info);
    clear(Black_Level);
    clear(Afe_Setting);
    clear(Light_Cal);
    clear(Motor_Speed);
    clear(Motor_Control);
    clear(Scan_Image_Param);
    clear(Image_Offset);
    clear(Light_Int_Cor);
    clear(Ccd_Drive);
    clear(Shutter_Param);
    clear(Eatt_Info);
    Led_Shutter_Time = 0;
    Adf_Acc_Count = Adf_Dec_Count = Adf_Low_Speed = 0;
    MSA_minus_main = 0;
    IC_K1 = IC_K2 = IC_K3 = IC_K4 = 0;
    IC_Red_threshold = IC_Green_threshold = IC_Blue_threshold = IC_Row = 0;
    PreBufferReadProc = nullptr;
    Interpreter_Error = iecNoErr;
    Area_Line_Count = 0;
}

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
