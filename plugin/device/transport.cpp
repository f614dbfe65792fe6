#include "device/commands.h"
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
BOOL Scanner::ReadScanner(LPBYTE Buffer, DWORD Count)
{
    if (Count == 0) return TRUE;
    return TheUsbDriver->Read(Buffer, Count) ? TRUE : FALSE;
}

BOOL Scanner::WriteScanner(const BYTE* Buffer, DWORD Count)
{
    if (Count == 0) return TRUE;
    return TheUsbDriver->Write(Buffer, Count) ? TRUE : FALSE;
}

namespace {

BOOL send_command(Scanner& scanner, BYTE prefix, BYTE command, BOOL ack)
{
    const BYTE frame[2] = {prefix, command};
    if (!scanner.WriteScanner(frame, sizeof frame)) return FALSE;
    if (ack != TRUE) return TRUE;
    BYTE reply = 0;
    if (!scanner.ReadScanner(&reply, 1)) return FALSE;
    return reply == ACK ? TRUE : FALSE;
}

}  // namespace

BOOL Scanner::DeviceCommand(BYTE command, BOOL ack)
{
    return send_command(*this, DEVICE_PREFIX, command, ack);
}

BOOL Scanner::DeviceEscCommand(BYTE command, BOOL ack)
{
    return send_command(*this, ESC_PREFIX, command, ack);
}

BOOL Scanner::SendPayloadForReply(BYTE command, const BYTE* Payload, DWORD Count, LPBYTE Reply,
                                  DWORD Reply_Count)
{
    return DeviceCommand(command, TRUE) && WriteScanner(Payload, Count) &&
           ReadScanner(Reply, Reply_Count);
}

BOOL Scanner::SendPayload(BYTE command, const BYTE* Payload, DWORD Count)
{
    BYTE reply;
    return SendPayloadForReply(command, Payload, Count, &reply, 1);
}
