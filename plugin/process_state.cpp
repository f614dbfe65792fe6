/*
 * Defines the process-wide callbacks, objects and handles, null or zero until assigned.
 */
#include "process_state.h"

int Device_Fd = 0;
PmddRead* PmddReadProc = nullptr;
PmddWrite* PmddWriteProc = nullptr;
Interpreter* TheInterpreter = nullptr;
Scanner* TheScanner = nullptr;
UsbDriver* TheUsbDriver = nullptr;
HANDLE Heap_Handle = nullptr;
