// The device exchange in progress as the diagnostics tell it: its command, the plug-in
// function that sent it, the bytes it moved and how it ended. Nothing is kept at level 0.
#pragma once

#include "platform/types.h"

// Level 2 tells an exchange when the next one begins, or the host call ends.
void Diagnose_Command(BYTE prefix, BYTE code, const char* step);
void Diagnose_Transfer(bool write, const BYTE* data, DWORD count, bool ok, const char* step);
void Diagnose_Refusal(BYTE answer);  // the acknowledgement was not ACK
void Diagnose_End();

// The last device exchange that failed since Forget_Device_Failure, or null:
// "1E 41 GRAPHIC_PROCESS_CMD, sent by Program_Scan: the device answered NAK (15)".
const char* Device_Failure();
void Forget_Device_Failure();

const char* Device_Command_Name(BYTE prefix, BYTE code);
