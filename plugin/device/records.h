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

// Image block (GRAPHIC_PROCESS_CMD); bytes 20 and 21 go out as 0.
namespace image_block {
constexpr DWORD SIZE = 22;
constexpr Wire_Field<stScan_Image_Param> FIELDS[] = {
    {0, &stScan_Image_Param::Pixel_Start},      {2, &stScan_Image_Param::Pixel_End},
    {4, &stScan_Image_Param::Line_To_Read},     {8, &stScan_Image_Param::Data_Format},
    {9, &stScan_Image_Param::Line_no_per_read}, {10, &stScan_Image_Param::Motor_step},
    {11, &stScan_Image_Param::Shading},         {12, &stScan_Image_Param::Gamma},
    {13, &stScan_Image_Param::Color},           {14, &stScan_Image_Param::Lamp},
    {15, &stScan_Image_Param::TBSHC},           {16, &stScan_Image_Param::Threshold},
    {17, &stScan_Image_Param::Read_Mode},       {18, &stScan_Image_Param::LC},
};
}  // namespace image_block

// Image offsets (IMAGE_OFFSET_CMD): white levels, then black levels, each a 16-bit word.
namespace offset_block {
constexpr DWORD SIZE = 18;
constexpr Wire_Field<stImage_Offset> FIELDS[] = {
    {0, &stImage_Offset::White_Level_R},   {2, &stImage_Offset::White_Level_G},
    {4, &stImage_Offset::White_Level_B},   {6, &stImage_Offset::Black_Level_RA},
    {8, &stImage_Offset::Black_Level_RB},  {10, &stImage_Offset::Black_Level_GA},
    {12, &stImage_Offset::Black_Level_GB}, {14, &stImage_Offset::Black_Level_BA},
    {16, &stImage_Offset::Black_Level_BB},
};
}  // namespace offset_block

// Light intensity correction (LIGHT_INT_COR_CMD): the scan's values, then the references.
namespace light_block {
constexpr DWORD SIZE = 12;
constexpr Wire_Field<stLight_Int_Cor> FIELDS[] = {
    {0, &stLight_Int_Cor::SIL_R_scan}, {2, &stLight_Int_Cor::SIL_G_scan},
    {4, &stLight_Int_Cor::SIL_B_scan}, {6, &stLight_Int_Cor::SIL_R},
    {8, &stLight_Int_Cor::SIL_G},      {10, &stLight_Int_Cor::SIL_B},
};
}  // namespace light_block

// CCD timing (CCD_CMD): the line time in three bytes and two configuration bytes; the
// other bytes go out as 0.
namespace ccd_block {
constexpr DWORD SIZE = 26;
constexpr Wire_Field<stCcd_Drive> FIELDS[] = {
    {0, &stCcd_Drive::Shift_Time, 3},
    {12, &stCcd_Drive::Config},
    {25, &stCcd_Drive::OtherConfig},
};
}  // namespace ccd_block

// Exposure (CCD_CMD_2): the shutter time in three bytes.
namespace shutter_block {
constexpr DWORD SIZE = 3;
constexpr Wire_Field<stShutter_Param> FIELDS[] = {{0, &stShutter_Param::dwSHR, 3}};
}  // namespace shutter_block

// Factory light calibration (GET_ODT_STATUS_CMD reply).
namespace light_cal_reply {
constexpr DWORD SIZE = 10;
constexpr Wire_Field<stLight_Cal> FIELDS[] = {
    {0, &stLight_Cal::RGain},  {1, &stLight_Cal::GGain},  {2, &stLight_Cal::BGain},
    {3, &stLight_Cal::Acc_Time}, {5, &stLight_Cal::Mode}, {6, &stLight_Cal::LED},
    {7, &stLight_Cal::RLevel}, {8, &stLight_Cal::GLevel}, {9, &stLight_Cal::BLevel},
};
}  // namespace light_cal_reply

// Last exposure and front-end read-out (EATT_READ_CMD reply).
namespace eatt_reply {
constexpr DWORD SIZE = 28;
constexpr Wire_Field<stEatt_Info> FIELDS[] = {
    {0, &stEatt_Info::Sh_Time},   {4, &stEatt_Info::R_Time},    {8, &stEatt_Info::G_Time},
    {12, &stEatt_Info::B_Time},   {16, &stEatt_Info::R_Gain},   {18, &stEatt_Info::G_Gain},
    {20, &stEatt_Info::B_Gain},   {22, &stEatt_Info::R_Offset}, {24, &stEatt_Info::G_Offset},
    {26, &stEatt_Info::B_Offset},
};
}  // namespace eatt_reply

// Carriage origin correction (GET_ORIGIN_CMD reply); byte 1 is not read.
namespace origin_reply {
constexpr DWORD SIZE = 10;
constexpr Wire_Field<stOrigin_Info> FIELDS[] = {
    {0, &stOrigin_Info::result}, {2, &stOrigin_Info::X_Offset}, {4, &stOrigin_Info::Y_Offset},
    {6, &stOrigin_Info::X_Hole}, {8, &stOrigin_Info::Y_Hole},
};
}  // namespace origin_reply

// The trailer after every raw device block. Byte t1 (end - 3): bit 7 the device asks to
// cancel, bit 6 the step count marks the page end, bit 5 (without bit 6) a feeder error,
// bits 5-0 the high bits of that step count, whose low byte is t0 (end - 4).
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
