// Interpreter module: the objects behind the exports, their lifetime and the globals the
// rest of the plug-in reaches the host through.
#pragma once

#include <sys/types.h>

#include "platform/types.h"
#include "scanner.h"

using PmddRead = ssize_t(void* buffer, size_t length);
using PmddWrite = ssize_t(void* buffer, size_t length);
using PreBufferRead = BOOL(long lines);

// Front object of the read/write path; the direction of a call is implied by the
// transaction state, so both simply reach Scanner::Transaction.
class Interpreter {
public:
    BOOL Write(LPBYTE Buffer, DWORD Count);
    BOOL Read(LPBYTE Buffer, DWORD Count);
};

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
extern PreBufferRead* PreBufferReadProc;
extern Interpreter* TheInterpreter;
extern Scanner* TheScanner;
extern UsbDriver* TheUsbDriver;
extern HANDLE Heap_Handle;
extern emInterpreterErrorCode Interpreter_Error;
extern DWORD Area_Line_Count;

constexpr DWORD heap_size = 2097152;

BOOL InitInterpreter(PmddRead* lpPmddRead, PmddWrite* lpPmddWrite);
void EndInterpreter();
BOOL InterpreterWrite(LPBYTE Buffer, DWORD Count);
BOOL InterpreterRead(LPBYTE Buffer, DWORD Count);
long SetPreBufferRead(PreBufferRead* lpPreBufferRead);
emInterpreterErrorCode GetInterpreterError();
