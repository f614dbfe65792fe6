// Front-end and light calibration: the exposure from the factory light record, then the
// gains and offsets, each adjusted over captures until its level reaches the target.
#include <cmath>

#include "calibration/afe.h"
#include "calibration/afe_tables.h"
#include "calibration/capture.h"
#include "calibration/line_statistics.h"
#include "device/commands.h"
#include "device/records.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

namespace {
constexpr DWORD Cal_Lines = 4;
constexpr DWORD Gain_Ave_factor = 12500;  // the device averages 8 adjacent pixels
constexpr DWORD Gain_Ave_Pixels = 8;

enum Gain_Code : BYTE { Gain_In_Window = 1, Gain_Too_Bright = 3, Gain_Too_Dark = 4, Gain_Changed = 5 };

BYTE* gain_field(int channel)
{
    return channel == 0 ? &Afe_Setting.R_Gain : channel == 1 ? &Afe_Setting.G_Gain : &Afe_Setting.B_Gain;
}

WORD* offset_field(int channel)
{
    return channel == 0 ? &Afe_Setting.R_Offset
                        : channel == 1 ? &Afe_Setting.G_Offset : &Afe_Setting.B_Offset;
}

// One more capture of a loop: the registers as they now stand, the image block again, the
// lines. A failure releases the capture and the loop's line.
[[nodiscard]] BOOL recapture(Scanner& scanner, LPBYTE line, DWORD bytes, BOOL first_time)
{
    if (!scanner.WaitReady() || !scanner.Write_Afe(0) || !scanner.Send_Scan_Image_Param() ||
        !scanner.Read_Cal_Lines(&scanner.DataBuffer, bytes, first_time)) {
        Release_Cal_Capture(scanner, line);
        return 0;
    }
    Scan_Info.Scan_In_Progress = 0;
    return 1;
}

// Float to the exposure register without the undefined conversion of an out-of-range value.
DWORD exposure_value(float value)
{
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967295.0f) return 0xFFFFFFFF;
    return static_cast<DWORD>(value);
}
}  // namespace

BOOL Scanner::Run_Calibration(const stScanning_Param& Scanning_Param)
{
    if (!Reset_Afe()) return 0;
    if (!Led_Calibration(Scanning_Param)) return 0;
    return Offset_Calibration(Scanning_Param);
}

BOOL Scanner::Reset_Afe()
{
    Afe_Setting.R_Offset = Afe_Setting.G_Offset = Afe_Setting.B_Offset = AFE_RESET_OFFSET;
    Afe_Setting.R_Gain = Afe_Setting.G_Gain = Afe_Setting.B_Gain = 0;
    ADC_gain[0] = ADC_gain[1] = ADC_gain[2] = 0;
    return Write_Afe(0);
}

WORD Gain_Factor(WORD Reg_Value)
{
    // Registers are 6 bits; a larger value from the device reads as the top register.
    return Afe_Gain_Table[Reg_Value > Max_Gain_Register ? Max_Gain_Register : Reg_Value];
}

BYTE Gain_Step(LPBYTE pbGain, DWORD dwLevel, DWORD dwTargetLevel, DWORD dwLowLevel,
               DWORD dwHighLevel)
{
    if (dwLevel >= dwLowLevel && dwLevel <= dwHighLevel) return Gain_In_Window;
    if (dwLevel > dwHighLevel) {
        if (*pbGain == 0) return Gain_Too_Bright;
    } else if (*pbGain >= Max_Gain_Register) {
        return Gain_Too_Dark;
    }
    Compute_Gain_Register(pbGain, dwLevel, dwTargetLevel);
    return Gain_Changed;
}

void Compute_Gain_Register(LPBYTE Reg_Value, DWORD dwNowLevel, DWORD dwTargetLevel)
{
    const BYTE pre = *Reg_Value > Max_Gain_Register ? Max_Gain_Register : *Reg_Value;
    if (dwNowLevel == 0) dwNowLevel = 1;
    BYTE next;
    if (dwNowLevel > 253 && pre == Max_Gain_Register) {
        // Clipped at the top register: the level says nothing, restart from the middle.
        next = 32;
    } else {
        const double wanted = Afe_Gain_Table[pre] * (static_cast<double>(dwTargetLevel) / dwNowLevel);
        const DWORD gain = static_cast<DWORD>(wanted > 4294967295.0 ? 4294967295.0 : wanted);
        next = Max_Gain_Register;
        for (BYTE n = 0; n <= Max_Gain_Register; ++n) {
            if (Afe_Gain_Table[n] >= gain) {
                next = n;
                break;
            }
        }
    }
    // A step down always moves; register 0 has nowhere to go.
    if (dwTargetLevel < dwNowLevel && next == pre && pre > 0) next = pre - 1;
    *Reg_Value = next;
}

BOOL Scanner::Adjust_Offset_Bit(BYTE Color, DWORD aboc_value, WORD param, BOOL prevret)
{
    if (aboc_value > Offset_High_Level) {
        ADC_offset[Color] &= static_cast<WORD>(~param);
        return 0;
    }
    if (!prevret) ADC_offset[Color] |= param;
    return aboc_value >= Offset_Low_Level;
}

BOOL Scanner::Read_Light_Cal()
{
    BYTE record[light_cal_reply::SIZE];
    if (!DeviceCommand(GET_ODT_STATUS_CMD, 0) || !ReadScanner(record, sizeof record)) return 0;
    Unpack_Fields(record, Light_Cal, light_cal_reply::FIELDS);
    if (Light_Cal.RGain < Light_Cal.GGain) {
        Light_Cal.MinGain = Light_Cal.RGain;
        Light_Cal.Level = Light_Cal.RLevel;
    } else {
        Light_Cal.MinGain = Light_Cal.GGain;
        Light_Cal.Level = Light_Cal.GLevel;
    }
    if (Light_Cal.BGain <= Light_Cal.MinGain) {
        Light_Cal.MinGain = Light_Cal.BGain;
        Light_Cal.Level = Light_Cal.BLevel;
    }
    return 1;
}

BOOL Scanner::Led_Calibration(const stScanning_Param& Scanning_Param)
{
    if (!Read_Light_Cal()) return 0;
    double divisor;
    switch (Scanning_Param.bCCDClk_Mode) {
    case 1: case 5: divisor = 1; break;
    case 2: case 6: divisor = 2; break;
    case 3: case 7: divisor = 4; break;
    default: return 0;  // the scan setup never clocks the CCD in modes 0 and 4
    }

    // The factory exposure, rescaled to this line time and CCD mode so that the white
    // reaches the gain loop's target at gain factor 1.164. A zero line time or level would
    // divide by zero; like the other levels of these loops, 0 counts as 1.
    const DWORD acc_time = Scan_Info.Acc_Time ? Scan_Info.Acc_Time : 1;
    const DWORD level = Light_Cal.Level ? Light_Cal.Level : 1;
    const double cal_led = Light_Cal.LED;
    const double cal_mode = Light_Cal.Mode / divisor;
    const double cal_gain = static_cast<double>(Gain_Factor(Light_Cal.MinGain)) / Target_Gain_Constant;
    const double cal_acc = static_cast<double>(Light_Cal.Acc_Time) / acc_time;
    const double cal_level = static_cast<double>(Gain_Target_Level) / level;
    const float base = static_cast<float>(cal_led * cal_mode * cal_gain * cal_acc * cal_level);

    const int channel = Cal_Channel(Scanning_Param.bC_Data);
    for (int pass = 0; pass < LED_Cali_CountMax; ++pass) {
        const float reduce = static_cast<float>(std::pow(Reduce_Constant, pass));
        Led_Shutter_Time = exposure_value(base * reduce);
        if (!Gain_Calibration(Scanning_Param)) return 0;
        BYTE least;
        if (Is_Single_Channel()) {
            least = *gain_field(channel);
        } else {
            least = Afe_Setting.R_Gain;
            if (Afe_Setting.G_Gain < least) least = Afe_Setting.G_Gain;
            if (Afe_Setting.B_Gain < least) least = Afe_Setting.B_Gain;
        }
        // Gain left to adjust with: the light is not too strong.
        if (Gain_Factor(least) > Min_Gain_Constant) return 1;
    }
    return 1;
}

BOOL Scanner::Gain_Calibration(const stScanning_Param& Scanning_Param)
{
    const stPixel_Layout& layout = Ccd_Pixel_Layout[Scanning_Param.bCCDClk_Mode];
    const DWORD width = layout.wValid & 0xFF80;
    stScanning_Param capture = Cal_Capture(Scanning_Param, 2, 800, layout.wOrigin, 0, width, Cal_Lines, 8);
    capture.bTgSn = 1;
    capture.bTgRn = 1;
    Scan_Info.ALOC_HW_Ave_factor = Gain_Ave_factor;
    const BOOL programmed = Program_Scan(capture);
    if (!programmed) return 0;

    const bool single = Is_Single_Channel();
    const int channel = Cal_Channel(Scanning_Param.bC_Data);
    const DWORD pixels = width / Gain_Ave_Pixels;
    const DWORD line_bytes = single ? pixels : 3 * pixels;
    const auto line = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, line_bytes));
    if (!line) {
        Interpreter_Error = iecNotAllocateMemory;
        return 0;
    }

    ADC_gain[0] = ADC_gain[1] = ADC_gain[2] = 0;
    Afe_Setting.R_Gain = Afe_Setting.G_Gain = Afe_Setting.B_Gain = 0;
    BYTE code[3] = {};
    int over[3] = {};
    int under[3] = {};
    BOOL first_time = 1;
    for (int Aloc_loop = 0; Aloc_loop < Gain_Cali_CountMax; ++Aloc_loop, first_time = 0) {
        if (!recapture(*this, line, Cal_Lines * line_bytes, first_time)) return 0;

        // Strip white per channel: the mean over the lines of each line's brightest sample.
        DWORD sum[3] = {};
        for (DWORD l = 0; l < Cal_Lines; ++l) {
            CopyBytes(line, DataBuffer + l * line_bytes, line_bytes);
            if (single) {
                sum[0] += Max_Byte(line, pixels);
                continue;
            }
            if (!Pixels_To_Planes(line, pixels)) {
                Release_Cal_Capture(*this, line);
                return 0;
            }
            for (int c = 0; c < 3; ++c) sum[c] += Max_Byte(line + c * pixels, pixels);
        }

        auto decide = [&](int c, DWORD total) {
            DWORD level = total / Cal_Lines;
            if (level == 0) level = 1;
            code[c] = Gain_Step(&ADC_gain[c], level, Gain_Target_Level, Gain_Low_Level, Gain_High_Level);
            *gain_field(c) = ADC_gain[c];
            over[c] = code[c] == Gain_Too_Bright ? over[c] + 1 : 0;
            under[c] = code[c] == Gain_Too_Dark ? under[c] + 1 : 0;
        };
        if (single) {
            code[0] = code[1] = code[2] = Gain_In_Window;
            decide(channel, sum[0]);
        } else {
            for (int c = 0; c < 3; ++c) decide(c, sum[c]);
        }

        auto any_code = [&](BYTE value) {
            return code[0] == value || code[1] == value || code[2] == value;
        };
        auto any_count = [](const int* count) { return count[0] >= 3 || count[1] >= 3 || count[2] >= 3; };
        bool done = false;
        if (code[0] == Gain_In_Window && code[1] == Gain_In_Window && code[2] == Gain_In_Window)
            done = true;
        else if (any_code(Gain_Changed))
            done = false;
        else if (any_code(Gain_Too_Bright))
            done = any_count(over);
        else if (any_code(Gain_Too_Dark))
            done = any_count(under);
        if (done) return Release_Cal_Capture(*this, line) ? programmed : 0;
    }
    Release_Cal_Capture(*this, line);
    return 0;
}

BOOL Scanner::Offset_Calibration(const stScanning_Param& Scanning_Param)
{
    const stPixel_Layout& layout = Ccd_Pixel_Layout[Scanning_Param.bCCDClk_Mode];
    const Cal_Shield shield = Cal_Shield_Width(layout);
    const BOOL programmed =
        Program_Scan(Cal_Capture(Scanning_Param, 1, 800, layout.wStart, 0, shield.width, Cal_Lines, 16));
    if (!programmed) return 0;

    const bool single = Is_Single_Channel();
    const int channel = Cal_Channel(Scanning_Param.bC_Data);
    const DWORD line_bytes = shield.line_bytes(single);
    const auto line = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, line_bytes));
    if (!line) {
        Interpreter_Error = iecNotAllocateMemory;
        return 0;
    }
    DataBuffer = nullptr;
    if (!Write_Afe(5)) {
        Release_Cal_Capture(*this, line);
        return 0;
    }

    ADC_offset[0] = ADC_offset[1] = ADC_offset[2] = AFE_RESET_OFFSET;
    // A single-channel scan keeps the code of its one channel in the red slot.
    BOOL code[3] = {};
    BOOL previous[3] = {};
    BOOL first_time = 1;
    for (WORD param = 0x80; param != 0; param >>= 1, first_time = 0) {
        for (int c = 0; c < 3; ++c)
            if (!code[c]) ADC_offset[c] |= param;
        for (int c = 0; c < 3; ++c) *offset_field(c) = ADC_offset[c];

        if (!recapture(*this, line, Cal_Lines * line_bytes, first_time)) return 0;

        // Black per channel: the mean of the counted shielded pixels over the lines.
        DWORD sum[3];
        if (!Sum_Shield_Lines(*this, line, shield, single, Cal_Lines, sum)) {
            Release_Cal_Capture(*this, line);
            return 0;
        }
        const DWORD samples = Cal_Lines * shield.counted;

        bool done;
        if (single) {
            if (!code[0])
                code[0] = Adjust_Offset_Bit(static_cast<BYTE>(channel), sum[0] / samples, param, previous[0]);
            done = code[0] == 1;
        } else {
            for (int c = 0; c < 3; ++c)
                if (!code[c]) code[c] = Adjust_Offset_Bit(static_cast<BYTE>(c), sum[c] / samples, param, previous[c]);
            done = code[0] == 1 && code[1] == 1 && code[2] == 1;
        }
        for (int c = 0; c < 3; ++c) *offset_field(c) = ADC_offset[c];
        if (done) break;
        for (int c = 0; c < 3; ++c) previous[c] = code[c];
    }
    // Out of bits is no failure: the offsets hold the last approximation.
    return Release_Cal_Capture(*this, line) ? programmed : 0;
}

BOOL Scanner::Read_Cal_Lines(LPBYTE* target, DWORD DataSize, BOOL Mem_Allocate)
{
    const DWORD total = DataSize + block_trailer::SIZE;
    if (Mem_Allocate == 1) {
        // A region the target still points at would be lost.
        if (*target) FreeRegion(*target, 0, 0);
        *target = static_cast<LPBYTE>(AllocRegion(nullptr, total, 0, 0));
        if (!*target) {
            Interpreter_Error = iecNotAllocateMemory;
            return 0;
        }
    }
    // A failed capture leaves no region behind for the caller to track, and no transfer in
    // progress: status requests must ask the device again.
    auto fail = [&]() {
        FreeRegion(*target, 0, 0);
        *target = nullptr;
        Scan_Info.Scan_In_Progress = 0;
        return 0;
    };
    if (!StartImageScan()) return fail();
    const DWORD piece = usb_data_size ? usb_data_size : total;
    for (DWORD done = 0; done < total;) {
        const DWORD count = total - done < piece ? total - done : piece;
        if (!ReadScanner(*target + done, count)) {
            // The device would stream the rest into the next exchange; the capture fails
            // whatever it answers.
            static_cast<void>(Cancel_Device_Scan());
            return fail();
        }
        done += count;
    }
    if (!WaitReady()) return fail();
    return 1;
}
