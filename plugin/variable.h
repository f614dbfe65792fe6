// The plug-in's global records: host settings, the scanning record, the scan state and
// the records of programming, calibration and the pipeline, held together with the
// plug-in's other global values in plugin_globals (variable.cpp).
// README.md in this folder says what each record serves and where the others live.
#pragma once

#include "platform/diagnostics.h"
#include "platform/types.h"
#include "process_state.h"

// Host settings. The first 42 bytes on the wire are the device's scan parameter block.
struct stESC_CMD {
    DWORD dwR_Main;   // main-scan resolution, dpi
    DWORD dwR_Sub;    // sub-scan resolution, dpi
    DWORD dwS_Main;   // area offset across, pixels at dwR_Main
    DWORD dwS_Sub;    // area offset down, lines at dwR_Sub
    DWORD dwA_Main;   // area width, pixels
    DWORD dwA_Sub;    // area length, lines
    BYTE bC_Data;     // colour code 0x00, 0x10, 0x20, 0x30, 0x12, 0x13
    BYTE bD_Data;     // bits per sample 1, 8, 16
    BYTE bOption;     // 0 flatbed, 1 document feeder
    BYTE bG_Data;     // scan mode byte
    BYTE bLineCounter;  // lines per host block, 0 line mode
    BYTE bZ_Data;     // gamma selection 3 or 4
    BYTE bL_Data;
    BYTE bM_Data;
    BYTE bB_Data;
    BYTE bThreshold;  // one-bit threshold
    BYTE bS_Data;
    BYTE bQ_Data;
    BYTE bK_Data;
    BYTE bN_Data;     // film type
    BYTE bShading;    // shading byte (bit 0 off, bit 2 leftwards start, bit 3 skip inverted)
    BYTE bMainZoom;
    BYTE bSubZoom;
    BYTE bReserved;
};
using pstESC_CMD = stESC_CMD*;

// One device scan (image scan, calibration capture or lamp test).
struct stScanning_Param {
    DWORD dwR_Main;
    DWORD dwR_Sub;
    DWORD dwS_Main;
    DWORD dwS_Sub;
    DWORD dwA_Main;
    DWORD dwA_Sub;
    DWORD dwA_Main_DICE;  // reserved
    DWORD dwS_Main_DICE;  // reserved
    BYTE ScanMode;        // 0 normal, 1 second half of the table row groups
    BYTE bC_Data;
    BYTE DataLen;         // bits per sample scanned
    WORD LineCounter;     // lines per host block, 0 line mode
    BYTE Threshold;
    BOOL Gamma_Support;   // always 0
    BYTE Shading_Mode;    // host shading byte
    BYTE Gamma;           // 3 or 4
    BYTE FilmType;
    BYTE Option;          // 0 flatbed, 1 feeder
    BOOL bADF_Scan;
    DWORD HW_Ave_factor;  // device averaging x 100000
    DWORD SW_Ave_factor;  // software averaging x 100000
    DWORD dwR_ScanMain;   // optical resolution 300, 600, 1200
    DWORD dwA_Sub_ADF;
    DWORD dwS_Sub_ADF;
    BYTE ScanType;        // 1, 2 AFE captures; 4, 5, 6 shading captures; 7 image; 8, 9 lamp test
    BYTE bCCDClk_Mode;    // 1 at 1200, 2 at 600, 3 at 300 dpi
    BYTE bTgSn;           // lines : motor steps = bTgSn : bTgRn
    BYTE bTgRn;
    BYTE bC_Data_Host;
    BYTE DataLen_Host;
    BOOL ESC_G_Scan;
};
using pstScanning_Param = stScanning_Param*;

// The single scan state.
struct stScan_Info {
    // Line geometry, per pipeline stage.
    DWORD pixel_to_scan_in_CCD;
    DWORD pixel_to_use_in_CCD;
    DWORD pixel_to_scan;
    DWORD pixel_to_L2L;
    DWORD pixel_to_use;
    DWORD pixel_to_host;
    DWORD dot_to_scan_in_CCD;
    DWORD dot_to_use_in_CCD;
    DWORD dot_to_scan;
    DWORD dot_to_L2L;
    DWORD dot_to_use;
    DWORD dot_to_host;
    DWORD byte_scan_per_line;
    DWORD byte_L2L_per_line;
    DWORD byte_use_per_line;
    DWORD byte_host_per_line;
    BOOL Mono_Merge;
    BOOL Color_Line;
    BYTE Mono_Discard_0;
    BYTE Mono_Discard_A;
    BYTE Mono_Discard_B;
    BYTE Mono_Extract_Color;
    BYTE bit_scan;
    BYTE bit_use;
    BYTE bit_host;
    BYTE bTBC;
    BYTE bTBSHC;
    WORD wWhiteOffset[3];
    DWORD pixel_start;
    DWORD pixel_end;

    // Block and buffer plan: PB per block, LB the last block.
    DWORD TotalLineToReadFrScn;
    DWORD TotalBlockToReadFrScn;
    DWORD ExtraLine;
    WORD LineToReadFrScnPB;
    WORD LineToReadFrScnLB;
    DWORD ByteToReadFrScnPB;
    DWORD ByteToReadFrScnLB;
    DWORD ByteToSaveFrScnPB;
    DWORD ByteToSaveFrScnLB;
    DWORD LineCanStoreInBuffer;
    DWORD LineLeftInBuffer;
    DWORD TotalLineToSendToHost;
    DWORD TotalBlockToSendToHost;
    WORD LineToSendToHostPB;
    WORD LineToSendToHostLB;
    DWORD ByteToSendToHostPB;
    DWORD ByteToSendToHostLB;

    // Transfer progress.
    BYTE ColorToSendToHost;
    DWORD StepToSkip;
    BOOL first_block_scan;
    BOOL LineHandShake;
    BOOL Sharpening;
    DWORD LineToReadFrBuffer;
    DWORD LineReadFrBuffer;
    LPBYTE SmallDataBuffer;
    LPBYTE ADF_DataBuffer;

    // Motion.
    DWORD StepMoved;
    WORD Acc_Table[2048];  // motor step periods, microseconds
    BOOL Scan_In_Progress;
    DWORD step_before;
    DWORD step_after;
    BOOL Preview;
    BOOL ADF_reinit;
    WORD ADF_Moved_Step;
    BOOL ADF_Carriage_Back;

    // Timing and filters.
    DWORD Acc_Time;    // line time, microseconds
    DWORD AccTMultpl;  // step by which Acc_Time is raised
    BYTE ImageClean2_VL;
    BYTE ImageClean2_Noise;
    BOOL MSA_Correction;
    BYTE ADF_Crgrtn_Count;
    DWORD ALOC_HW_Ave_factor;
};

// Line counters of a feeder page.
struct stTransfer_Info {
    DWORD TotalLineToReadFrScn;
    DWORD TotalLineToSendToApp;
    DWORD CurrentReadLineFrScn;
    DWORD CurrentSendLineToApp;
    DWORD ExtraLine;
    DWORD ExtraLineScan;
    BOOL bDiscardData;
    WORD LineToReadFrScnPB;
    WORD LineToReadFrScnLB;
    DWORD ByteToReadFrScnPB;
    DWORD ByteToReadFrScnLB;
    DWORD TotalBlockToReadFrScn;
    DWORD TotalBlockToSendToApp;
    BYTE ADF_Motor_Rn;
    BYTE ADF_Motor_Sn;
    WORD Include_Step;
    WORD Include_Line;
    BOOL FillData;
    WORD Discard_Step;
    BYTE SendStopCmd;
    DWORD L2L_Row;
};

// Main-scan magnification plan and resampling tables.
struct stZoom_Info {
    DWORD Ch[3];        // magnification x 10000, red, green, blue
    DWORD ZmRatio[3];   // zoom ratio x 10000
    DWORD PadPix[3];    // first raw pixel of each channel
    DWORD RawSize[3];   // raw width of each channel
    DWORD FinalSize;    // host width
    DWORD SkipMain[3];  // start of each channel in host pixels
    std::int32_t* NewPixCtr;       // source position, 15 fractional bits
    std::int32_t* FloorNewPixCtr;  // source position rounded to a pixel
    DWORD* BufferNum;              // byte offset of the left source sample
    DWORD* BufferNumBW;            // one-bit path: bit number of the source pixel
};

struct stOrigin_Info {
    BYTE result;  // 1 when the device holds an origin correction
    WORD X_Offset;
    WORD Y_Offset;
    WORD X_Hole;
    WORD Y_Hole;
};

struct stL2L_Info {
    WORD L1_to_L6;
    WORD L2_to_L6;
    WORD L3_to_L6;
    WORD L4_to_L6;
    WORD L5_to_L6;
    WORD Total_L2L_Line_no;
    WORD L1_Start;
    WORD L2_Start;
    WORD L3_Start;
    WORD L4_Start;
    WORD L5_Start;
    WORD L1_current;
    WORD L2_current;
    WORD L3_current;
    WORD L4_current;
    WORD L5_current;
    LPBYTE pbtemp;
    DWORD Current_Line;
    BOOL bDiscard_Line;
    WORD wDiscard_Line_no;
    // The rows' distance in thirds of a line where it is no whole number of lines (100 and
    // 200 dpi), else 0: the later rows are then interpolated between two raw lines.
    WORD wRow_Thirds;
};

struct stBlack_Level {
    WORD RA;
    WORD RB;
    WORD GA;
    WORD GB;
    WORD BA;
    WORD BB;
};

// Host mirror of the 12-byte front-end register block.
struct stAfe_Setting {
    WORD R_Offset;
    WORD G_Offset;
    WORD B_Offset;
    BYTE Config;
    BYTE Config2;
    BYTE R_Gain;  // gain register 0..63
    BYTE G_Gain;
    BYTE B_Gain;
    BYTE Reserved;
};

// Factory light calibration kept by the device.
struct stLight_Cal {
    BYTE RGain;
    BYTE GGain;
    BYTE BGain;
    WORD Acc_Time;
    BYTE Mode;
    BYTE MinGain;
    BYTE Flag;
    BYTE LED;
    BYTE RLevel;
    BYTE GLevel;
    BYTE BLevel;
    BYTE Level;
};

struct stMotor_Speed {
    DWORD u_step_period;
    BYTE Motor_Drive_mode;  // 0 full step, 1 half step, 2 constant sixteenth steps
    DWORD Speed_in_PPS;
};

struct stMotor_Control {
    DWORD Constant_step;  // total steps: skip plus read
    WORD Stable_step;     // steps before reading starts
    WORD Acc_step;
    WORD Dec_step;
    BYTE Config;          // bits 1-3 micro-step, 0x10 hold, 0x20 backward
    BYTE reserved;
};

struct stScan_Image_Param {
    WORD Pixel_Start;
    WORD Pixel_End;
    DWORD Line_To_Read;
    BYTE Data_Format;       // bits 0-1 depth code, bits 4-7 averaging code
    BYTE Line_no_per_read;  // bTgSn
    BYTE Motor_step;        // bTgRn
    BYTE Shading;
    BYTE Gamma;
    BYTE Color;
    BYTE Lamp;
    BYTE TBSHC;
    BYTE Threshold;
    BYTE Read_Mode;         // 0x80 motor runs, 0x20 carriage returns
    WORD LC;                // lines per device block
};

struct stImage_Offset {
    WORD White_Level_R;
    WORD White_Level_G;
    WORD White_Level_B;
    WORD Black_Level_RA;
    WORD Black_Level_RB;
    WORD Black_Level_GA;
    WORD Black_Level_GB;
    WORD Black_Level_BA;
    WORD Black_Level_BB;
};

struct stLight_Int_Cor {
    WORD SIL_R;
    WORD SIL_G;
    WORD SIL_B;
    WORD SIL_R_scan;
    WORD SIL_G_scan;
    WORD SIL_B_scan;
};

struct stCcd_Drive {
    DWORD Shift_Time;  // line time, microseconds
    DWORD Shutter_R;
    DWORD Shutter_G;
    DWORD Shutter_B;
    BYTE Config;
    BYTE OtherConfig;
    WORD SkipStart;
    WORD SkipEnd;
    WORD DisStart;
    WORD DisEnd;
    WORD ShutStart;
    WORD ShutEnd;
};

struct stShutter_Param {
    DWORD dwSHR;
    DWORD dwSHG;
    DWORD dwSHB;
};

// Last exposure and front-end read-out of the device.
struct stEatt_Info {
    DWORD Sh_Time;
    DWORD R_Time;
    DWORD G_Time;
    DWORD B_Time;
    WORD R_Gain;
    WORD G_Gain;
    WORD B_Gain;
    WORD R_Offset;
    WORD G_Offset;
    WORD B_Offset;
};

// Lines the device still owes the running scan, one count per reader (pipeline/reading.cpp).
struct ScanReadProgress {
    DWORD flatbed_lines_remaining;
    DWORD feeder_lines_remaining;
};

// Every global record and value of the plug-in, in one object: the library at load is its
// value-initialisation, and whatever is added here is part of that without being listed
// anywhere else. The objects int_init creates, their callbacks and the heap stay apart.
struct PluginGlobals {
    stESC_CMD ESC_CMD;
    stESC_CMD ESC_CMD_Saved;
    stScanning_Param Current_Scanning_Param;
    stScan_Info Scan_Info;
    stTransfer_Info Transfer_Info;
    stZoom_Info Zoom_Info;
    stOrigin_Info Origin_Info;
    stL2L_Info L2L_Info;
    stBlack_Level Black_Level;
    stAfe_Setting Afe_Setting;
    stLight_Cal Light_Cal;
    stMotor_Speed Motor_Speed;
    stMotor_Control Motor_Control;
    stScan_Image_Param Scan_Image_Param;
    stImage_Offset Image_Offset;
    stLight_Int_Cor Light_Int_Cor;
    stCcd_Drive Ccd_Drive;
    stShutter_Param Shutter_Param;
    stEatt_Info Eatt_Info;
    ScanReadProgress scan_read;

    DWORD Led_Shutter_Time;  // LED exposure found by the light calibration
    BYTE Adf_Acc_Count;      // feeder ramp lengths
    BYTE Adf_Dec_Count;
    BYTE Adf_Low_Speed;      // 0x80 for a slow feeder scan
    BOOL MSA_minus_main;     // flatbed start counted leftwards (magnification plan, preview)

    // Noise-filter parameters and its row counter.
    BYTE IC_K1;
    BYTE IC_K2;
    BYTE IC_K3;
    BYTE IC_K4;
    DWORD IC_Red_threshold;
    DWORD IC_Green_threshold;
    DWORD IC_Blue_threshold;
    DWORD IC_Row;

    // The interpreter module's session values.
    PreBufferRead* PreBufferReadProc;  // optional host pre-read callback
    emInterpreterErrorCode Interpreter_Error;
    DWORD Area_Line_Count;  // dwA_Sub of the last accepted area setting

    Diagnostic_Record Diagnostics;
};
extern PluginGlobals plugin_globals;

// The globals under the names the plug-in knows them by.
inline constexpr auto& ESC_CMD = plugin_globals.ESC_CMD;
inline constexpr auto& ESC_CMD_Saved = plugin_globals.ESC_CMD_Saved;
inline constexpr auto& Current_Scanning_Param = plugin_globals.Current_Scanning_Param;
inline constexpr auto& Scan_Info = plugin_globals.Scan_Info;
inline constexpr auto& Transfer_Info = plugin_globals.Transfer_Info;
inline constexpr auto& Zoom_Info = plugin_globals.Zoom_Info;
inline constexpr auto& Origin_Info = plugin_globals.Origin_Info;
inline constexpr auto& L2L_Info = plugin_globals.L2L_Info;
inline constexpr auto& Black_Level = plugin_globals.Black_Level;
inline constexpr auto& Afe_Setting = plugin_globals.Afe_Setting;
inline constexpr auto& Light_Cal = plugin_globals.Light_Cal;
inline constexpr auto& Motor_Speed = plugin_globals.Motor_Speed;
inline constexpr auto& Motor_Control = plugin_globals.Motor_Control;
inline constexpr auto& Scan_Image_Param = plugin_globals.Scan_Image_Param;
inline constexpr auto& Image_Offset = plugin_globals.Image_Offset;
inline constexpr auto& Light_Int_Cor = plugin_globals.Light_Int_Cor;
inline constexpr auto& Ccd_Drive = plugin_globals.Ccd_Drive;
inline constexpr auto& Shutter_Param = plugin_globals.Shutter_Param;
inline constexpr auto& Eatt_Info = plugin_globals.Eatt_Info;
inline constexpr auto& Led_Shutter_Time = plugin_globals.Led_Shutter_Time;
inline constexpr auto& Adf_Acc_Count = plugin_globals.Adf_Acc_Count;
inline constexpr auto& Adf_Dec_Count = plugin_globals.Adf_Dec_Count;
inline constexpr auto& Adf_Low_Speed = plugin_globals.Adf_Low_Speed;
inline constexpr auto& MSA_minus_main = plugin_globals.MSA_minus_main;
inline constexpr auto& IC_K1 = plugin_globals.IC_K1;
inline constexpr auto& IC_K2 = plugin_globals.IC_K2;
inline constexpr auto& IC_K3 = plugin_globals.IC_K3;
inline constexpr auto& IC_K4 = plugin_globals.IC_K4;
inline constexpr auto& IC_Red_threshold = plugin_globals.IC_Red_threshold;
inline constexpr auto& IC_Green_threshold = plugin_globals.IC_Green_threshold;
inline constexpr auto& IC_Blue_threshold = plugin_globals.IC_Blue_threshold;
inline constexpr auto& IC_Row = plugin_globals.IC_Row;
inline constexpr auto& PreBufferReadProc = plugin_globals.PreBufferReadProc;
inline constexpr auto& Interpreter_Error = plugin_globals.Interpreter_Error;
inline constexpr auto& Area_Line_Count = plugin_globals.Area_Line_Count;
inline constexpr auto& Diagnostics = plugin_globals.Diagnostics;
