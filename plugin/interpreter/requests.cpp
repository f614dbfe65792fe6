// Status and identity requests: each handler fills the host's buffer with its reply.
#include <array>

#include "device/records.h"
#include "interpreter/protocol.h"
#include "interpreter/tables.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "scanner.h"

using namespace protocol;
using namespace scanner_tables;

namespace {

constexpr BYTE FEEDER_MODEL = 1;
constexpr DWORD ESC_S_BYTES = 45;
constexpr DWORD ESC_F_BYTES = 42;
constexpr DWORD FS_I_BYTES = 80;
constexpr DWORD FS_S_BYTES = 38;
constexpr DWORD FS_F_BYTES = 16;
constexpr DWORD ESC_DD_BYTES = 20;

// One byte of the ESC S reply: a tag letter, or a byte of the device's scan parameter block.
struct Reply_Byte {
    // Chooses how value is read: true makes it an offset into the block, false the literal byte to
    // send.
    bool from_block;
    BYTE value;
};
constexpr Reply_Byte tag(char c) { return {false, static_cast<BYTE>(c)}; }
// The offset is kept in a BYTE, so only the first 256 bytes of the block can be reached.
constexpr Reply_Byte blk(DWORD offset) { return {true, static_cast<BYTE>(offset)}; }
// The low 16 bits of one of the block's DWORDs.
constexpr Reply_Byte lo(DWORD offset) { return blk(offset); }
// The block stores its DWORDs low byte first, so the next byte holds bits 8 to 15: 1200 (0x04B0)
// goes out as B0 04. Bits 16 to 31 are not sent.
constexpr Reply_Byte hi(DWORD offset) { return blk(offset + 1); }

using namespace scan_param;
// The order here is the order on the wire. One entry too many fails to compile, but a missing one
// compiles and sends a zero byte at the end, so keep ESC_S_BYTES in step.
constexpr std::array<Reply_Byte, ESC_S_BYTES> ESC_S_LAYOUT = {
    tag('C'), blk(C_DATA),
    tag('R'), lo(R_MAIN), hi(R_MAIN), lo(R_SUB), hi(R_SUB),
    tag('A'), lo(S_MAIN), hi(S_MAIN), lo(S_SUB), hi(S_SUB), lo(A_MAIN), hi(A_MAIN), lo(A_SUB), hi(A_SUB),
    tag('D'), blk(D_DATA),
    tag('B'), blk(B_DATA),
    tag('L'), blk(L_DATA),
    tag('Z'), blk(Z_DATA),
    tag('H'), blk(MAIN_ZOOM), blk(SUB_ZOOM),
    tag('M'), blk(M_DATA),
    tag('Q'), blk(Q_DATA),
    tag('g'), blk(G_DATA),
    tag('K'), blk(K_DATA),
    tag('s'), blk(S_DATA),
    tag('t'), blk(THRESHOLD),
    tag('d'), blk(LINE_COUNTER),
    tag('e'), blk(OPTION),
    tag('N'), blk(N_DATA),
};

bool feeder_attached(const Scanner& s) { return s.Scanner_Model == FEEDER_MODEL; }

// Byte 0 of the ESC f and FS F replies; refreshes the fatal-error and warm-up flags.
BYTE main_status(Scanner& s, const BYTE* status)
{
    BYTE result = 0x01;
    if (status[0] & STATUS_FATAL) {
        s.Fatal_Error = 1;
        // A fatal error gives 0x81 and leaves Need_Warmup as it was, because the warm-up bit is
        // not looked at in that case.
        return result | 0x80;
    }
    s.Need_Warmup = (status[0] & STATUS_WARMING_UP) ? 1 : 0;
    if (s.Need_Warmup) result |= 0x02;
    s.Fatal_Error = 0;
    return result;
}

// Byte 1 of the ESC f and FS F replies.
BYTE feeder_status(const Scanner& s, const BYTE* status)
{
    if (!feeder_attached(s)) return 0;
    // With the feeder attached but not selected, the reply is 0x80 alone and the device's feeder
    // bits are not consulted.
    if (ESC_CMD.bOption != 1) return 0x80;
    // The error bits below are ORed onto this base, so they can overlap: 0xE2 with a fatal error
    // becomes 0xE6, and with an ADF error 0xEA.
    BYTE result = (status[1] & STATUS1_BIT_80) ? 0xC0 : 0xE2;
    if ((status[0] & STATUS_FATAL) && !(status[1] & STATUS1_BIT_20)) result |= 0x24;
    if (status[1] & STATUS_ADF_ERROR) result |= 0x28;
    return result;
}

template <typename List>
LPBYTE put_list(LPBYTE at, const List& list)
{
    for (WORD value : list) {
        put_le16(at, value);
        at += 2;
    }
    // Returns the position just past the last word, so the caller can place the next list relative
    // to it.
    return at;
}

void fill(LPBYTE at, BYTE value, DWORD count)
{
    for (DWORD i = 0; i < count; ++i) at[i] = value;
}

}  // namespace

BOOL Scanner::ESC_F(LPBYTE Buffer)
{
    // A reply header that announces no data.
    Buffer[0] = STX;
    // The status lands in byte 1. The zero length is written even when this fails, so the header
    // is complete either way.
    const BOOL result = GetStatusByte(Buffer + 1);
    Buffer[2] = 0;
    Buffer[3] = 0;
    return result;
}

BOOL Scanner::ESC_0x21(LPBYTE Buffer)
{
    BYTE button = 0;
    if (!DeviceCommand(PB_STATUS_CMD, 0) || !ReadScanner(&button, 1)) return 0;
    // Button 5 is reported as 0 here, while ESC_0x22 sends the same device command and passes it
    // through.
    Buffer[0] = (button >= 1 && button <= 4) ? button : 0;
    return 1;
}

BOOL Scanner::ESC_0x22(LPBYTE Buffer)
{
    BYTE button = 0;
    if (!DeviceCommand(PB_STATUS_CMD, 0) || !ReadScanner(&button, 1)) return 0;
    Buffer[0] = (button >= 1 && button <= 5) ? button : 0;
    return 1;
}

BOOL Scanner::ESC_0x3F(LPBYTE Buffer)
{
    return DeviceEscCommand(IDENTITY_CMD, 0) && ReadScanner(Buffer, IDENTITY_BYTES);
}

BOOL Scanner::ESC_I(LPBYTE Buffer)
{
    Buffer[0] = 'D';
    Buffer[1] = '2';
    Buffer[2] = 'R';
    put_le16(Buffer + 3, ESC_I_DPI);
    Buffer[5] = 'A';
    put_le16(Buffer + 6, ESC_I_WIDTH);
    put_le16(Buffer + 8, ESC_I_LENGTH);
    return 1;
}

BOOL Scanner::ESC_i(LPBYTE Buffer, DWORD Count)
{
    // Clears all Count bytes first, since the gaps between the fields below are never written.
    // Count must cover both resolution lists, which start at byte 14.
    ZeroBytes(Buffer, Count);
    put_le16(Buffer, R_STD);
    Buffer[2] = 0xAA;
    LPBYTE at = Buffer + 14;
    if (ESC_CMD.bOption) {
        // Skipping two bytes leaves a zero word that separates the main list from the sub list.
        at = put_list(at, FEEDER_MAIN_DPI) + 2;
        put_list(at, FEEDER_SUB_DPI);
    } else {
        at = put_list(at, FLATBED_MAIN_DPI) + 2;
        put_list(at, FLATBED_SUB_DPI);
    }
    return 1;
}

BOOL Scanner::ESC_S(LPBYTE Buffer)
{
    // What the device holds, not ESC_CMD: the two differ until the next scan starts.
    BYTE block[scan_param::SIZE];
    if (!ReadScanParameterBlock(block)) return 0;
    for (DWORD i = 0; i < ESC_S_BYTES; ++i) {
        const Reply_Byte& b = ESC_S_LAYOUT[i];
        // For a block entry value is an index, for a tag it is the byte itself.
        Buffer[i] = b.from_block ? block[b.value] : b.value;
    }
    return 1;
}

BOOL Scanner::ESC_f(LPBYTE Buffer)
{
    BYTE status[2];
    if (!GetExtStatus(status)) return 0;
    // Besides building byte 0, this updates Fatal_Error and Need_Warmup on the scanner, so a
    // status request changes state.
    Buffer[0] = main_status(*this, status);
    Buffer[1] = feeder_status(*this, status);
    const bool feeder = feeder_attached(*this);
    put_le16(Buffer + 2, feeder ? ESC_F_FEEDER_WIDTH : 0);
    put_le16(Buffer + 4, feeder ? ESC_F_FEEDER_LENGTH : 0);
    ZeroBytes(Buffer + 6, 20);
    // Blanks bytes 26 to 41; the 8-byte product name then covers 26 to 33 and the rest stay
    // spaces.
    fill(Buffer + 26, ' ', ESC_F_BYTES - 26);
    BYTE identity[IDENTITY_BYTES];
    // The buffer is already partly filled when this fails, so its contents count only if the
    // handler returns 1.
    if (!DeviceEscCommand(IDENTITY_CMD, 0) || !ReadScanner(identity, IDENTITY_BYTES)) return 0;
    CopyBytes(Buffer + 26, identity + IDENTITY_NAME, 8);
    return 1;
}

BOOL Scanner::ESC_0xDD(LPBYTE Buffer)
{
    // Leaves out the terminating NUL. The text may not exceed ESC_DD_BYTES: the padding length is
    // unsigned and would wrap to a huge count.
    constexpr DWORD text = sizeof AREA_TEXT - 1;
    CopyBytes(Buffer, AREA_TEXT, text);
    fill(Buffer + text, ' ', ESC_DD_BYTES - text);
    return 1;
}

BOOL Scanner::FS_I(LPBYTE Buffer)
{
    ZeroBytes(Buffer, FS_I_BYTES);
    const bool feeder = feeder_attached(*this);
    Buffer[0] = 'D';
    Buffer[1] = '2';
    put_le32(Buffer + 4, R_STD);
    put_le32(Buffer + 8, R_MIN);
    put_le32(Buffer + 12, R_STD);
    put_le32(Buffer + 16, X_STD_MAX);
    put_le32(Buffer + 20, X_STD_MAX);
    put_le32(Buffer + 24, Y_STD_MAX);
    put_le32(Buffer + 28, feeder ? ADF_X_STD : 0);
    put_le32(Buffer + 32, feeder ? ADF_Y_STD : 0);
    Buffer[44] = 1;
    Buffer[45] = feeder ? 4 : 0;
    BYTE identity[IDENTITY_BYTES];
    if (!DeviceEscCommand(IDENTITY_CMD, 0) || !ReadScanner(identity, IDENTITY_BYTES)) return 0;
    // The name fills bytes 46 to 53, spaces 54 to 61 and the version 62 to 65, so these offsets
    // must move together.
    CopyBytes(Buffer + 46, identity + IDENTITY_NAME, 8);
    fill(Buffer + 54, ' ', 8);
    CopyBytes(Buffer + 62, identity + IDENTITY_VERSION, 4);
    Buffer[66] = 0x10;
    Buffer[67] = 0x10;
    return 1;
}

BOOL Scanner::FS_S(LPBYTE Buffer)
{
    BYTE block[scan_param::SIZE];
    if (!ReadScanParameterBlock(block)) return 0;
    // Sends the start of the block unchanged, with full 32-bit values and no tag letters, unlike
    // ESC_S, which picks and reorders bytes.
    CopyBytes(Buffer, block, FS_S_BYTES);
    return 1;
}

BOOL Scanner::FS_F(LPBYTE Buffer)
{
    ZeroBytes(Buffer, FS_F_BYTES);
    BYTE host_status = 0;
    BYTE status[2];
    if (!GetStatusByte(&host_status)) return 0;
    if (Scan_Info.Scan_In_Progress) {
        // A streaming capture: the plug-in answers from what it holds (a scanning lamp is warm).
        Buffer[0] = Fatal_Error ? 0x81 : 0x01;
        // Uses the last stored status because asking the device now would break into the capture.
        // Need_Warmup is left untouched on this path.
        Buffer[1] = feeder_status(*this, Last_Ext_Status);
        return 1;
    }
    if (!GetExtStatus(status)) return 0;
    // A fatal or busy device drops a warm-up cancel that ESC_w recorded, so a later ESC_e will not
    // act on it.
    if (status[0] & (STATUS_FATAL | STATUS_BUSY_LONG | STATUS_BUSY_SHORT)) {
        Cancel_Warmup = 0;
    } else {
        BYTE lamp;
        static_cast<void>(ReadLampStatus(&lamp));  // a failure here does not fail the status request
    }
    Buffer[0] = main_status(*this, status);
    Buffer[1] = feeder_status(*this, status);
    return 1;
}
