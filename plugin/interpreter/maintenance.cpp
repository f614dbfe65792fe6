// Service and factory commands: exposure and front-end read-out, gamma read-back, device
// memory and magnification values, EEPROM, customer identification, the fatal-error lamp.
// Each stops at the first failed transfer; none retries.
#include "calibration/afe.h"
#include "device/records.h"
#include "interpreter/protocol.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "scanner.h"

using namespace protocol;

namespace {

constexpr DWORD EEPROM_WRITE_BYTES = 6;
constexpr DWORD EEPROM_LOCATION_BYTES = 2;
constexpr DWORD CUSTOMER_ID_BYTES = 4;
constexpr DWORD GAMMA_256_BYTES = 256;
constexpr DWORD GAMMA_4096_BYTES = 8192;

// The two replies of this group whose words go high byte first.
void put_be16(LPBYTE p, WORD v)
{
    p[0] = HighByte(v);
    p[1] = LowByte(v);
}

[[nodiscard]] BOOL read_eatt(Scanner& s)
{
    BYTE reply[eatt_reply::SIZE];
    if (!s.DeviceCommand(EATT_READ_CMD, 0) || !s.ReadScanner(reply, sizeof reply)) return 0;
    Unpack_Fields(reply, Eatt_Info, eatt_reply::FIELDS);
    return 1;
}

// The setting-shaped writes: NAK stands until the last exchange succeeded.
[[nodiscard]] BOOL setting_write(Scanner& s, BYTE command, const BYTE* payload, DWORD bytes, bool wait_ready)
{
    s.ACK_TYPE = NAK;
    if ((wait_ready && !s.WaitReady()) || !s.SendPayload(command, payload, bytes)) return 0;
    s.ACK_TYPE = ACK;
    return 1;
}

}  // namespace

BOOL Scanner::ESC_0xC9(LPBYTE Buffer)
{
    if (!read_eatt(*this)) return 0;
    // Every group in the order green, red, blue.
    put_le24(Buffer + 0, Eatt_Info.Sh_Time);
    put_le24(Buffer + 3, Eatt_Info.G_Time);
    put_le24(Buffer + 6, Eatt_Info.R_Time);
    put_le24(Buffer + 9, Eatt_Info.B_Time);
    put_le16(Buffer + 12, Gain_Factor(Eatt_Info.G_Gain));
    put_le16(Buffer + 14, Gain_Factor(Eatt_Info.R_Gain));
    put_le16(Buffer + 16, Gain_Factor(Eatt_Info.B_Gain));
    put_le16(Buffer + 18, Eatt_Info.G_Offset);
    put_le16(Buffer + 20, Eatt_Info.R_Offset);
    put_le16(Buffer + 22, Eatt_Info.B_Offset);
    return 1;
}

BOOL Scanner::ESC_0xCA(LPBYTE Buffer)
{
    if (!read_eatt(*this)) return 0;
    put_le16(Buffer + 0, Gain_Factor(Eatt_Info.G_Gain));
    put_le16(Buffer + 2, Eatt_Info.G_Offset);
    put_le16(Buffer + 4, Gain_Factor(Eatt_Info.R_Gain));
    put_le16(Buffer + 6, Eatt_Info.R_Offset);
    put_le16(Buffer + 8, Gain_Factor(Eatt_Info.B_Gain));
    put_le16(Buffer + 10, Eatt_Info.B_Offset);
    return 1;
}

BOOL Scanner::ESC_0xD2(LPBYTE Buffer, BYTE Mode)
{
    if (Mode > 2) return 0;
    // The device's table replaces the host's: the next scan builds its tables from it.
    if (!SendPayloadForReply(GAMMA_256_READ_CMD, &Mode, 1, GammaTable[Mode], GAMMA_256_BYTES))
        return 0;
    CopyBytes(Buffer, GammaTable[Mode], GAMMA_256_BYTES);
    return 1;
}

BOOL Scanner::ESC_0xD3(LPBYTE Buffer, BYTE Mode)
{
    const DWORD address = Mode == 1   ? ADDR_GAMMA_GREEN
                          : Mode == 2 ? ADDR_GAMMA_BLUE
                                      : ADDR_GAMMA_RED;
    return UploadTable(TABLE_GAMMA, address, GAMMA_4096_BYTES, Buffer);
}

BOOL Scanner::ESC_0xD8(LPBYTE Buffer)
{
    Buffer_address = get_le32(Buffer);
    Buffer_Data_Len = get_le16(Buffer + 4);
    ACK_TYPE = ACK;
    return 1;
}

BOOL Scanner::ESC_0xD9(LPBYTE Buffer)
{
    if (!WaitReady()) return 0;
    switch (Buffer_address) {
    case ORIGIN_ADDRESS:
        if (!Get_Origin(0)) return 0;
        Buffer[0] = 0;
        Buffer[1] = Origin_Info.result;
        put_be16(Buffer + 2, Origin_Info.X_Offset);
        put_be16(Buffer + 4, Origin_Info.Y_Offset);
        put_be16(Buffer + 6, Origin_Info.X_Hole);
        put_be16(Buffer + 8, Origin_Info.Y_Hole);
        return 1;
    case MSA_ADDRESS:
        return DeviceCommand(READ_MSA_CMD, 0) && ReadScanner(Buffer, MSA_BYTES);
    case MSA_PARAM_ADDRESS: {
        BYTE d[MSA_PARAM_BYTES];
        if (!DeviceCommand(READ_MSA_PARAM_CMD, 0) || !ReadScanner(d, MSA_PARAM_BYTES)) return 0;
        // The device's two words reach the host high byte first.
        const BYTE order[MSA_PARAM_BYTES] = {0, 1, 3, 2, 5, 4};
        for (DWORD i = 0; i < MSA_PARAM_BYTES; ++i) Buffer[i] = d[order[i]];
        return 1;
    }
    default:
        return UploadTable(TABLE_MEMORY, Buffer_address, Buffer_Data_Len, Buffer);
    }
}

BOOL Scanner::ESC_0xDA(LPBYTE Buffer)
{
    ACK_TYPE = NAK;
    if (!WaitReady()) return 0;
    const BOOL sent = Buffer_address == MSA_ADDRESS
                          ? SendPayload(WRITE_MSA_CMD, Buffer, MSA_BYTES)
                          : DownloadBytes(TABLE_MEMORY, Buffer_address, Buffer, Buffer_Data_Len);
    if (!sent) return 0;
    ACK_TYPE = ACK;
    return 1;
}

BOOL Scanner::ESC_0xDE(LPBYTE Buffer)
{
    // No wait for ready: the lamp must be switchable while the device reports busy.
    return setting_write(*this, SET_FATAL_RED_LED, Buffer, 1, false);
}

BOOL Scanner::ESC_0xE1(LPBYTE Buffer)
{
    return setting_write(*this, WRITE_E2PROM_CMD, Buffer, EEPROM_WRITE_BYTES, true);
}

BOOL Scanner::ESC_0xE5(LPBYTE Buffer)
{
    return setting_write(*this, WRITE_CUSTOMER_ID_CMD, Buffer, CUSTOMER_ID_BYTES, true);
}

BOOL Scanner::ESC_0xE2(LPBYTE Buffer)
{
    return WaitReady() && SendPayloadForReply(READ_E2PROM_CMD, Buffer, EEPROM_LOCATION_BYTES,
                                              bE2PROM_data, sizeof bE2PROM_data);
}

BOOL Scanner::ESC_0xE6(LPBYTE Buffer)
{
    return WaitReady() && DeviceCommand(READ_CUSTOMER_ID_CMD, 1) &&
           ReadScanner(Buffer, CUSTOMER_ID_BYTES);
}
