#include "process_state.h"

int Device_Fd = 0;
PmddRead* PmddReadProc = nullptr;
PmddWrite* PmddWriteProc = nullptr;
PreBufferRead* PreBufferReadProc = nullptr;
Interpreter* TheInterpreter = nullptr;
Scanner* TheScanner = nullptr;
UsbDriver* TheUsbDriver = nullptr;
HANDLE Heap_Handle = nullptr;
emInterpreterErrorCode Interpreter_Error = iecNoErr;
DWORD Area_Line_Count = 0;
