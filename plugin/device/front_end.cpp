// The analog front end's 12-byte register block: offsets, configuration and gains, written
// from Afe_Setting and read back into it.
#include "device/commands.h"
#include "device/records.h"
#include "scanner.h"

namespace {

// The registers of a device read; the preview read leaves the configuration bytes alone.
[[nodiscard]] BOOL read_registers(Scanner& scanner, BYTE command, bool config)
{
    BYTE block[afe_block::SIZE];
    if (!scanner.DeviceCommand(command, 0) || !scanner.ReadScanner(block, sizeof block)) return 0;
    Unpack_Fields(block, Afe_Setting, afe_block::OFFSET_FIELDS);
    if (config) Unpack_Fields(block, Afe_Setting, afe_block::CONFIG_FIELDS);
    Unpack_Fields(block, Afe_Setting, afe_block::GAIN_FIELDS);
    return 1;
}

}  // namespace

// SetType 0 writes the registers as they stand, 3 with the offsets reset and the gains
// zeroed; 4 and 5 read them from the device first and write them back with the gains zeroed
// (4) or the offsets reset (5). Afe_Setting keeps its values.
BOOL Scanner::Write_Afe(BYTE SetType)
{
    if ((SetType == 4 || SetType == 5) && !Read_Afe()) return 0;
    stAfe_Setting sent = Afe_Setting;
    if (SetType == 3 || SetType == 5)
        sent.R_Offset = sent.G_Offset = sent.B_Offset = AFE_RESET_OFFSET;
    if (SetType == 3 || SetType == 4) sent.R_Gain = sent.G_Gain = sent.B_Gain = 0;
    BYTE block[afe_block::SIZE] = {};
    Pack_Fields(block, sent, afe_block::OFFSET_FIELDS);
    Pack_Fields(block, sent, afe_block::CONFIG_FIELDS);
    Pack_Fields(block, sent, afe_block::GAIN_FIELDS);
    return SendPayload(ADC_WRITE_CMD, block, sizeof block);
}

BOOL Scanner::Read_Afe() { return read_registers(*this, ADC_READ_CMD, true); }

BOOL Scanner::Read_Preview_Afe() { return read_registers(*this, ADC_PREVIEW_READ_CMD, false); }
