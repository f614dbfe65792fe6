// The device command set on the transport: status, scan parameter block, memory, tables,
// lamp, scan start and cancel, start-up and reset.
#include <ctime>

#include "device/commands.h"
#include "device/records.h"
#include "device/usage_stamp.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

// ---- Status ----

BOOL Scanner::GetExtStatus(LPBYTE Buffer)
{
    // FALSE because this command has no acknowledgement; the two status bytes follow directly.
    if (!DeviceEscCommand(EXT_SCN_STATUS_CMD, FALSE)) return FALSE;
    return ReadScanner(Buffer, EXT_STATUS_SIZE);
}

// Polls the status until both busy bits are clear. A failed status read ends the wait at once.
BOOL Scanner::WaitReady()
{
    BYTE status[EXT_STATUS_SIZE];
    DWORD waited = 0;
    for (;;) {
        if (!GetExtStatus(status)) return FALSE;
        DWORD pause;
        if (status[0] & STATUS_BUSY_LONG)
            pause = WAIT_BUSY_LONG_MS;
        else if (status[0] & STATUS_BUSY_SHORT)
            pause = WAIT_BUSY_SHORT_MS;
        else
            return TRUE;
        // Tested after the poll, so the device gets one more look after the last pause. With long
        // pauses that is 120 waits of 500 ms, and a busy answer to poll 121 fails. Only the pauses
        // count, not the time of the exchanges.
        if (waited >= WAIT_READY_LIMIT_MS) return FALSE;
        SleepMs(pause);
        waited += pause;
    }
}

BOOL Scanner::GetStatusByte(LPBYTE Buffer)
{
    // A running scan streams data: no status exchange may fall between its reads, so the
    // status of the last exchange stands in.
    if (!Scan_Info.Scan_In_Progress) {
        BYTE status[EXT_STATUS_SIZE];
        if (!GetExtStatus(status)) {
            *Buffer = 0;
            return FALSE;
        }
        // Stored only after a successful read, so a failed exchange does not disturb the status
        // that stands in during a scan.
        Last_Ext_Status[0] = status[0];
        Last_Ext_Status[1] = status[1];
    }
    // Starts from 0x02; a fatal error makes it 0x82, and an attached option unit as well makes it
    // 0x92.
    BYTE value = HOST_STATUS_BASE;
    Fatal_Error = (Last_Ext_Status[0] & STATUS_FATAL) ? TRUE : FALSE;
    if (Fatal_Error) value |= HOST_STATUS_FATAL;
    if (Last_Ext_Status[1] & OPTION_ATTACHED) value |= HOST_STATUS_OPTION;
    *Buffer = value;
    return TRUE;
}

// ---- Scan parameter block ----

BOOL Scanner::ReadScanParameterBlock(LPBYTE Block)
{
    return DeviceCommand(SCAN_PARAM_CMD, FALSE) && ReadScanner(Block, scan_param::SIZE);
}

// Fills ESC_CMD from the device's block, both the fields the host may set and those the device
// owns. ESC_CMD is unchanged when the read fails.
BOOL Scanner::ReadScanParameters()
{
    BYTE block[scan_param::SIZE];
    if (!ReadScanParameterBlock(block)) return FALSE;
    Unpack_Fields(block, ESC_CMD, scan_param::HOST_FIELDS);
    Unpack_Fields(block, ESC_CMD, scan_param::DEVICE_FIELDS);
    return TRUE;
}

BOOL Scanner::WriteScanParameters()
{
    // Read-modify-write: the device keeps its own values in the bytes the host does not set.
    BYTE block[scan_param::SIZE];
    if (!ReadScanParameterBlock(block)) return FALSE;
    Pack_Fields(block, ESC_CMD, scan_param::HOST_FIELDS);
    return SendPayload(SET_SCAN_PARAM_CMD, block, scan_param::SIZE);
}

// ---- Device memory ----

namespace {

// Shared by the three write sizes: acknowledged command, address and value in one write, then a
// one-byte reply. The reply is read to keep the stream in step, but its value is not examined.
[[nodiscard]] BOOL write_at(Scanner& scanner, BYTE command, DWORD address, DWORD value, DWORD size)
{
    if (!scanner.DeviceEscCommand(command, TRUE)) return FALSE;
    BYTE out[7];
    put_le24(out, address);
    // All four value bytes are laid down but only `size` of them are sent. Little-endian order
    // puts the low ones first: word 0x1234 at 0x37F844 goes out as 44 F8 37 34 12.
    put_le32(out + 3, value);
    if (!scanner.WriteScanner(out, 3 + size)) return FALSE;
    BYTE reply;
    return scanner.ReadScanner(&reply, 1);
}

// Shared by the three read sizes. The bytes arrive in the buffer as the device sends them; the
// caller decodes them, as ReadStepCounter does with get_le32.
[[nodiscard]] BOOL read_at(Scanner& scanner, BYTE command, DWORD address, LPBYTE buffer, DWORD size)
{
    if (!scanner.DeviceEscCommand(command, TRUE)) return FALSE;
    BYTE out[3];
    put_le24(out, address);
    if (!scanner.WriteScanner(out, sizeof out)) return FALSE;
    return scanner.ReadScanner(buffer, size);
}

}  // namespace

BOOL Scanner::WriteByteAt(DWORD Address, BYTE Value)
{
    return write_at(*this, WRITE_BYTE_CMD, Address, Value, 1);
}

BOOL Scanner::WriteWordAt(DWORD Address, WORD Value)
{
    return write_at(*this, WRITE_WORD_CMD, Address, Value, 2);
}

BOOL Scanner::WriteDwordAt(DWORD Address, DWORD Value)
{
    return write_at(*this, WRITE_DWORD_CMD, Address, Value, 4);
}

BOOL Scanner::ReadByteAt(DWORD Address, LPBYTE Buffer)
{
    return read_at(*this, READ_BYTE_CMD, Address, Buffer, 1);
}

BOOL Scanner::ReadWordAt(DWORD Address, LPBYTE Buffer)
{
    return read_at(*this, READ_WORD_CMD, Address, Buffer, 2);
}

BOOL Scanner::ReadDwordAt(DWORD Address, LPBYTE Buffer)
{
    return read_at(*this, READ_DWORD_CMD, Address, Buffer, 4);
}

// Reports a failed read through the return value STEP_COUNTER_FAILED, so callers must compare with
// it before using the count.
DWORD Scanner::ReadStepCounter()
{
    BYTE value[4];
    if (!ReadDwordAt(ADDR_STEP_COUNTER, value)) return STEP_COUNTER_FAILED;
    return get_le32(value);
}

// ---- Tables ----

namespace {

// TABLE_DOWNLOAD_CMD, the header, the data in writes of at most `piece` bytes, the reply.
[[nodiscard]] BOOL send_table(Scanner& scanner, BYTE table, DWORD address, const BYTE* data, DWORD bytes,
                DWORD piece)
{
    if (!scanner.DeviceCommand(TABLE_DOWNLOAD_CMD, TRUE)) return FALSE;
    BYTE header[table_header::SIZE];
    Pack_Table_Header(header, table, address, bytes);
    if (!scanner.WriteScanner(header, sizeof header)) return FALSE;
    // Full pieces while more than one piece remains, then the rest: an exact multiple ends
    // with a full piece, and an empty table sends one empty piece.
    DWORD offset = 0;
    // The difference never wraps, because offset stays at or below bytes. For 131040 bytes and
    // pieces of 65520 the loop sends one piece and the write after it the other.
    for (; bytes - offset > piece; offset += piece)
        if (!scanner.WriteScanner(data + offset, piece)) return FALSE;
    if (!scanner.WriteScanner(data + offset, bytes - offset)) return FALSE;
    BYTE reply;
    return scanner.ReadScanner(&reply, 1);
}

}  // namespace

// Sends a table of words; Size counts words, while the header carries bytes.
BOOL Scanner::DownloadTable(BYTE Table, DWORD Address, DWORD Size, const WORD* Data)
{
    // A table the 24-bit length field cannot describe would reach the device mislabelled.
    if (Size > table_header::MAX_LENGTH / 2) return FALSE;
    // Cannot overflow, because Size was limited above.
    const DWORD bytes = 2 * Size;
    auto* image = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, bytes));
    if (!image) {
        Interpreter_Error = iecNotAllocateMemory;
        return FALSE;
    }
    // Words are stored low byte first whatever the byte order of the host, so Data cannot simply
    // be sent as it lies in memory.
    for (DWORD i = 0; i < Size; ++i) put_le16(image + 2 * i, Data[i]);

    const BOOL ok = send_table(*this, Table, Address, image, bytes, TABLE_PIECE_SIZE);
    FreeHeapBlock(Heap_Handle, 0, image);
    return ok;
}

// Sends bytes as they are. Passing Length as the piece size makes the data go out in a single
// write, without the TABLE_PIECE_SIZE split.
BOOL Scanner::DownloadBytes(BYTE Table, DWORD Address, const BYTE* Data, DWORD Length)
{
    if (Length > table_header::MAX_LENGTH) return FALSE;
    return send_table(*this, Table, Address, Data, Length, Length);
}

// Sends the same header as a download, after which the device returns exactly Length bytes with no
// closing reply.
BOOL Scanner::UploadTable(BYTE Table, DWORD Address, DWORD Length, LPBYTE Data)
{
    if (Length > table_header::MAX_LENGTH) return FALSE;
    if (!DeviceCommand(TABLE_UPLOAD_CMD, TRUE)) return FALSE;
    BYTE header[table_header::SIZE];
    Pack_Table_Header(header, Table, Address, Length);
    if (!WriteScanner(header, sizeof header)) return FALSE;
    return ReadScanner(Data, Length);
}

// ---- Lamp ----

BOOL Scanner::ReadLampStatus(LPBYTE Buffer)
{
    // The mask applied after the read is 0x13, the two lamp bits and the warming-up bit: an answer
    // of 0xF3 becomes 0x13.
    if (!DeviceCommand(LAMP_STATUS_CMD, FALSE)) return FALSE;
    if (!ReadScanner(Buffer, 1)) return FALSE;
    *Buffer &= LAMP_STATUS | LAMP_WARMING_UP;
    return TRUE;
}

BOOL Scanner::SetLamp(BYTE data) { return SendPayload(LAMP_SET_SCAN_CMD, &data, 1); }

BOOL Scanner::LampOn() { return SetLamp(LAMP_FLATBED); }

BOOL Scanner::LampOff() { return SetLamp(LAMP_OFF); }

BOOL Scanner::SelectLamp(BYTE TPU_Lamp)
{
    Need_Warmup = FALSE;
    BYTE status[EXT_STATUS_SIZE];
    BYTE lamp;
    if (!GetExtStatus(status)) return FALSE;
    if (!ReadLampStatus(&lamp)) return FALSE;
    // The film unit's lamp is not there when the option slot holds the feeder.
    const BYTE selection = (TPU_Lamp && Scanner_Model != 1) ? LAMP_FILM_UNIT : LAMP_FLATBED;
    if (!SetLamp(selection)) return FALSE;
    // The status is read again after the switch, because the warming-up bit has to describe the
    // lamp just selected.
    if (!GetExtStatus(status)) return FALSE;
    if (status[0] & STATUS_WARMING_UP) Need_Warmup = TRUE;
    return TRUE;
}

// ---- Scan start ----

BOOL Scanner::StartPreImageScan()
{
    // The start command goes out only once the device has stopped reporting busy.
    if (!WaitReady()) return FALSE;
    if (!DeviceCommand(SCAN_PRE_IMAGE_CMD, FALSE)) return FALSE;
    // Set only after the command went through. From then on GetStatusByte answers from the last
    // stored status and keeps off the data stream.
    Scan_Info.Scan_In_Progress = TRUE;
    return TRUE;
}

BOOL Scanner::StartImageScan()
{
    if (!WaitReady()) return FALSE;
    if (!DeviceCommand(SCAN_IMAGE_CMD, FALSE)) return FALSE;
    Scan_Info.Scan_In_Progress = TRUE;
    return TRUE;
}

BOOL Scanner::Cancel_Device_Scan()
{
    if (!DeviceCommand(CANCEL_SCAN_CMD, 0)) return 0;
    // Gives the device a second before its answer is read. Scan_In_Progress is left to the caller.
    SleepMs(1000);
    BYTE ignored = 0;
    // Its answer only keeps the stream in step; a device that sends none has stopped as well.
    static_cast<void>(ReadScanner(&ignored, 1));
    return 1;
}

// The paper position of the document feeder.
BOOL Scanner::Get_Adf_Position(LPWORD pos)
{
    BYTE reply[2];
    if (!DeviceCommand(ADF_ABS_POS_CMD, 0)) return 0;
    if (!ReadScanner(reply, sizeof reply)) return 0;
    *pos = get_le16(reply);
    return 1;
}

// ---- Set-up and reset ----

BOOL Scanner::LoadDeviceSettings()
{
    // On failure nothing below is reset, and InitDevice carries on with the values already held.
    if (!ReadScanParameters()) return FALSE;
    UserGamma_OE[0] = UserGamma_OE[1] = UserGamma_OE[2] = 10;
    White_Table = nullptr;
    Black_Table = nullptr;
    Scan_Info.Scan_In_Progress = FALSE;
    ADF_Error = FALSE;
    Need_Warmup = FALSE;
    return TRUE;
}

BOOL Scanner::DetectFeeder()
{
    BYTE status[EXT_STATUS_SIZE];
    if (!GetExtStatus(status)) return FALSE;
    // The whole three-bit field is compared: 0x03 also has the 0x02 bit set but is not a feeder.
    // SelectLamp relies on model 1 meaning feeder.
    Scanner_Model = (status[1] & OPTION_EQUIP) == ADF_EQUIP ? 1 : 0;
    return TRUE;
}

// Brings the host's state and the device to a known start. Only a failed feeder check or a device
// that does not become ready makes it fail.
BOOL Scanner::InitDevice()
{
    Fatal_Error = FALSE;
    bADFSameGamma = FALSE;
    // A device whose settings cannot be read still starts: the host's settings stand.
    static_cast<void>(LoadDeviceSettings());
    if (!DetectFeeder()) return FALSE;

    // The previous feeder page is forgotten: the next page cannot repeat it.
    ESC_CMD_Saved.dwR_Main = ESC_CMD_Saved.dwR_Sub = 0;
    ESC_CMD_Saved.dwS_Main = ESC_CMD_Saved.dwS_Sub = 0;
    ESC_CMD_Saved.dwA_Main = ESC_CMD_Saved.dwA_Sub = 0;
    ESC_CMD_Saved.bC_Data = ESC_CMD_Saved.bD_Data = ESC_CMD_Saved.bG_Data = 0;
    ESC_CMD_Saved.bLineCounter = ESC_CMD_Saved.bOption = ESC_CMD_Saved.bShading = 0;
    ESC_CMD_Saved.bThreshold = ESC_CMD_Saved.bZ_Data = 0;

    for (int color = 0; color < 3; ++color)
        for (int i = 0; i < 256; ++i) {
            // An identity curve: each input value maps to itself.
            GammaTable[color][i] = static_cast<BYTE>(i);
            PreGammaTable[color][i] = 0;
        }
    return WaitReady();
}

// Resets the device and then rebuilds the host's state through InitDevice. A pending Error_Request
// is cleared only when both succeed.
BOOL Scanner::ResetDevice()
{
    if (!DeviceEscCommand(RESET_CMD, TRUE)) return FALSE;
    if (!InitDevice()) return FALSE;
    Error_Request = FALSE;
    return TRUE;
}

// Turns a time in seconds into whole hours within a repeating period of 1461 days, so the result
// starts again from 0 when a period ends.
DWORD UsageStampHours(std::int32_t t)
{
    // Times from 730 days on are moved back by that much: 63072000 gives hour 0 and 63075600 hour
    // 1, while 63071999 is not moved and gives 17519.
    if (t > USAGE_STAMP_EPOCH_SHIFT - 1) t -= USAGE_STAMP_EPOCH_SHIFT;
    return static_cast<DWORD>((t % USAGE_STAMP_PERIOD) / 3600);
}

BOOL Scanner::WriteUsageStamp()
{
    const DWORD hours = UsageStampHours(static_cast<std::int32_t>(std::time(nullptr)));
    BYTE entry[6] = {USAGE_STAMP_ENTRY[0], USAGE_STAMP_ENTRY[1]};
    // The hours fill the four bytes after the two-byte entry number, low byte first, which makes
    // up the six bytes the command takes.
    put_le32(entry + 2, hours);
    return SendPayload(WRITE_E2PROM_CMD, entry, sizeof entry);
}

BOOL Scanner::SwitchMotor(BYTE MotorType) { return SendPayload(MOTOR_SWITCH_CMD, &MotorType, 1); }

BOOL Scanner::SendMotorControl(const stMotor_Control& Move, BYTE Config)
{
    // Config is set on a copy, so one movement can be sent with different configurations without
    // changing the caller's record.
    stMotor_Control sent = Move;
    sent.Config = Config;
    // Zeroed so that bytes not covered by a field go out as 0.
    BYTE block[motor_block::SIZE] = {};
    Pack_Fields(block, sent, motor_block::FIELDS);
    return SendPayload(MOTOR_CONTROL_CMD, block, sizeof block);
}
