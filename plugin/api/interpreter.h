// Interpreter module: the objects behind the exports and their lifetime. The globals they
// live in are in process_state.h.
#pragma once

#include "platform/types.h"
#include "process_state.h"
#include "scanner.h"

// Front object of the read/write path; the direction of a call is implied by the
// transaction state, so both simply reach Scanner::Transaction.
class Interpreter {
public:
    BOOL Write(LPBYTE Buffer, DWORD Count);
    BOOL Read(LPBYTE Buffer, DWORD Count);
};

constexpr DWORD heap_size = 2097152;

[[nodiscard]] BOOL InitInterpreter(PmddRead* lpPmddRead, PmddWrite* lpPmddWrite);
void EndInterpreter();
[[nodiscard]] BOOL InterpreterWrite(LPBYTE Buffer, DWORD Count);
[[nodiscard]] BOOL InterpreterRead(LPBYTE Buffer, DWORD Count);
long SetPreBufferRead(PreBufferRead* lpPreBufferRead);
emInterpreterErrorCode GetInterpreterError();
