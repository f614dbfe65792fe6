#include <cstring>
#include <initializer_list>
#include <new>

#include "api/interpreter.h"
#include "device/usd.h"
#include "pipeline/pipeline.h"
#include "platform/shims.h"

Scanner::Scanner()
{
    // Everything starts defined; the fields below carry the start values that rules read.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    very_first_time = 1;
    usb_data_size = 51200;
    Scan_Info.SmallDataBuffer = nullptr;
    Scan_Info.ADF_DataBuffer = nullptr;
}

// A host may end the session in the middle of a scan or between the planes of a lamp test,
// or after a scan start that failed between shading calibration and programming: what the
// object still holds goes with it. The device is not told; the next session starts afresh.
Scanner::~Scanner()
{
    Free_Scan_Buffers();
    Zoom_Free();
    L2L_Free();
    Image_Clean_Free();
    for (LPWORD* table : {&White_Table, &Black_Table, &Shading_Table}) {
        FreeHeapBlock(Heap_Handle, 0, *table);
        *table = nullptr;
    }
}

BOOL Interpreter::Write(LPBYTE Buffer, DWORD Count) { return TheScanner->Transaction(Buffer, Count); }

BOOL Interpreter::Read(LPBYTE Buffer, DWORD Count) { return TheScanner->Transaction(Buffer, Count); }

// The heap lives as long as the library and goes when the library is unloaded.
__attribute__((destructor)) static void release_heap()
{
    DestroyHeap(Heap_Handle);
    Heap_Handle = nullptr;
}

[[nodiscard]] BOOL InitInterpreter(PmddRead* lpPmddRead, PmddWrite* lpPmddWrite)
{
    PmddReadProc = lpPmddRead;
    PmddWriteProc = lpPmddWrite;
    // The firmware check below already talks to the device through the transport, so the
    // objects come first, in this order. What was created stays for int_fini to release.
    TheInterpreter = new (std::nothrow) Interpreter;
    if (!TheInterpreter) return FALSE;
    TheScanner = new (std::nothrow) Scanner;
    if (!TheScanner) return FALSE;
    TheUsbDriver = new (std::nothrow) UsbDriver;
    if (!TheUsbDriver) return FALSE;
    // The heap is a token kept for the library's whole life; a later start-up reuses it.
    if (!Heap_Handle) Heap_Handle = CreateHeap(0, heap_size, 0);
    if (!Heap_Handle) return FALSE;

    Usd usd;
    if (usd.CheckFirmware()) return TRUE;
    EndInterpreter();
    return FALSE;
}

void EndInterpreter()
{
    delete TheInterpreter;
    TheInterpreter = nullptr;
    delete TheScanner;
    TheScanner = nullptr;
    delete TheUsbDriver;
    TheUsbDriver = nullptr;
}

[[nodiscard]] BOOL InterpreterWrite(LPBYTE Buffer, DWORD Count) { return TheInterpreter->Write(Buffer, Count); }

[[nodiscard]] BOOL InterpreterRead(LPBYTE Buffer, DWORD Count) { return TheInterpreter->Read(Buffer, Count); }

long SetPreBufferRead(PreBufferRead* lpPreBufferRead)
{
    PreBufferReadProc = lpPreBufferRead;
    return static_cast<long>(Area_Line_Count);
}

emInterpreterErrorCode GetInterpreterError()
{
    emInterpreterErrorCode error = Interpreter_Error;
    Interpreter_Error = iecNoErr;
    return error;
}
