// The scanner's tuning: which optical resolution and averaging serve each host resolution,
// line times and motor ratios per sub-scan resolution, where image, shielded and feeder
// pixels lie on the sensor, and the noise-filter thresholds. Read-only; indexed by the
// row group of the scanning record (colour, depth, scan mode).
#pragma once

#include "platform/types.h"

// Host main resolution -> how the CCD is clocked and averaged.
struct stMain_Res {
    DWORD dwR_Main;      // host main resolution served, dpi
    DWORD dwR_ScanMain;  // optical resolution, dpi: 300, 600 or 1200
    BYTE bLineMode;      // 1 in every row; not read
    DWORD dwHW_Ave;      // device averaging, 1/100000 (50000: two CCD pixels make one)
    DWORD dwSW_Ave;      // software averaging, 1/100000
};

// Host sub-scan resolution -> line time per clock mode and lines : motor steps.
struct stSub_Res {
    DWORD dwR_Sub;        // host sub-scan resolution served, dpi
    DWORD dwAccTime_CH4;  // equal to CH3; not read
    DWORD dwAccTime_CH3;  // line time at 300 dpi optical, microseconds
    DWORD dwAccTime_CH2;  // line time at 600 dpi optical, microseconds
    DWORD dwAccTime_CH1;  // line time at 1200 dpi optical, microseconds
    DWORD dwAccTime_CF0;  // equal to CH1; not read
    BYTE wSn;             // dwR_Sub : mechanical resolution, numerator
    BYTE wRn;             // denominator: motor steps per wSn lines
    DWORD AccTimeMultpl;  // step for raising a too short line time, microseconds
};

// Sensor layout of one CCD clock mode, in CCD pixels at that mode's resolution.
struct stPixel_Layout {
    BYTE wPixDivNum;  // not read
    WORD wStart;      // first light-shielded pixel
    WORD wShield;     // number of light-shielded pixels
    WORD wOrigin;     // first image pixel of the flatbed
    WORD wValid;      // flatbed image width
    WORD wAdfOrgn;    // not read
    WORD wAdfValid;   // feeder image width
    WORD wTotalPix;   // not read
};

constexpr DWORD MAIN_RES_MAX = 1200;  // flatbed main walk ends at this row
constexpr DWORD SUB_RES_MAX = 2400;   // flatbed sub walk ends at this row
constexpr DWORD ADF_RES_MAX = 600;    // every feeder walk ends at this row
constexpr DWORD FLATBED_STEPS_PER_INCH = 800;
constexpr DWORD ADF_STEPS_PER_INCH = 300;

extern const stMain_Res Main_Res_Table[10][6];
extern const stMain_Res Adf_Main_Res_Table[10][5];
extern const stSub_Res Sub_Res_Table[10][10];
// Feeder sub-scan rows by group: one table of this type per page length class.
using stAdf_Sub_Res_Table = stSub_Res[10][4];
extern const stAdf_Sub_Res_Table Adf_Sub_Res_Table;       // feeder pages up to 11.7 inches
extern const stAdf_Sub_Res_Table Adf_Long_Sub_Res_Table;  // feeder pages above 11.7 inches
extern const stPixel_Layout Ccd_Pixel_Layout[8];       // indexed by CCD clock mode
extern const DWORD Noise_Threshold_Table[6][3];        // red, green, blue by clock mode AND 3
