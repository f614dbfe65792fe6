// What the whole plug-in shares for one process: the host's callbacks, the objects int_init
// creates, the transport every device byte passes through, the working heap, and the types
// of the pre-read callback and of the error code a host can ask for (those two values and
// the last area's length are kept with the records in plugin_globals, variable.h). Defined
// in process_state.cpp; api/ creates and ends the objects.
#pragma once

#include <sys/types.h>

#include "platform/types.h"

class Interpreter;
class Scanner;

using PmddRead = ssize_t(void* buffer, size_t length);
using PmddWrite = ssize_t(void* buffer, size_t length);
using PreBufferRead = BOOL(long lines);

enum emInterpreterErrorCode { iecNoErr = 0, iecNotAllocateMemory = 1, iecCancelScan = 2 };
using enumInterpreterErrorCode = emInterpreterErrorCode;

// The transport: every device byte passes through these two calls.
class UsbDriver {
public:
    virtual ~UsbDriver();
    BOOL Read(LPBYTE Buffer, DWORD Count);
    BOOL Write(const BYTE* Buffer, DWORD Count);
};

extern int Device_Fd;
extern PmddRead* PmddReadProc;
extern PmddWrite* PmddWriteProc;
extern Interpreter* TheInterpreter;
extern Scanner* TheScanner;
extern UsbDriver* TheUsbDriver;
extern HANDLE Heap_Handle;
