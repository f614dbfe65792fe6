/*
 * Passes bytes between the scanner code and the host's read and write callbacks, and adds the
 * device's command handshake. A command travels as a two-byte frame, prefix then code, through
 * WriteScanner; if an answer is wanted, ReadScanner fetches one byte that must be ACK. Payload
 * exchanges start with such a confirmed command and stop at the first step that fails.
 */
#include "device/commands.h"
#include "device/diagnostics.h"
#include "platform/diagnostics.h"
#include "process_state.h"
#include "scanner.h"

UsbDriver::~UsbDriver() = default;

// A host that gave no callback has no device: every transfer fails.
BOOL UsbDriver::Read(LPBYTE Buffer, DWORD Count)
{
    return PmddReadProc && PmddReadProc(Buffer, Count) != 0;
}

BOOL UsbDriver::Write(const BYTE* Buffer, DWORD Count)
{
    // The callback type takes a mutable pointer; the device never writes through it.
    return PmddWriteProc && PmddWriteProc(const_cast<BYTE*>(Buffer), Count) != 0;
}

// Empty transfers never reach the host callbacks: a zero-length piece is complete as it is.
BOOL Scanner::ReadScanner(LPBYTE Buffer, DWORD Count, const char* step)
{
    if (Count == 0) return TRUE;
    const BOOL ok = TheUsbDriver->Read(Buffer, Count) ? TRUE : FALSE;
    // Reported after the transfer, when the buffer holds what arrived and the outcome is known.
    if (Debugging(1)) Diagnose_Transfer(false, Buffer, Count, ok, step);
    return ok;
}

BOOL Scanner::WriteScanner(const BYTE* Buffer, DWORD Count, const char* step)
{
    if (Count == 0) return TRUE;
    const BOOL ok = TheUsbDriver->Write(Buffer, Count) ? TRUE : FALSE;
    if (Debugging(1)) Diagnose_Transfer(true, Buffer, Count, ok, step);
    return ok;
}

namespace {

[[nodiscard]] BOOL send_command(Scanner& scanner, BYTE prefix, BYTE command, BOOL ack, const char* step)
{
    if (Debugging(1)) Diagnose_Command(prefix, command, step);
    const BYTE frame[2] = {prefix, command};
    if (!scanner.WriteScanner(frame, sizeof frame, step)) return FALSE;
    // Just the exact value TRUE waits for a reply; any other, even a different non-zero one,
    // succeeds as soon as the frame is written.
    if (ack != TRUE) return TRUE;
    BYTE reply = 0;
    if (!scanner.ReadScanner(&reply, 1, step)) return FALSE;
    if (reply == ACK) return TRUE;
    if (Debugging(1)) Diagnose_Refusal(reply);
    return FALSE;
}

}  // namespace

BOOL Scanner::DeviceCommand(BYTE command, BOOL ack, const char* step)
{
    return send_command(*this, DEVICE_PREFIX, command, ack, step);
}

BOOL Scanner::DeviceEscCommand(BYTE command, BOOL ack, const char* step)
{
    return send_command(*this, ESC_PREFIX, command, ack, step);
}

BOOL Scanner::SendPayloadForReply(BYTE command, const BYTE* Payload, DWORD Count, LPBYTE Reply,
                                  DWORD Reply_Count, const char* step)
{
    // Short-circuiting keeps the order: no payload byte leaves before the ACK, and no reply is
    // awaited after a failed write.
    return DeviceCommand(command, TRUE, step) && WriteScanner(Payload, Count, step) &&
           ReadScanner(Reply, Reply_Count, step);
}

BOOL Scanner::SendPayload(BYTE command, const BYTE* Payload, DWORD Count, const char* step)
{
    BYTE reply;
    return SendPayloadForReply(command, Payload, Count, &reply, 1, step);
}
