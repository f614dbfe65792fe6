// The analog front end's 12-byte register block: offsets, configuration and gains, written
// from Afe_Setting and read back into it.
#include "device/commands.h"
#include "platform/endian.h"
#include "scanner.h"

namespace {

constexpr DWORD Afe_Block_Size = 12;

void store_afe_registers(const BYTE* block, bool config)
{
    Afe_Setting.R_Offset = get_le16(block);
    Afe_Setting.G_Offset = get_le16(block + 2);
    Afe_Setting.B_Offset = get_le16(block + 4);
    if (config) {
        Afe_Setting.Config = block[6];
        Afe_Setting.Config2 = block[7];
    }
    Afe_Setting.R_Gain = block[8];
    Afe_Setting.G_Gain = block[9];
    Afe_Setting.B_Gain = block[10];
}

}  // namespace

// SetType 0 writes the registers as they stand, 3 with the offsets reset and the gains
// zeroed; 4 and 5 read them from the device first and write them back with the gains zeroed
// (4) or the offsets reset (5).
BOOL Scanner::Write_Afe(BYTE SetType)
{
    if ((SetType == 4 || SetType == 5) && !Read_Afe()) return 0;
    const bool reset_offsets = SetType == 3 || SetType == 5;
    const bool zero_gains = SetType == 3 || SetType == 4;
    const WORD offsets[3] = {
        reset_offsets ? AFE_RESET_OFFSET : Afe_Setting.R_Offset,
        reset_offsets ? AFE_RESET_OFFSET : Afe_Setting.G_Offset,
        reset_offsets ? AFE_RESET_OFFSET : Afe_Setting.B_Offset,
    };
    BYTE block[Afe_Block_Size] = {};
    for (int c = 0; c < 3; ++c) put_le16(block + 2 * c, offsets[c]);
    block[6] = Afe_Setting.Config;
    block[7] = Afe_Setting.Config2;
    if (!zero_gains) {
        block[8] = Afe_Setting.R_Gain;
        block[9] = Afe_Setting.G_Gain;
        block[10] = Afe_Setting.B_Gain;
    }
    BYTE reply;
    return DeviceCommand(ADC_WRITE_CMD, 1) && WriteScanner(block, Afe_Block_Size) &&
           ReadScanner(&reply, 1);
}

BOOL Scanner::Read_Afe()
{
    BYTE block[Afe_Block_Size];
    if (!DeviceCommand(ADC_READ_CMD, 0) || !ReadScanner(block, Afe_Block_Size)) return 0;
    store_afe_registers(block, true);
    return 1;
}

BOOL Scanner::Read_Preview_Afe()
{
    BYTE block[Afe_Block_Size];
    if (!DeviceCommand(ADC_PREVIEW_READ_CMD, 0) || !ReadScanner(block, Afe_Block_Size)) return 0;
    store_afe_registers(block, false);
    return 1;
}
