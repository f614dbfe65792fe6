// The host command transaction machine. Every int_write and int_read arrives here without
// a direction: the stage of the command in progress says what the call must be.
#include "interpreter/commands.h"
#include "interpreter/protocol.h"
#include "interpreter/tables.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "scanner.h"

using namespace protocol;
using commands::Entry;
using commands::Factory_Entry;
using commands::Shape;

namespace {

// Transaction stages.
constexpr BYTE IDLE = 0;
constexpr BYTE FIRST = 1;
constexpr BYTE DATA = 2;
constexpr BYTE COMMAND_ACK = 4;
constexpr BYTE RESULT_ACK = 5;

constexpr BYTE FEEDER_MODEL = 1;

// Colour code and last-plane flag of the factory headers, by FT_Color.
constexpr BYTE FACTORY_STATUS_BITS[3] = {0x08, 0x04, 0x0C | STATUS_LAST_PLANE};

[[nodiscard]] BOOL start_up(Scanner& s)
{
    s.very_first_time = 0;
    Scan_Info.ADF_Crgrtn_Count = 0;
    BYTE status[2];
    if (!s.GetExtStatus(status) || !(status[0] & STATUS_FW_RUNNING)) return 0;
    if (!s.InitDevice()) return 0;
    static_cast<void>(s.WriteUsageStamp());  // a missing stamp does not stop the scanner
    s.Init_Area_Limits();
    return 1;
}

[[nodiscard]] BOOL reply_header(Scanner& s, LPBYTE Buffer, DWORD length)
{
    Buffer[0] = STX;
    const BOOL result = s.GetStatusByte(Buffer + 1);
    put_le16(Buffer + 2, static_cast<WORD>(length));
    return result;
}

bool is_image_command(const Scanner& s)
{
    return (s.Command[0] == ESC || s.Command[0] == FS) && s.Command[1] == 'G';
}

[[nodiscard]] BOOL begin(Scanner& s, const Entry& e, LPBYTE Buffer)
{
    switch (e.shape) {
    case Shape::Request:
    case Shape::SingleRead:
        s.CommandType = FIRST;
        return 1;
    case Shape::Setting:
    case Shape::SettingRead:
    case Shape::SettingReply:
        s.CommandType = COMMAND_ACK;
        return 1;
    case Shape::Immediate: {
        const BOOL result = e.run(s, Buffer, 0);
        s.CommandType = COMMAND_ACK;  // the host reads the ACK even after a failure
        return result;
    }
    case Shape::Accept:
        return 1;
    case Shape::ProductVersion:
        ShowMessage(0, scanner_tables::PRODUCT_VERSION_TEXT, scanner_tables::PRODUCT_VERSION_TITLE,
                    0);
        return 0;
    case Shape::Image: {
        // A new start while the device still streams ends that scan first, as CAN would;
        // the host's line counter is for the new scan.
        if (Scan_Info.Scan_In_Progress) {
            const BYTE counter = ESC_CMD.bLineCounter;
            if (!s.End_Scan(0)) return 0;
            ESC_CMD.bLineCounter = counter;
        }
        const BOOL result = s.Command[0] == ESC ? s.ESC_G(Buffer, 0) : s.FS_G(Buffer, 0);
        if (result) s.CommandType = FIRST;
        return result;
    }
    case Shape::Factory:
        s.FT_Color = commands::find_factory(e.code)->first_color;
        s.CommandType = FIRST;
        return 1;
    }
    return 0;
}

[[nodiscard]] BOOL new_command(Scanner& s, LPBYTE Buffer, DWORD Count)
{
    if (Count == 0) return 0;
    const BYTE first = Buffer[0];
    if (first == ESC || first == FS) {
        if (Count < 2) return 0;  // the code byte lies beyond what the host gave
        s.Command[0] = first;
        s.Command[1] = Buffer[1];
        const Entry* e = commands::find(first, Buffer[1]);
        if (!e) return 0;
        if (Scan_Info.Scan_In_Progress && commands::needs_idle_device(first, Buffer[1])) return 0;
        return begin(s, *e, Buffer);
    }
    s.Command[0] = SINGLE;
    s.Command[1] = first;
    if (first != FF) return 0;
    s.CommandType = COMMAND_ACK;
    return 1;
}

// One byte the host reads: the acknowledgement or result of a stage.
BOOL reply_byte(Scanner& s, LPBYTE Buffer, BYTE value, BYTE next)
{
    Buffer[0] = value;
    s.CommandType = next;
    return 1;
}

[[nodiscard]] BOOL image_stage(Scanner& s, LPBYTE Buffer)
{
    const bool esc = s.Command[0] == ESC;
    switch (s.CommandType) {
    case FIRST: {
        const BOOL result = esc ? s.ESC_G(Buffer, 1) : s.FS_G(Buffer, 1);
        const bool over = !result || s.Need_Warmup || s.Fatal_Error || s.ADF_Error;
        s.CommandType = over ? IDLE : DATA;
        return result;
    }
    case DATA: {
        const BOOL result = esc ? s.ESC_G(Buffer, 2) : s.FS_G(Buffer, 2);
        s.CommandType = IDLE;
        return result;
    }
    case COMMAND_ACK:
        // ESC G heads every block; FS G only the first.
        s.CommandType = esc ? FIRST : DATA;
        return 1;
    case RESULT_ACK:
        return reply_byte(s, Buffer, ACK, IDLE);
    }
    return 1;
}

[[nodiscard]] BOOL factory_stage(Scanner& s, const Factory_Entry& f, LPBYTE Buffer)
{
    switch (s.CommandType) {
    case FIRST: {
        const BOOL result = reply_header(s, Buffer, f.bytes);
        Buffer[1] =
            static_cast<BYTE>((Buffer[1] & ~STATUS_COLOR_MASK) | FACTORY_STATUS_BITS[s.FT_Color]);
        s.CommandType = DATA;
        return result;
    }
    case DATA: {
        const BOOL result = (s.*f.handler)(Buffer, f.plane[s.FT_Color]);
        s.CommandType = s.FT_Color == 2 ? IDLE : COMMAND_ACK;
        return result;
    }
    case COMMAND_ACK:
        s.FT_Color = f.next_color[s.FT_Color];
        s.CommandType = FIRST;
        return 1;
    }
    return 1;
}

[[nodiscard]] BOOL command_stage(Scanner& s, const Entry& e, LPBYTE Buffer, DWORD Count)
{
    const BYTE stage = s.CommandType;
    switch (e.shape) {
    case Shape::Request:
        if (stage == FIRST) {
            // A device still busy answers the request even so: its status tells the host.
            if (e.wait_ready) static_cast<void>(s.WaitReady());
            const BOOL result = reply_header(s, Buffer, commands::announced_bytes(e, s));
            s.CommandType = DATA;
            return result;
        }
        if (stage == DATA) {
            s.CommandType = IDLE;
            return e.run(s, Buffer, Count);
        }
        break;
    case Shape::SingleRead:
        if (stage == FIRST) {
            // While a capture streams, the device is busy with it by definition.
            if (e.wait_ready && !Scan_Info.Scan_In_Progress) static_cast<void>(s.WaitReady());  // as above
            s.CommandType = IDLE;
            return e.run(s, Buffer, Count);
        }
        break;
    case Shape::Setting:
    case Shape::SettingRead:
    case Shape::SettingReply:
        if (stage == COMMAND_ACK) return reply_byte(s, Buffer, ACK, FIRST);
        if (stage == FIRST) {
            const BOOL result = e.run(s, Buffer, Count);
            s.CommandType = e.shape == Shape::Setting       ? RESULT_ACK
                            : e.shape == Shape::SettingRead ? DATA
                                                            : IDLE;
            return result;
        }
        if (stage == RESULT_ACK && e.shape == Shape::Setting)
            return reply_byte(s, Buffer, s.ACK_TYPE, IDLE);
        if (stage == DATA && e.shape == Shape::SettingRead) {
            CopyBytes(Buffer, s.bE2PROM_data, sizeof s.bE2PROM_data);
            s.CommandType = IDLE;
            return 1;
        }
        break;
    case Shape::Immediate:
        if (stage == COMMAND_ACK) return reply_byte(s, Buffer, ACK, IDLE);
        break;
    case Shape::Image:
        return image_stage(s, Buffer);
    case Shape::Factory:
        return factory_stage(s, *commands::find_factory(e.code), Buffer);
    case Shape::Accept:
    case Shape::ProductVersion:
        break;
    }
    return 1;
}

// Bytes the call in the current stage transfers; 0 when it transfers none.
DWORD stage_bytes(Scanner& s, const Entry* e)
{
    const BYTE stage = s.CommandType;
    if (s.Command[0] == SINGLE) return s.Command[1] == FF && stage == COMMAND_ACK ? 1 : 0;
    if (!e) return 0;
    switch (e->shape) {
    case Shape::Request:
        return stage == FIRST ? HEADER_BYTES : stage == DATA ? commands::transfer_bytes(*e, s) : 0;
    case Shape::SingleRead:
        return stage == FIRST ? commands::transfer_bytes(*e, s) : 0;
    case Shape::Setting:
    case Shape::SettingRead:
    case Shape::SettingReply:
        if (stage == COMMAND_ACK) return 1;
        if (stage == FIRST) return commands::transfer_bytes(*e, s);
        if (stage == RESULT_ACK && e->shape == Shape::Setting) return 1;
        if (stage == DATA && e->shape == Shape::SettingRead) return sizeof s.bE2PROM_data;
        return 0;
    case Shape::Immediate:
        return stage == COMMAND_ACK ? 1 : 0;
    case Shape::Image:
        // The header (mode 1) and the block (mode 2) have the sizes of the scan.
        if (stage == FIRST) return s.Scan_Transfer_Length(s.Command[0], 1);
        if (stage == DATA) return s.Scan_Transfer_Length(s.Command[0], 2);
        return stage == RESULT_ACK ? 1 : 0;
    case Shape::Factory:
        return stage == FIRST ? HEADER_BYTES
               : stage == DATA ? commands::find_factory(e->code)->bytes
                               : 0;
    case Shape::Accept:
    case Shape::ProductVersion:
        return 0;
    }
    return 0;
}

}  // namespace

BOOL Scanner::Transaction(LPBYTE Buffer, DWORD Count)
{
    if (very_first_time && !start_up(*this)) return 0;

    if (CommandType == IDLE) {
        // A command answered between two blocks of a running scan leaves its transfer open:
        // the host's ACK or CAN still reaches it.
        if (Count == 1 && (Buffer[0] == ACK || Buffer[0] == CAN) && Scan_Info.Scan_In_Progress &&
            !is_image_command(*this)) {
            Command[0] = Current_Scanning_Param.ESC_G_Scan ? ESC : FS;
            Command[1] = 'G';
        }
        // A single ACK or CAN after an image transfer: next block, or cancel.
        if (Count == 1 && is_image_command(*this) && Buffer[0] == ACK) {
            CommandType = COMMAND_ACK;
        } else if (Count == 1 && is_image_command(*this) && Buffer[0] == CAN) {
            if (!End_Scan(0)) return 0;
            CommandType = RESULT_ACK;
            return 1;
        } else {
            return new_command(*this, Buffer, Count);
        }
    }

    if (CommandType > 6) return 1;
    const Entry* e = Command[0] == SINGLE ? nullptr : commands::find(Command[0], Command[1]);
    // A host buffer shorter than the stage's transfer is refused before anything is
    // touched; the stage stays, so the host can repeat the call.
    if (Count < stage_bytes(*this, e)) return 0;

    if (Command[0] == SINGLE) {
        if (Command[1] == FF && CommandType == COMMAND_ACK)
            return reply_byte(*this, Buffer, Scanner_Model == FEEDER_MODEL ? ACK : NAK, IDLE);
        return 1;
    }
    return e ? command_stage(*this, *e, Buffer, Count) : 1;
}
