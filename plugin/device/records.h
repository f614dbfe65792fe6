// The device's fixed-layout records: each field's place in its block and the member of the
// host record that holds it. device/wire.h packs and unpacks them.
#pragma once

#include "device/wire.h"
#include "platform/types.h"
#include "variable.h"

// Scan parameter block (SCAN_PARAM_CMD, SET_SCAN_PARAM_CMD; the host's FS W block and the
// ESC S reply take their bytes from the same places). Bytes 0 to 40 mirror stESC_CMD,
// byte 41 is the device's own.
namespace scan_param {
constexpr DWORD SIZE = 42;
constexpr DWORD R_MAIN = 0;
constexpr DWORD R_SUB = 4;
constexpr DWORD S_MAIN = 8;
constexpr DWORD S_SUB = 12;
constexpr DWORD A_MAIN = 16;
constexpr DWORD A_SUB = 20;
constexpr DWORD C_DATA = 24;
constexpr DWORD D_DATA = 25;
constexpr DWORD OPTION = 26;
constexpr DWORD G_DATA = 27;
constexpr DWORD LINE_COUNTER = 28;
constexpr DWORD Z_DATA = 29;
constexpr DWORD L_DATA = 30;
constexpr DWORD M_DATA = 31;
constexpr DWORD B_DATA = 32;
constexpr DWORD THRESHOLD = 33;
constexpr DWORD S_DATA = 34;
constexpr DWORD Q_DATA = 35;
constexpr DWORD K_DATA = 36;
constexpr DWORD N_DATA = 37;
constexpr DWORD SHADING = 38;
constexpr DWORD MAIN_ZOOM = 39;
constexpr DWORD SUB_ZOOM = 40;

// The fields the host sets: a scan start writes these back and keeps the others.
constexpr Wire_Field<stESC_CMD> HOST_FIELDS[] = {
    {R_MAIN, &stESC_CMD::dwR_Main},   {R_SUB, &stESC_CMD::dwR_Sub},
    {S_MAIN, &stESC_CMD::dwS_Main},   {S_SUB, &stESC_CMD::dwS_Sub},
    {A_MAIN, &stESC_CMD::dwA_Main},   {A_SUB, &stESC_CMD::dwA_Sub},
    {C_DATA, &stESC_CMD::bC_Data},    {D_DATA, &stESC_CMD::bD_Data},
    {OPTION, &stESC_CMD::bOption},    {G_DATA, &stESC_CMD::bG_Data},
    {LINE_COUNTER, &stESC_CMD::bLineCounter}, {Z_DATA, &stESC_CMD::bZ_Data},
    {THRESHOLD, &stESC_CMD::bThreshold}, {N_DATA, &stESC_CMD::bN_Data},
};
// The fields only the device sets; read at start-up with the others.
constexpr Wire_Field<stESC_CMD> DEVICE_FIELDS[] = {
    {L_DATA, &stESC_CMD::bL_Data},     {M_DATA, &stESC_CMD::bM_Data},
    {B_DATA, &stESC_CMD::bB_Data},     {S_DATA, &stESC_CMD::bS_Data},
    {Q_DATA, &stESC_CMD::bQ_Data},     {K_DATA, &stESC_CMD::bK_Data},
    {SHADING, &stESC_CMD::bShading},   {MAIN_ZOOM, &stESC_CMD::bMainZoom},
    {SUB_ZOOM, &stESC_CMD::bSubZoom},
};
}  // namespace scan_param

// Front-end register block (ADC_WRITE_CMD, ADC_READ_CMD, ADC_PREVIEW_READ_CMD); byte 11 is
// reserved and goes out as 0.
namespace afe_block {
constexpr DWORD SIZE = 12;
constexpr Wire_Field<stAfe_Setting> OFFSET_FIELDS[] = {
    {0, &stAfe_Setting::R_Offset},
    {2, &stAfe_Setting::G_Offset},
    {4, &stAfe_Setting::B_Offset},
};
constexpr Wire_Field<stAfe_Setting> CONFIG_FIELDS[] = {
    {6, &stAfe_Setting::Config},
    {7, &stAfe_Setting::Config2},
};
constexpr Wire_Field<stAfe_Setting> GAIN_FIELDS[] = {
    {8, &stAfe_Setting::R_Gain},
    {9, &stAfe_Setting::G_Gain},
    {10, &stAfe_Setting::B_Gain},
};
}  // namespace afe_block

// Motor move block (MOTOR_CONTROL_CMD); byte 11 is reserved and goes out as 0.
namespace motor_block {
constexpr DWORD SIZE = 12;
constexpr Wire_Field<stMotor_Control> FIELDS[] = {
    {0, &stMotor_Control::Constant_step},
    {4, &stMotor_Control::Stable_step},
    {6, &stMotor_Control::Acc_step},
    {8, &stMotor_Control::Dec_step},
    {10, &stMotor_Control::Config},
};
}  // namespace motor_block

// The trailer after every raw device block. Byte t1 (4th from the end): bit 7 the device
// asks to cancel, bit 6 the step count marks the page end, bit 5 (without bit 6) a feeder
// error, bits 5-0 the high bits of that step count, whose low byte is t0 (5th from the end).
namespace block_trailer {
constexpr DWORD SIZE = 8;
constexpr DWORD T0_FROM_END = 4;
constexpr DWORD T1_FROM_END = 3;
constexpr BYTE CANCEL = 0x80;
constexpr BYTE PAGE_END = 0x40;
constexpr BYTE ERROR = 0x20;
constexpr BYTE STEP_HIGH_BITS = 0x3F;
}  // namespace block_trailer

struct Block_Trailer {
    BYTE t0;
    BYTE t1;
    // Motor steps to the page end that t1 and t0 carry.
    WORD page_end_steps() const
    {
        return static_cast<WORD>((t1 & block_trailer::STEP_HIGH_BITS) * 256 + t0);
    }
};

// The trailer of a raw block of block_bytes, trailer included.
inline Block_Trailer Trailer_Of(const BYTE* block, DWORD block_bytes)
{
    const BYTE* end = block + block_bytes;
    return {end[-static_cast<int>(block_trailer::T0_FROM_END)],
            end[-static_cast<int>(block_trailer::T1_FROM_END)]};
}

// Table header before the data of TABLE_DOWNLOAD_CMD and TABLE_UPLOAD_CMD: type, 32-bit
// address, 24-bit length.
namespace table_header {
constexpr DWORD SIZE = 8;
constexpr DWORD MAX_LENGTH = 0xFFFFFF;  // what the 24-bit length field can carry
}  // namespace table_header

inline void Pack_Table_Header(BYTE* header, BYTE table, DWORD address, DWORD length)
{
    header[0] = table;
    put_le32(header + 1, address);
    put_le24(header + 5, length);
}
