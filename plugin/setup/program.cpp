// Everything the firmware needs before it runs a scan or a calibration capture: CCD mode
// and timing, exposure, front end, image block, offsets, light correction, tables and the
// motor move.
#include "device/commands.h"
#include "device/records.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"
#include "setup/gamma_tables.h"
#include "setup/motion.h"

namespace {

constexpr BYTE IMAGE_SCAN = 7;
constexpr BYTE WHITE_CAPTURE = 6;
// Set_Scan_Image_Param puts these two bits into Read_Mode. Program_Scan tests READ_MOTOR to decide
// whether the skip move and the ramp table are needed, and Send_Motor_Control tests it before
// sending the move.
constexpr BYTE READ_MOTOR = 0x80;   // the motor runs during the capture
constexpr BYTE READ_RETURN = 0x20;  // the carriage goes back afterwards
constexpr BYTE SHADING_ON = 0x80;
constexpr BYTE SHADING_WHITE_REF = 0x40;
constexpr BYTE GAMMA_ON = 0x80;
constexpr WORD SIL_NEUTRAL = 0x8000;

// Device averaging code of Data_Format bits 4-7, by averaging factor in 1/100000.
struct AveCode {
    DWORD factor;
    BYTE code;
};
// Code 0x00 stands for factor 100000, no averaging. The codes leave bits 0-3 clear, because
// Set_Scan_Image_Param ORs the data length code in there.
constexpr AveCode AVE_CODES[] = {
    {100000, 0x00}, {75000, 0xA0}, {50000, 0x10}, {37500, 0xB0},
    {25000, 0x20},  {12500, 0x30}, {6250, 0x40},  {3125, 0x50},
};

// Matches the factor exactly, without rounding to the nearest entry: 25000 gives 0x20, while an
// unlisted factor gives 0x00 and so runs without device averaging, with no error reported.
BYTE averaging_code(DWORD factor)
{
    for (const AveCode& a : AVE_CODES)
        if (a.factor == factor) return a.code;
    return 0x00;
}

}  // namespace

// Works in two phases: the Set_ methods fill the parameter blocks in memory, then the Send_ and
// download calls pass them to the device. The first checked failure returns 0 and leaves whatever
// was already sent in place. Block planning must have run before an image scan, since the line and
// block counts are read from its results.
BOOL Scanner::Program_Scan(const stScanning_Param& Scanning_Param)
{
    const stScanning_Param& p = Scanning_Param;
    const BOOL preview = Scan_Info.Preview;
    // Offsets and table of this scan's own calibration.
    const bool own_shading = !preview || Preview_Calibrates();

    // Must come first: Set_Motor_Control and Set_Skip_Steps choose by the drive mode set here, and
    // the ramp below uses its Shift_Time and feeder ramp counts.
    Set_Motor_Speed(p);
    if ((p.ScanType == 1 || p.ScanType == 2) && !Set_Afe_Color(p)) return 0;
    // The image scan's tone tables go to the device here.
    if (!Set_Scan_Image_Param(p)) return 0;
    // Resets Stable_step and Constant_step from the plan, so it has to precede Set_Skip_Steps,
    // which shortens or lengthens them.
    if (!Set_Motor_Control(p)) return 0;
    Set_Light_Int_Cor(p);
    // Needs the Read_Mode set above. Set_Skip_Steps may really move the carriage, and Move_Motor
    // then loads its own table at the motor table address and sends its own motor control. The
    // scan's ramp and motor control therefore have to go out after this point. In drive mode 0 a
    // skip of 1000 steps becomes a fast move of 744 and a run-in of 128.
    if (!Current_Scanning_Param.bADF_Scan && (Scan_Image_Param.Read_Mode & READ_MOTOR) &&
        !Set_Skip_Steps(p))
        return 0;

    if (!preview && !Write_Afe(0)) return 0;
    if (!Send_Ccd_Drive(p.bCCDClk_Mode, p.bC_Data_Host)) return 0;
    if (!Send_Ccd_Timing()) return 0;
    if (!Send_Shutter(p)) return 0;
    if (!Send_Scan_Image_Param()) return 0;
    if (own_shading && !Send_Image_Offset(p)) return 0;
    if (!Send_Light_Int_Cor()) return 0;

    // The shading table goes out once after each shading calibration; a feeder page that
    // repeats its predecessor keeps the one in the device.
    if (p.ScanType == IMAGE_SCAN && own_shading && Scan_Info.ADF_reinit && !(p.Shading_Mode & 0x01)) {
        if (!Shading_Table) return 0;
        if (!Download_Shading_Table(Shading_Table)) return 0;
        // Set only once the download has succeeded, because Preview_Calibrates relies on it to let
        // a later preview use the table in the device.
        Shading_In_Device = 1;
        // The host copy ends here, so another download needs a newly built table; the null pointer
        // makes the check above catch a missing one.
        if (!FreeHeapBlock(Heap_Handle, 0, Shading_Table)) return 0;
        Shading_Table = nullptr;
    }

    if (Scan_Image_Param.Read_Mode & READ_MOTOR) {
        LPWORD table = Scan_Info.Acc_Table;
        const DWORD shift = Ccd_Drive.Shift_Time;
        const BYTE mode = Motor_Speed.Motor_Drive_mode;
        DWORD words;
        if (mode == 2) {
            // Bits 1-3 of Config hold the micro-step code. Sixteenth steps, 0x08, give 4, and
            // Make_Acc_Table then stores the line's step period shifted right by 4 as the single
            // word.
            const BYTE u_step = (Motor_Control.Config >> 1) & 7;
            Make_Acc_Table(shift, p.bTgSn, p.bTgRn, mode, table, p.bADF_Scan, u_step, 1);
            words = 1;
        } else {
            Make_Acc_Table(shift, p.bTgSn, p.bTgRn, mode, table, p.bADF_Scan, 0, 1);
            const DWORD a = Adf_Acc_Count;
            const DWORD d = Adf_Dec_Count;
            // The word count must match what Make_Acc_Table filled: 128 full-step or 256 half-step
            // periods on the flatbed. Feeder counts are in pairs of half steps, so 48 up and 1
            // down make 2 * (48 + 1) = 98 words.
            if (mode == 0 || !p.bADF_Scan) {
                words = mode == 0 ? 128 : 256;
            } else if (a == 1 && d == 1) {
                words = 1;
            } else if (a == d) {
                words = 2 * a;
            } else {
                // The deceleration ramp follows the acceleration ramp, so that the words sent
                // are the ones built.
                Make_Acc_Table(shift, p.bTgSn, p.bTgRn, mode, table + 2 * a, p.bADF_Scan, 0, 0);
                words = 2 * (a + d);
            }
        }
        if (!DownloadTable(TABLE_MOTOR, ADDR_MOTOR_TABLE, words, table)) return 0;
    }
    return Send_Motor_Control();
}

// Looks at the scan's current record, not at the capture being programmed, so the answer is the
// same for every capture of one preview until a shading table reaches the device.
BOOL Scanner::Preview_Calibrates()
{
    return !Shading_In_Device && !(Current_Scanning_Param.Shading_Mode & 0x01);
}

// Fills Scan_Image_Param and Image_Offset for Send_Scan_Image_Param and Send_Image_Offset. An
// image scan takes its area and line counts from the planning results, a calibration capture
// straight from its own record.
BOOL Scanner::Set_Scan_Image_Param(const stScanning_Param& Scanning_Param)
{
    const stScanning_Param& p = Scanning_Param;
    stScan_Image_Param& sip = Scan_Image_Param;
    const bool image = p.ScanType == IMAGE_SCAN;
    const bool feeder = p.bADF_Scan;

    if (image) {
        sip.Pixel_Start = static_cast<WORD>(Scan_Info.pixel_start);
        // The end is exclusive: start plus pixel count, as in the calibration branch.
        sip.Pixel_End = static_cast<WORD>(sip.Pixel_Start + Scan_Info.pixel_to_scan_in_CCD);
        sip.Data_Format = averaging_code(p.HW_Ave_factor);
    } else {
        // Calibration records hold CCD pixels in their area.
        sip.Pixel_Start = static_cast<WORD>(p.dwS_Main);
        sip.Pixel_End = static_cast<WORD>(p.dwS_Main + p.dwA_Main);
        sip.Data_Format = p.ScanType == 2 ? averaging_code(Scan_Info.ALOC_HW_Ave_factor) : 0;
    }
    // The depth code goes into the low bits beside the averaging code: factor 50000 at 8 bits
    // gives 0x10 | 1 = 0x11. Other depths leave the low bits at 0.
    if (p.DataLen == 1)
        sip.Data_Format |= 3;
    else if (p.DataLen == 8)
        sip.Data_Format |= 1;

    sip.Line_no_per_read = p.bTgSn;
    sip.Motor_step = p.bTgRn;

    if (image) {
        // A feeder scan uses the page plan in Transfer_Info, which can cover more lines than the
        // image itself needs.
        sip.Line_To_Read =
            feeder ? Transfer_Info.TotalLineToReadFrScn : Scan_Info.TotalLineToReadFrScn;
        if (!(p.Shading_Mode & 0x01)) {
            sip.Shading = SHADING_ON | Scan_Info.bTBC;
            sip.TBSHC = Scan_Info.bTBSHC;
        } else {
            sip.Shading = 0;
            sip.TBSHC = 0;
        }
    } else {
        sip.Line_To_Read = p.dwA_Sub;
        sip.Shading = p.ScanType == WHITE_CAPTURE ? SHADING_WHITE_REF : 0;
        sip.TBSHC = 0;
    }

    Image_Offset.White_Level_R = Scan_Info.wWhiteOffset[0];
    Image_Offset.White_Level_G = Scan_Info.wWhiteOffset[1];
    Image_Offset.White_Level_B = Scan_Info.wWhiteOffset[2];
    Image_Offset.Black_Level_RA = Black_Level.RA;
    Image_Offset.Black_Level_RB = Black_Level.RB;
    Image_Offset.Black_Level_GA = Black_Level.GA;
    Image_Offset.Black_Level_GB = Black_Level.GB;
    Image_Offset.Black_Level_BA = Black_Level.BA;
    Image_Offset.Black_Level_BB = Black_Level.BB;

    if (image) {
        if (!Build_Gamma_Tables(p)) return 0;
        sip.Gamma = GAMMA_ON;
    } else {
        sip.Gamma = 0;
    }
    sip.Lamp = 0;
    sip.Color = Scan_Info.Mono_Discard_0 ? 1 : 0;

    sip.Threshold = p.Threshold;
    if (image) {
        const DWORD blocks =
            feeder ? Transfer_Info.TotalBlockToReadFrScn : Scan_Info.TotalBlockToReadFrScn;
        const WORD pb = feeder ? Transfer_Info.LineToReadFrScnPB : Scan_Info.LineToReadFrScnPB;
        const WORD lb = feeder ? Transfer_Info.LineToReadFrScnLB : Scan_Info.LineToReadFrScnLB;
        // Lines per device block: 1000 lines in blocks of 300 give 300 here, with the last block
        // holding 100.
        sip.LC = blocks == 1 ? lb : pb;
        sip.Read_Mode =
            (!feeder || Scan_Info.ADF_Carriage_Back) ? READ_MOTOR | READ_RETURN : READ_MOTOR;
    } else {
        sip.LC = p.LineCounter;
        // Types not listed get 0, so the motor stays still: Program_Scan skips the ramp and
        // Send_Motor_Control sends nothing.
        switch (p.ScanType) {
        case 6:
        case 10: sip.Read_Mode = READ_MOTOR; break;
        case 8:
        case 9:
        case 11: sip.Read_Mode = READ_MOTOR | READ_RETURN; break;
        default: sip.Read_Mode = 0; break;
        }
    }
    return 1;
}

// The correction values are the same for every scan type; only the _scan fields differ, neutral
// for calibration captures and equal to the correction for the image.
BOOL Scanner::Set_Light_Int_Cor(const stScanning_Param& Scanning_Param)
{
    Light_Int_Cor.SIL_R = 0x7ABD;
    Light_Int_Cor.SIL_G = 0x7D18;
    Light_Int_Cor.SIL_B = 0x7C71;
    if (Scanning_Param.ScanType == IMAGE_SCAN) {
        Light_Int_Cor.SIL_R_scan = Light_Int_Cor.SIL_R;
        Light_Int_Cor.SIL_G_scan = Light_Int_Cor.SIL_G;
        Light_Int_Cor.SIL_B_scan = Light_Int_Cor.SIL_B;
    } else {
        Light_Int_Cor.SIL_R_scan = Light_Int_Cor.SIL_G_scan = Light_Int_Cor.SIL_B_scan =
            SIL_NEUTRAL;
    }
    return 1;
}

// Replaces only Config and Config2, after Read_Afe; the other front-end settings stay as that call
// leaves them.
BOOL Scanner::Set_Afe_Color(const stScanning_Param& Scanning_Param)
{
    if (!Read_Afe()) return 0;
    Afe_Setting.Config2 = 0;
    switch (Scanning_Param.bC_Data) {
    case 0x10: Afe_Setting.Config = 0x08; break;  // red
    case 0x20: Afe_Setting.Config = 0x10; break;  // green
    case 0x30: Afe_Setting.Config = 0x18; break;  // blue
    default: Afe_Setting.Config = 0; break;
    }
    return 1;
}

// Bit 7 of the clock type is dropped. With a single channel, bit 3 is set and one of bits 4-6
// names it: clock type 1 with host colour 0x30 gives 0x01 | 0x08 | 0x40 = 0x49.
BOOL Scanner::Send_Ccd_Drive(BYTE CCDClkType, BYTE bC_Data_Host)
{
    BYTE drive = CCDClkType & 0x7F;
    if (Scan_Info.Mono_Discard_0) {
        // One channel only, and which.
        drive |= 0x08;
        if (bC_Data_Host == 0x10)
            drive |= 0x10;
        else if (bC_Data_Host == 0x00 || bC_Data_Host == 0x20)
            drive |= 0x20;
        else if (bC_Data_Host == 0x30)
            drive |= 0x40;
    }
    return SendPayload(CCD_DRIVE_CMD, &drive, 1);
}

BOOL Scanner::Send_Ccd_Timing()
{
    BYTE timing[ccd_block::SIZE] = {};
    Pack_Fields(timing, Ccd_Drive, ccd_block::FIELDS);
    return SendPayload(CCD_CMD, timing, sizeof timing);
}

BOOL Scanner::Send_Shutter(const stScanning_Param& Scanning_Param)
{
    // Tested before the preview case, so that a lamp-off capture made for a preview still gets a
    // zero shutter time.
    if (Scanning_Param.ScanType == 4 || Scanning_Param.ScanType == 9)
        Shutter_Param.dwSHR = 0;  // lamp-off captures
    else if (Scan_Info.Preview)
        Shutter_Param.dwSHR = 100;
    else
        Shutter_Param.dwSHR = Led_Shutter_Time;
    BYTE shutter[shutter_block::SIZE];
    Pack_Fields(shutter, Shutter_Param, shutter_block::FIELDS);
    return SendPayload(CCD_CMD_2, shutter, sizeof shutter);
}

BOOL Scanner::Send_Scan_Image_Param()
{
    // Zeroed first, so bytes that no field covers go out as 0.
    BYTE block[image_block::SIZE] = {};
    Pack_Fields(block, Scan_Image_Param, image_block::FIELDS);
    return SendPayload(GRAPHIC_PROCESS_CMD, block, sizeof block);
}

BOOL Scanner::Send_Image_Offset(const stScanning_Param& Scanning_Param)
{
    // Only the white reference capture and the image scan use offsets; the others send zeros.
    BYTE block[offset_block::SIZE] = {};
    if (Scanning_Param.ScanType == WHITE_CAPTURE || Scanning_Param.ScanType == IMAGE_SCAN)
        Pack_Fields(block, Image_Offset, offset_block::FIELDS);
    return SendPayload(IMAGE_OFFSET_CMD, block, sizeof block);
}

BOOL Scanner::Send_Light_Int_Cor()
{
    BYTE block[light_block::SIZE];
    Pack_Fields(block, Light_Int_Cor, light_block::FIELDS);
    return SendPayload(LIGHT_INT_COR_CMD, block, sizeof block);
}

// Without motor motion there is nothing to send, and that counts as success. The low-speed bit is
// added only to the byte sent, leaving Motor_Control.Config unchanged: 0x02 becomes 0x82 for a
// feeder at 409 steps per second or less.
BOOL Scanner::Send_Motor_Control()
{
    if (!(Scan_Image_Param.Read_Mode & READ_MOTOR)) return 1;
    return SendMotorControl(Motor_Control, Motor_Control.Config | Adf_Low_Speed);
}

// Table must hold at least dot_to_scan_in_CCD entries. It is not freed here; Program_Scan does
// that after success.
BOOL Scanner::Download_Shading_Table(const WORD* Table)
{
    return DownloadTable(TABLE_SHADING, ADDR_SHADING_TABLE, Scan_Info.dot_to_scan_in_CCD, Table);
}

BOOL Scanner::Download_Gamma_Table(BYTE color, const WORD* Table)
{
    // Keeps the index within the three colour addresses; a larger value fails before anything is
    // sent.
    if (color > 2) return 0;
    return DownloadTable(TABLE_GAMMA, Gamma_Table_Address[color], 4096, Table);
}
