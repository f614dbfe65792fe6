// From the host's resolutions, area, colour and depth to what the device scans: optical
// resolution and averaging, line time, and the pixel, sample and byte counts of every
// pipeline stage.
#include <algorithm>
#include <cstdint>
#include <numeric>

#include "device/commands.h"
#include "device/records.h"
#include "platform/endian.h"
#include "scanner.h"
#include "setup/tables.h"

namespace {

constexpr DWORD UNIT_AVE = 100000;  // averaging factors are in 1/100000
constexpr DWORD UNIT_MSA = 10000;   // magnification factors are in 1/10000
constexpr DWORD MSA_MAX = 10274;
constexpr DWORD MSA_MIN = 9700;

constexpr BYTE COLOR_LINE_CODE = 0x12;   // colour in three planes per line
constexpr BYTE COLOR_PIXEL_CODE = 0x13;  // colour pixel-interleaved

bool is_colour_code(BYTE c) { return c == COLOR_LINE_CODE || c == COLOR_PIXEL_CODE; }
bool is_mono_code(BYTE c) { return c == 0x00 || c == 0x10 || c == 0x20 || c == 0x30; }

// Rows of a group are walked in order: the first row serving the resolution wins, and the
// group's maximum row (other than the first) ends the walk, so unlisted resolutions get it.
template <typename Row, std::size_t N>
const Row& walk_row_group(const Row (&group)[N], DWORD Row::*field, DWORD resolution, DWORD maximum)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (group[i].*field == resolution) return group[i];
        if (i > 0 && group[i].*field == maximum) return group[i];
    }
    return group[N - 1];
}

BYTE row_group(const stScanning_Param& p)
{
    if (p.DataLen == 1) return p.ScanMode == 1 ? 9 : 4;
    BYTE g = p.DataLen == 8 ? 1 : 0;
    if (!is_colour_code(p.bC_Data)) g += 2;
    if (p.ScanMode == 1) g += 5;
    return g;
}

// x / 10000 with halves rounded up; x is a product of a 32-bit count and a factor.
DWORD div_msa_rounded(std::uint64_t x)
{
    const std::uint64_t q = (2 * x) / UNIT_MSA;
    return static_cast<DWORD>((q & 1) ? (q + 1) / 2 : q / 2);
}

DWORD round_up(DWORD value, DWORD unit) { return (value + unit - 1) / unit * unit; }

// Host pixels as CCD pixels, to the nearest one. The device starts its averaging at a whole
// CCD pixel, so an area edge lands within half a CCD pixel of its place: a quarter of a host
// pixel where four CCD pixels make three.
DWORD ccd_pixels_nearest(DWORD host_pixels, const stScanning_Param& p)
{
    const std::uint64_t ccd_scaled = std::uint64_t{host_pixels} * UNIT_AVE * UNIT_AVE;
    const std::uint64_t per_ccd = std::uint64_t{p.SW_Ave_factor} * p.HW_Ave_factor;
    return static_cast<DWORD>((2 * ccd_scaled + per_ccd) / (2 * per_ccd));
}

// Spreads each channel's magnification around the middle of the 8.5-inch line. Leaves
// MSA_Correction 0 when no channel needs it.
void magnification_plan(stScanning_Param& p)
{
    const BOOL preview = Scan_Info.Preview;
    const bool low_res = p.dwR_Main == 150;
    Zoom_Info.FinalSize = p.dwA_Main;
    for (int i = 0; i < 3; ++i)
        Zoom_Info.RawSize[i] = div_msa_rounded(std::uint64_t{p.dwA_Main} * Zoom_Info.Ch[i]);
    if (Zoom_Info.RawSize[0] == Zoom_Info.FinalSize &&
        Zoom_Info.RawSize[1] == Zoom_Info.FinalSize &&
        Zoom_Info.RawSize[2] == Zoom_Info.FinalSize) {
        Scan_Info.MSA_Correction = 0;
        return;
    }

    const DWORD mid = p.dwR_Main * 850 / 200;
    DWORD skip_min = 0;
    MSA_minus_main = 0;
    for (int i = 0; i < 3; ++i) {
        Zoom_Info.ZmRatio[i] =
            static_cast<DWORD>(std::uint64_t{p.dwA_Main} * UNIT_MSA / Zoom_Info.RawSize[i]);
        const bool right_of_mid = p.dwS_Main > mid;
        DWORD d = right_of_mid ? p.dwS_Main - mid : mid - p.dwS_Main;
        d = div_msa_rounded(std::uint64_t{d} * Zoom_Info.Ch[i]);
        if (right_of_mid) {
            Zoom_Info.SkipMain[i] = mid + d;
        } else if (d <= mid) {
            Zoom_Info.SkipMain[i] = mid - d;
        } else {
            Zoom_Info.SkipMain[i] = d - mid;
            MSA_minus_main = 1;
            skip_min = std::max(skip_min, Zoom_Info.SkipMain[i]);
        }
    }

    DWORD raw_max = 0;
    DWORD ratio_min = Zoom_Info.ZmRatio[0];
    DWORD skip_smallest = Zoom_Info.SkipMain[0];
    for (int i = 0; i < 3; ++i) {
        raw_max = std::max(raw_max, Zoom_Info.RawSize[i]);
        ratio_min = std::min(ratio_min, Zoom_Info.ZmRatio[i]);
        skip_smallest = std::min(skip_smallest, Zoom_Info.SkipMain[i]);
    }
    if (!MSA_minus_main) skip_min = skip_smallest;

    const DWORD v = skip_min;
    for (int i = 0; i < 3; ++i) {
        const DWORD s = Zoom_Info.SkipMain[i];
        if (ratio_min > 9999 && v == 0)
            Zoom_Info.PadPix[i] = preview ? s + (low_res ? 24 : 48) : s + 1;
        else if (ratio_min > 9999)
            Zoom_Info.PadPix[i] = preview ? s + (low_res ? 25 : 49) : s - v + 1;
        else
            Zoom_Info.PadPix[i] = preview ? s - 2 * v + (low_res ? 24 : 48) : s - v;
    }
    if (ratio_min > 9999 && v == 0) {
        p.dwS_Main = 1;
        MSA_minus_main = 1;
    } else if (ratio_min > 9999) {
        p.dwS_Main = v - 1;
    } else {
        p.dwS_Main = v;
        p.dwA_Main = raw_max;
    }

    if (preview) {
        p.dwS_Main = low_res ? 24 : 48;
        p.dwA_Main = low_res ? 1314 : 2656;
        MSA_minus_main = 1;
    }
}

}  // namespace

BOOL Scanner::Set_Resolution_Param(pstScanning_Param Scanning_Param)
{
    stScanning_Param& p = *Scanning_Param;

    // Length class of a feeder page: up to 5.83, up to 11.7, or above 11.7 inches.
    const double length = static_cast<double>(p.dwS_Sub + p.dwA_Sub);
    const double res = static_cast<double>(p.dwR_Sub);
    const int image_size = length > res * 11.7 ? 2 : length > res * 5.83 ? 1 : 0;

    for (DWORD& ch : Zoom_Info.Ch) ch = UNIT_MSA;
    Scan_Info.MSA_Correction = 0;
    if (p.ScanType != 8 && p.ScanType != 9 && p.ScanType != 10 && !Read_Magnification()) return 0;

    const BYTE g = row_group(p);
    const stMain_Res& main =
        p.bADF_Scan
            ? walk_row_group(Adf_Main_Res_Table[g], &stMain_Res::dwR_Main, p.dwR_Main, ADF_RES_MAX)
            : walk_row_group(Main_Res_Table[g], &stMain_Res::dwR_Main, p.dwR_Main, MAIN_RES_MAX);
    p.dwR_ScanMain = main.dwR_ScanMain;
    p.HW_Ave_factor = main.dwHW_Ave;
    p.SW_Ave_factor = main.dwSW_Ave;

    const stAdf_Sub_Res_Table& feeder_rows =
        image_size == 2 ? Adf_Long_Sub_Res_Table : Adf_Sub_Res_Table;
    const stSub_Res* sub =
        p.bADF_Scan
            ? &walk_row_group(feeder_rows[g], &stSub_Res::dwR_Sub, p.dwR_Sub, ADF_RES_MAX)
            : &walk_row_group(Sub_Res_Table[g], &stSub_Res::dwR_Sub, p.dwR_Sub, SUB_RES_MAX);
    p.bTgSn = sub->wSn;
    p.bTgRn = sub->wRn;
    Scan_Info.AccTMultpl = sub->AccTimeMultpl;

    switch (p.dwR_ScanMain) {
    case 1200:
        p.bCCDClk_Mode = 1;
        Scan_Info.Acc_Time = sub->dwAccTime_CH1;
        break;
    case 600:
        p.bCCDClk_Mode = 2;
        Scan_Info.Acc_Time = sub->dwAccTime_CH2;
        break;
    case 300:
        p.bCCDClk_Mode = 3;
        // A short feeder page at 300 dpi runs at half speed.
        Scan_Info.Acc_Time =
            (p.bADF_Scan && image_size == 0) ? 2 * sub->dwAccTime_CH3 : sub->dwAccTime_CH3;
        break;
    default: break;
    }

    // A resolution the tables do not list gets a row made for another ratio. It takes the
    // motor's own ratio, and a line time that is a whole multiple of 16 x bTgRn: the
    // motor's period per sixteenth step is then a whole number of microseconds, and the
    // lines lie exactly 1 / dwR_Sub inch apart. Listed resolutions keep their rows' values.
    if (sub->dwR_Sub != p.dwR_Sub && Set_Motor_Ratio(&p)) {
        Scan_Info.AccTMultpl = 16u * p.bTgRn;
        Scan_Info.Acc_Time = round_up(Scan_Info.Acc_Time, Scan_Info.AccTMultpl);
    }
    return 1;
}

BOOL Scanner::Read_Magnification()
{
    BYTE reply[12];
    if (!DeviceCommand(READ_MSA_CMD, 0) || !ReadScanner(reply, sizeof reply)) return 0;
    for (int i = 0; i < 3; ++i) Zoom_Info.Ch[i] = get_le32(reply + 4 * i);

    DWORD* ch = Zoom_Info.Ch;
    if ((ch[0] == UNIT_MSA && ch[1] == UNIT_MSA && ch[2] == UNIT_MSA) || !ch[0] || !ch[1] ||
        !ch[2]) {
        ch[0] = ch[1] = ch[2] = UNIT_MSA;
        return 1;
    }
    Scan_Info.MSA_Correction = 1;
    for (int i = 0; i < 3; ++i) {
        if (ch[i] > MSA_MAX)
            ch[i] = MSA_MAX;
        else if (ch[i] < MSA_MIN)
            ch[i] = MSA_MIN;
    }
    // Every channel follows green.
    ch[0] = ch[2] = ch[1];
    return 1;
}

BOOL Scanner::Get_Origin(BYTE Option)
{
    const BYTE feeder = Option == 1 ? 1 : 0;
    if (!DeviceCommand(GET_ORIGIN_CMD, 1) || !WriteScanner(&feeder, 1)) return 0;
    if (feeder) return 1;
    BYTE reply[origin_reply::SIZE];
    if (!ReadScanner(reply, sizeof reply)) return 0;
    Unpack_Fields(reply, Origin_Info, origin_reply::FIELDS);
    return 1;
}

BOOL Scanner::Set_Scan_Geometry(pstScanning_Param Scanning_Param)
{
    stScanning_Param& p = *Scanning_Param;
    stScan_Info& s = Scan_Info;

    s.LineHandShake = p.LineCounter == 0;
    s.Mono_Merge = s.Color_Line = 0;
    s.Mono_Discard_0 = s.Mono_Discard_A = s.Mono_Discard_B = 0;
    s.ImageClean2_Noise = s.ImageClean2_VL = 0;
    s.Sharpening = 0;
    s.Mono_Extract_Color = p.bC_Data_Host;

    // Sample plan. A combination that no plan serves (a one-bit colour scan, an unknown
    // colour code or depth) is refused: its depths would be those of the previous scan.
    const BYTE c = p.bC_Data_Host;
    const bool high_res = p.dwR_Main > 300;
    bool noise = false;
    if (p.DataLen == 8 || p.DataLen == 16) {
        if (c == COLOR_LINE_CODE)
            s.Color_Line = 1;
        else if (c == COLOR_PIXEL_CODE)
            noise = high_res;
        else if (!is_mono_code(c))
            return 0;
        else if (p.ScanMode != 0)
            s.Mono_Discard_0 = 1;
        else if (c == 0x00)
            s.Mono_Merge = 1, noise = high_res;
        else
            s.Mono_Discard_B = 1, noise = high_res;
        s.bit_scan = s.bit_use = p.DataLen;
    } else if (p.DataLen == 1) {
        if (p.ScanMode != 0) {
            s.Mono_Discard_0 = 1;
            s.bit_scan = s.bit_use = 1;
        } else if (is_mono_code(c)) {
            // The one-bit image is made in software from an 8-bit scan.
            if (c == 0x00)
                s.Mono_Merge = 1;
            else
                s.Mono_Discard_B = 1;
            noise = high_res;
            s.bit_scan = s.bit_use = 8;
            p.DataLen = 8;
        } else {
            return 0;
        }
    } else {
        return 0;
    }
    if (noise) {
        s.ImageClean2_Noise = 1;
        if (!p.bADF_Scan) s.ImageClean2_VL = 1;
    }
    s.bit_host = p.DataLen_Host;

    // Widths before the stages.
    s.pixel_to_host = p.dwA_Main;
    if (s.MSA_Correction) magnification_plan(p);
    if (!s.MSA_Correction) {
        MSA_minus_main = 0;
        if (s.Preview) p.dwA_Main = p.dwR_Main == 150 ? 1314 : 2656;
    }

    s.pixel_to_use = p.dwA_Main;
    if (p.SW_Ave_factor == UNIT_AVE)
        s.pixel_to_L2L = s.pixel_to_use;
    else if (p.SW_Ave_factor == 50000)
        s.pixel_to_L2L = s.pixel_to_use * UNIT_AVE / 50000;
    else
        return 0;

    if (p.HW_Ave_factor == 37500 || p.HW_Ave_factor == 75000)
        s.pixel_to_scan = round_up(s.pixel_to_L2L, 384);
    else if (s.Mono_Discard_0 || s.Mono_Discard_A)
        s.pixel_to_scan = round_up(s.pixel_to_L2L, 128);
    else if (p.DataLen == 8 || p.DataLen == 16)
        s.pixel_to_scan = round_up(s.pixel_to_L2L, 16);
    else
        s.pixel_to_scan = s.pixel_to_L2L;

    s.pixel_to_scan_in_CCD = s.pixel_to_scan * UNIT_AVE / p.HW_Ave_factor;
    const DWORD q = (s.pixel_to_use * UNIT_AVE / p.SW_Ave_factor) * UNIT_AVE;
    s.pixel_to_use_in_CCD = q / p.HW_Ave_factor + (q % p.HW_Ave_factor ? 4 : 0);
    if (s.pixel_to_use_in_CCD > s.pixel_to_scan_in_CCD)
        s.pixel_to_use_in_CCD = s.pixel_to_scan_in_CCD;

    if (s.Mono_Merge || s.Mono_Discard_B) {
        s.dot_to_scan_in_CCD = 3 * s.pixel_to_scan_in_CCD;
        s.dot_to_use_in_CCD = 3 * s.pixel_to_use_in_CCD;
        s.dot_to_scan = 3 * s.pixel_to_scan;
        s.dot_to_L2L = 3 * s.pixel_to_L2L;
        s.dot_to_use = 3 * s.pixel_to_use;
        s.dot_to_host = s.pixel_to_host;
    } else {
        const DWORD k = s.Mono_Discard_0 ? 1 : 3;
        s.dot_to_scan_in_CCD = k * s.pixel_to_scan_in_CCD;
        s.dot_to_use_in_CCD = k * s.pixel_to_use_in_CCD;
        s.dot_to_scan = k * s.pixel_to_scan;
        s.dot_to_L2L = k * s.pixel_to_L2L;
        s.dot_to_use = k * s.pixel_to_use;
        s.dot_to_host = k * s.pixel_to_host;
    }

    s.byte_scan_per_line = s.bit_scan * s.dot_to_scan / 8;
    // A one-bit line keeps its last part of a byte: the magnification correction reads the
    // pixels in it.
    s.byte_L2L_per_line = (s.bit_scan * s.dot_to_L2L + 7) / 8;
    s.byte_use_per_line = s.bit_use * s.dot_to_use / 8;
    s.byte_host_per_line = s.bit_host * s.dot_to_host / 8;

    // First CCD pixel: the sensor origin, corrected by the device's origin offset.
    const stPixel_Layout& layout = Ccd_Pixel_Layout[p.bCCDClk_Mode & 7];
    DWORD origin = layout.wOrigin;
    if (Origin_Info.result == 1) {
        const auto offset = static_cast<std::int16_t>(Origin_Info.X_Offset);
        DWORD magnitude = offset < 0 ? static_cast<DWORD>(-offset) : static_cast<DWORD>(offset);
        if (p.dwR_ScanMain == 300)
            magnitude /= 4;
        else if (p.dwR_ScanMain == 600)
            magnitude /= 2;
        if (offset > 0)
            origin += magnitude;
        else
            origin = origin > magnitude ? origin - magnitude : 0;
    }
    // Feeder lines come mirrored: the area's right edge is the first CCD pixel, counted back
    // from the end of the feeder width.
    const DWORD skip_in_CCD = ccd_pixels_nearest(p.dwS_Main, p);
    if (p.bADF_Scan) {
        const DWORD right_edge = ccd_pixels_nearest(p.dwS_Main + s.pixel_to_use, p);
        origin += layout.wAdfValid;
        s.pixel_start = origin > right_edge ? origin - right_edge : 0;
    } else if ((p.Shading_Mode & 0x04) || MSA_minus_main)
        s.pixel_start = origin > skip_in_CCD ? origin - skip_in_CCD : 0;
    else
        s.pixel_start = origin + skip_in_CCD;
    s.pixel_end = s.pixel_start + s.pixel_to_scan_in_CCD;

    // The line time must leave room to clock the pixels out.
    const DWORD bound = s.Mono_Discard_0 ? (s.pixel_end + 6) / 6 : s.pixel_end / 2;
    if (s.Acc_Time - 23 < bound) {
        while (s.Acc_Time - 23 <= bound) s.Acc_Time += s.AccTMultpl;
    }

    IC_K1 = 4;
    IC_K2 = 3;
    IC_K3 = 7;
    IC_K4 = 10;
    IC_Red_threshold = IC_Green_threshold = IC_Blue_threshold = 0;
    if (s.bit_scan == 1) return 1;
    const DWORD* thresholds = Noise_Threshold_Table[p.bCCDClk_Mode & 3];
    IC_Red_threshold = thresholds[0];
    IC_Green_threshold = thresholds[1];
    IC_Blue_threshold = thresholds[2];
    if (!IC_Red_threshold && !IC_Green_threshold && !IC_Blue_threshold) s.ImageClean2_VL = 0;
    return 1;
}

BOOL Scanner::Set_Motor_Ratio(pstScanning_Param Scanning_Param)
{
    stScanning_Param& p = *Scanning_Param;
    const DWORD m = p.bADF_Scan ? ADF_STEPS_PER_INCH : FLATBED_STEPS_PER_INCH;
    // A zero resolution or a ratio whose terms do not fit a byte would leave a zero or a
    // wrong term to divide by; the table's ratio stays instead.
    if (p.dwR_Sub == 0) return 0;
    const DWORD g = std::gcd(p.dwR_Sub, m);
    const DWORD sn = p.dwR_Sub / g;
    const DWORD rn = m / g;
    if (sn > 255 || rn > 255) return 0;
    p.bTgSn = static_cast<BYTE>(sn);
    p.bTgRn = static_cast<BYTE>(rn);
    return 1;
}

BOOL Scanner::Is_Single_Channel() { return Scan_Info.Mono_Discard_0 != 0; }

void Scanner::Save_Scan_Settings(const stESC_CMD& Settings)
{
    ESC_CMD_Saved.dwR_Main = Settings.dwR_Main;
    ESC_CMD_Saved.dwR_Sub = Settings.dwR_Sub;
    ESC_CMD_Saved.dwS_Main = Settings.dwS_Main;
    ESC_CMD_Saved.dwS_Sub = Settings.dwS_Sub;
    ESC_CMD_Saved.dwA_Main = Settings.dwA_Main;
    ESC_CMD_Saved.dwA_Sub = Settings.dwA_Sub;
    ESC_CMD_Saved.bC_Data = Settings.bC_Data;
    ESC_CMD_Saved.bD_Data = Settings.bD_Data;
    ESC_CMD_Saved.bG_Data = Settings.bG_Data;
    ESC_CMD_Saved.bLineCounter = Settings.bLineCounter;
    ESC_CMD_Saved.bOption = Settings.bOption;
    ESC_CMD_Saved.bShading = Settings.bShading;
    ESC_CMD_Saved.bThreshold = Settings.bThreshold;
    ESC_CMD_Saved.bZ_Data = Settings.bZ_Data;
}
