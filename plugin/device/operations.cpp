// The device command set on the transport: status, scan parameter block, memory, tables,
// lamp, scan start and cancel, start-up and reset.
#include <ctime>

#include "device/commands.h"
#include "device/usage_stamp.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

// ---- Status ----

BOOL Scanner::GetExtStatus(LPBYTE Buffer)
{
    if (!DeviceEscCommand(EXT_SCN_STATUS_CMD, FALSE)) return FALSE;
    return ReadScanner(Buffer, EXT_STATUS_SIZE);
}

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
        Last_Ext_Status[0] = status[0];
        Last_Ext_Status[1] = status[1];
    }
    BYTE value = HOST_STATUS_BASE;
    Fatal_Error = (Last_Ext_Status[0] & STATUS_FATAL) ? TRUE : FALSE;
    if (Fatal_Error) value |= HOST_STATUS_FATAL;
    if (Last_Ext_Status[1] & OPTION_ATTACHED) value |= HOST_STATUS_OPTION;
    *Buffer = value;
    return TRUE;
}

// ---- Scan parameter block ----

BOOL Scanner::ReadScanParameters()
{
    BYTE block[SCAN_PARAM_SIZE];
    if (!DeviceCommand(SCAN_PARAM_CMD, FALSE)) return FALSE;
    if (!ReadScanner(block, SCAN_PARAM_SIZE)) return FALSE;
    ESC_CMD.dwR_Main = get_le32(block + 0);
    ESC_CMD.dwR_Sub = get_le32(block + 4);
    ESC_CMD.dwS_Main = get_le32(block + 8);
    ESC_CMD.dwS_Sub = get_le32(block + 12);
    ESC_CMD.dwA_Main = get_le32(block + 16);
    ESC_CMD.dwA_Sub = get_le32(block + 20);
    ESC_CMD.bC_Data = block[24];
    ESC_CMD.bD_Data = block[25];
    ESC_CMD.bOption = block[26];
    ESC_CMD.bG_Data = block[27];
    ESC_CMD.bLineCounter = block[28];
    ESC_CMD.bZ_Data = block[29];
    ESC_CMD.bL_Data = block[30];
    ESC_CMD.bM_Data = block[31];
    ESC_CMD.bB_Data = block[32];
    ESC_CMD.bThreshold = block[33];
    ESC_CMD.bS_Data = block[34];
    ESC_CMD.bQ_Data = block[35];
    ESC_CMD.bK_Data = block[36];
    ESC_CMD.bN_Data = block[37];
    ESC_CMD.bShading = block[38];
    ESC_CMD.bMainZoom = block[39];
    ESC_CMD.bSubZoom = block[40];
    return TRUE;
}

BOOL Scanner::WriteScanParameters()
{
    // Read-modify-write: the device keeps its own values in the bytes the host does not set.
    BYTE block[SCAN_PARAM_SIZE];
    if (!DeviceCommand(SCAN_PARAM_CMD, FALSE)) return FALSE;
    if (!ReadScanner(block, SCAN_PARAM_SIZE)) return FALSE;
    put_le32(block + 0, ESC_CMD.dwR_Main);
    put_le32(block + 4, ESC_CMD.dwR_Sub);
    put_le32(block + 8, ESC_CMD.dwS_Main);
    put_le32(block + 12, ESC_CMD.dwS_Sub);
    put_le32(block + 16, ESC_CMD.dwA_Main);
    put_le32(block + 20, ESC_CMD.dwA_Sub);
    block[24] = ESC_CMD.bC_Data;
    block[25] = ESC_CMD.bD_Data;
    block[26] = ESC_CMD.bOption;
    block[27] = ESC_CMD.bG_Data;
    block[28] = ESC_CMD.bLineCounter;
    block[29] = ESC_CMD.bZ_Data;
    block[33] = ESC_CMD.bThreshold;
    block[37] = ESC_CMD.bN_Data;
    return SendPayload(SET_SCAN_PARAM_CMD, block, SCAN_PARAM_SIZE);
}

// ---- Device memory ----

namespace {

BOOL read_at(Scanner& scanner, BYTE command, DWORD address, LPBYTE buffer, DWORD size)
{
    if (!scanner.DeviceEscCommand(command, TRUE)) return FALSE;
    BYTE out[3];
    put_le24(out, address);
    if (!scanner.WriteScanner(out, sizeof out)) return FALSE;
    return scanner.ReadScanner(buffer, size);
}

}  // namespace

BOOL Scanner::ReadByteAt(DWORD Address, LPBYTE Buffer)
{
    return read_at(*this, READ_BYTE_CMD, Address, Buffer, 1);
}

BOOL Scanner::ReadDwordAt(DWORD Address, LPBYTE Buffer)
{
    return read_at(*this, READ_DWORD_CMD, Address, Buffer, 4);
}

DWORD Scanner::ReadStepCounter()
{
    BYTE value[4];
    if (!ReadDwordAt(ADDR_STEP_COUNTER, value)) return STEP_COUNTER_FAILED;
    return get_le32(value);
}

// ---- Tables ----

namespace {

void put_table_header(BYTE* header, BYTE table, DWORD address, DWORD length)
{
    header[0] = table;
    put_le32(header + 1, address);
    put_le24(header + 5, length);
}

}  // namespace

BOOL Scanner::DownloadTable(BYTE Table, DWORD Address, DWORD Size, const WORD* Data)
{
    // A table the 24-bit length field cannot describe would reach the device mislabelled.
    if (Size > TABLE_MAX_BYTES / 2) return FALSE;
    const DWORD bytes = 2 * Size;
    auto* image = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, bytes));
    if (!image) {
        Interpreter_Error = iecNotAllocateMemory;
        return FALSE;
    }
    for (DWORD i = 0; i < Size; ++i) put_le16(image + 2 * i, Data[i]);

    BOOL ok = DeviceCommand(TABLE_DOWNLOAD_CMD, TRUE);
    if (ok) {
        BYTE header[TABLE_HEADER_SIZE];
        put_table_header(header, Table, Address, bytes);
        ok = WriteScanner(header, sizeof header);
    }
    // Full pieces while more than one piece remains, then the rest: an exact multiple ends
    // with a full piece, and an empty table sends one empty piece.
    DWORD offset = 0;
    while (ok && bytes - offset > TABLE_PIECE_SIZE) {
        ok = WriteScanner(image + offset, TABLE_PIECE_SIZE);
        offset += TABLE_PIECE_SIZE;
    }
    if (ok) ok = WriteScanner(image + offset, bytes - offset);
    FreeHeapBlock(Heap_Handle, 0, image);
    if (!ok) return FALSE;
    BYTE reply;
    return ReadScanner(&reply, 1);
}

BOOL Scanner::UploadTable(BYTE Table, DWORD Address, DWORD Length, LPBYTE Data)
{
    if (Length > TABLE_MAX_BYTES) return FALSE;
    if (!DeviceCommand(TABLE_UPLOAD_CMD, TRUE)) return FALSE;
    BYTE header[TABLE_HEADER_SIZE];
    put_table_header(header, Table, Address, Length);
    if (!WriteScanner(header, sizeof header)) return FALSE;
    return ReadScanner(Data, Length);
}

// ---- Lamp ----

BOOL Scanner::ReadLampStatus(LPBYTE Buffer)
{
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
    if (!GetExtStatus(status)) return FALSE;
    if (status[0] & STATUS_WARMING_UP) Need_Warmup = TRUE;
    return TRUE;
}

// ---- Scan start ----

BOOL Scanner::StartPreImageScan()
{
    if (!WaitReady()) return FALSE;
    if (!DeviceCommand(SCAN_PRE_IMAGE_CMD, FALSE)) return FALSE;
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
    SleepMs(1000);
    BYTE ignored = 0;
    ReadScanner(&ignored, 1);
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
    Scanner_Model = (status[1] & OPTION_EQUIP) == ADF_EQUIP ? 1 : 0;
    return TRUE;
}

BOOL Scanner::InitDevice()
{
    Fatal_Error = FALSE;
    bADFSameGamma = FALSE;
    LoadDeviceSettings();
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
            GammaTable[color][i] = static_cast<BYTE>(i);
            PreGammaTable[color][i] = 0;
        }
    return WaitReady();
}

BOOL Scanner::ResetDevice()
{
    if (!DeviceEscCommand(RESET_CMD, TRUE)) return FALSE;
    if (!InitDevice()) return FALSE;
    Error_Request = FALSE;
    return TRUE;
}

DWORD UsageStampHours(std::int32_t t)
{
    if (t > USAGE_STAMP_EPOCH_SHIFT - 1) t -= USAGE_STAMP_EPOCH_SHIFT;
    return static_cast<DWORD>((t % USAGE_STAMP_PERIOD) / 3600);
}

BOOL Scanner::WriteUsageStamp()
{
    const DWORD hours = UsageStampHours(static_cast<std::int32_t>(std::time(nullptr)));
    BYTE entry[6] = {USAGE_STAMP_ENTRY[0], USAGE_STAMP_ENTRY[1]};
    put_le32(entry + 2, hours);
    return SendPayload(WRITE_E2PROM_CMD, entry, sizeof entry);
}

BOOL Scanner::SwitchMotor(BYTE MotorType) { return SendPayload(MOTOR_SWITCH_CMD, &MotorType, 1); }
