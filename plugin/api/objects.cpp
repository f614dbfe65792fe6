#include <cstring>

#include "api/interpreter.h"

Scanner::Scanner()
{
    // Everything starts defined; the fields below carry the start values that rules read.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    very_first_time = 1;
    usb_data_size = 51200;
    Scan_Info.SmallDataBuffer = nullptr;
    Scan_Info.ADF_DataBuffer = nullptr;
}

Scanner::~Scanner() = default;

BOOL Interpreter::Write(LPBYTE Buffer, DWORD Count) { return TheScanner->Transaction(Buffer, Count); }

BOOL Interpreter::Read(LPBYTE Buffer, DWORD Count) { return TheScanner->Transaction(Buffer, Count); }

UsbDriver::~UsbDriver() = default;

BOOL UsbDriver::Read(LPBYTE Buffer, DWORD Count) { return PmddReadProc(Buffer, Count) != 0; }

BOOL UsbDriver::Write(const BYTE* Buffer, DWORD Count)
{
    // The callback type takes a mutable pointer; the device never writes through it.
    return PmddWriteProc(const_cast<BYTE*>(Buffer), Count) != 0;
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

BOOL InterpreterWrite(LPBYTE Buffer, DWORD Count) { return TheInterpreter->Write(Buffer, Count); }

BOOL InterpreterRead(LPBYTE Buffer, DWORD Count) { return TheInterpreter->Read(Buffer, Count); }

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
