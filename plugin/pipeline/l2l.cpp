// The per-line pipeline: raw lines from the device, the feeder's line preparation, the
// line-to-line colour alignment, page-end blanking, noise cleaning, magnification
// correction and software averaging, one output line per call.
//
// The CCD's three colour rows lie 1/75 inch apart, so a raw line holds red, green and blue
// from three places on the document. A ring keeps the last 2c raw lines (c = sub-scan dpi
// / 75), oldest first; an output line takes channel 0 from its oldest slot, channel 1 from
// slot c and channel 2 from the newest raw line, each sample where it lies in its line. The
// ring rotates by moving line pointers, never line data.
//
// At 100 and 200 dpi the rows lie d = 4/3 and 8/3 lines apart. Channel 0 of raw line k
// stays the reference; channel 1 lies d and channel 2 2d lines later, between two raw
// lines, and is interpolated between them: channel 1 from slots c and c + 1, channel 2 from
// the newest slot (the previous raw line) and the newest line.
#include "feeder/adf.h"
#include "pipeline/channel_lanes.h"
#include "pipeline/pipeline.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

namespace {

// Ring slot a store writes: the next free one while filling, then the last one, which
// the rotation before it has freed.
DWORD store_slot(WORD current, WORD size) { return current < size ? current : current - 1u; }

// A sample `thirds` / 3 of the way from a to b, to the nearest value.
DWORD between(DWORD a, DWORD b, DWORD thirds) { return (a * (3 - thirds) + b * thirds + 1) / 3; }

void rotate_ring(LPBYTE* ring, WORD size)
{
    if (size < 2) return;
    LPBYTE oldest = ring[0];
    for (WORD i = 1; i < size; ++i) ring[i - 1] = ring[i];
    ring[size - 1] = oldest;
}

void free_ring(LPBYTE*& ring, WORD size)
{
    if (!ring) return;
    for (WORD i = 0; i < size; ++i) FreeHeapBlock(Heap_Handle, 0, ring[i]);
    FreeHeapBlock(Heap_Handle, 0, ring);
    ring = nullptr;
}

[[nodiscard]] BOOL alloc_ring(LPBYTE*& ring, WORD size, DWORD line_bytes)
{
    ring = static_cast<LPBYTE*>(AllocHeapBlock(Heap_Handle, 0, size * sizeof(LPBYTE)));
    if (!ring) return 0;
    for (WORD i = 0; i < size; ++i) {
        ring[i] = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, line_bytes));
        if (!ring[i]) return 0;
    }
    return 1;
}

// The ring's slots for channel 1's rows: they lie c lines (the first row's lead over the
// second) after its oldest.
const BYTE* middle_slot(const Scanner& s, WORD k)
{
    return s.L1[L2L_Info.L1_to_L6 - L2L_Info.L3_to_L6 + k];
}

}  // namespace

void Scanner::L2L_Clear() { L2L_Info = stL2L_Info{}; }

void Scanner::L2L_Setup(const stScanning_Param& Scanning_Param)
{
    L2L_Clear();
    // The rows' distance in thirds of a line, in whole lines, and the raw lines the last
    // row lies behind the first.
    const DWORD thirds = Scanning_Param.dwR_Sub / 25;
    const WORD c = static_cast<WORD>(thirds / 3);
    const bool between_lines = c > 0 && thirds % 3 != 0;
    const WORD far_rows = static_cast<WORD>(between_lines ? (2 * thirds + 2) / 3 : 2 * c);
    stL2L_Info& info = L2L_Info;

    if (Scan_Info.Mono_Discard_0) {
        // One channel per pixel: no alignment, only the lines before the chosen row's
        // first sight of the document are dropped, to the nearest line. Red leads on the
        // flatbed and trails in the feeder; the device reads green for gray and for the
        // colour codes.
        const bool feeder = Scanning_Param.bADF_Scan == 1;
        const WORD middle = static_cast<WORD>((thirds + 1) / 3);
        const WORD last = static_cast<WORD>((2 * thirds + 1) / 3);
        switch (Scanning_Param.bC_Data_Host) {
        case 0x10: info.wDiscard_Line_no = feeder ? last : 0; break;
        case 0x30: info.wDiscard_Line_no = feeder ? 0 : last; break;
        default: info.wDiscard_Line_no = middle; break;
        }
        info.bDiscard_Line = info.wDiscard_Line_no != 0;
        info.Total_L2L_Line_no = info.wDiscard_Line_no;
        return;
    }

    info.L1_to_L6 = far_rows;
    info.L3_to_L6 = static_cast<WORD>(far_rows - c);
    info.Total_L2L_Line_no = far_rows;
    info.L1_Start = 0;
    info.L3_Start = c;
    if (between_lines) {
        info.wRow_Thirds = static_cast<WORD>(thirds);
        info.L5_to_L6 = 1;
        info.L5_Start = static_cast<WORD>(far_rows - 1);
    } else {
        info.L5_Start = far_rows;
    }
}

BOOL Scanner::L2L_Alloc()
{
    if (Scan_Info.Mono_Discard_0) return 1;
    const DWORD ring_line = 3 * Scan_Info.bit_scan * Scan_Info.pixel_to_L2L / 8;
    L2L_Info.pbtemp = static_cast<LPBYTE>(
        AllocHeapBlock(Heap_Handle, 0, Scan_Info.byte_L2L_per_line + LINE_SLACK_BYTES));
    if (!L2L_Info.pbtemp || !alloc_ring(L1, L2L_Info.L1_to_L6, ring_line)) {
        L2L_Free();
        Interpreter_Error = iecNotAllocateMemory;
        return 0;
    }
    return 1;
}

void Scanner::L2L_Free()
{
    free_ring(L1, L2L_Info.L1_to_L6);
    FreeHeapBlock(Heap_Handle, 0, L2L_Info.pbtemp);
    L2L_Info.pbtemp = nullptr;
}

namespace {

// A raw line into the ring, then the fill counters. The counters of channel 1's and 2's
// rows still count as their own rings would: those rings are the ring's newest slots.
void store_channels(Scanner& s, LPBYTE data, DWORD bytes)
{
    stL2L_Info& info = L2L_Info;
    if (info.Current_Line >= info.L1_Start && info.L1_to_L6)
        CopyBytes(s.L1[store_slot(info.L1_current, info.L1_to_L6)], data, bytes);
    if (info.Current_Line >= info.L1_Start && info.Current_Line < info.L1_to_L6) ++info.L1_current;
    if (info.Current_Line >= info.L3_Start && info.Current_Line < info.L1_to_L6) ++info.L3_current;
    ++info.Current_Line;
}

}  // namespace

void Scanner::L2L_Store(DWORD byte, LPBYTE data)
{
    store_channels(*this, data, byte / 3 * 3);
}

void Scanner::L2L_Store_16(DWORD byte, LPBYTE data)
{
    store_channels(*this, data, byte / 6 * 6);
}

// With no row distance (sub-scan below 75 dpi) the rings are empty and a raw line is
// already aligned: its own channels stand in for the delayed ones.
void Scanner::L2L_Output(DWORD byte, LPBYTE input, LPBYTE output, BYTE scan_type)
{
    const DWORD pixels = byte / 3;
    const bool aligned = L2L_Info.L1_to_L6 && L2L_Info.L3_to_L6;
    const BYTE* ch0 = aligned ? L1[0] : nullptr;
    const BYTE* ch1 = aligned ? middle_slot(*this, 0) : nullptr;
    // The feeder sees the paper in the reverse colour order (its lines arrive with the
    // colours swapped), so the delayed rows go to the other end of the pixel.
    const DWORD first = scan_type != 0 ? 0 : 2;
    const DWORD last = 2 - first;
    if (L2L_Info.wRow_Thirds) {
        const DWORD t1 = L2L_Info.wRow_Thirds % 3;
        const DWORD t2 = 2 * L2L_Info.wRow_Thirds % 3;
        const BYTE* ch1_next = middle_slot(*this, 1);
        const BYTE* ch2_previous = L1[L2L_Info.L1_to_L6 - 1];
        for (DWORD i = 0; i < pixels; ++i) {
            const BYTE newest =
                static_cast<BYTE>(between(ch2_previous[3 * i + 2], input[3 * i + 2], t2));
            const BYTE middle = static_cast<BYTE>(between(ch1[3 * i + 1], ch1_next[3 * i + 1], t1));
            output[3 * i + first] = ch0[3 * i];
            output[3 * i + 1] = middle;
            output[3 * i + last] = newest;
        }
        return;
    }
    if (aligned) {
        channel_kernels().samples_8.interleave(ch0, ch1, input, output, pixels, first);
        return;
    }
    for (DWORD i = 0; i < pixels; ++i) {
        const BYTE newest = input[3 * i + 2];
        const BYTE oldest = input[3 * i];
        const BYTE middle = input[3 * i + 1];
        output[3 * i + first] = oldest;
        output[3 * i + 1] = middle;
        output[3 * i + last] = newest;
    }
}

void Scanner::L2L_Output_16(DWORD byte, LPBYTE input, LPBYTE output, BYTE scan_type)
{
    const DWORD pixels = byte / 6;
    const bool aligned = L2L_Info.L1_to_L6 && L2L_Info.L3_to_L6;
    const DWORD first = scan_type != 0 ? 0 : 4;
    const DWORD last = 4 - first;
    if (L2L_Info.wRow_Thirds) {
        const DWORD t1 = L2L_Info.wRow_Thirds % 3;
        const DWORD t2 = 2 * L2L_Info.wRow_Thirds % 3;
        const BYTE* ch1 = middle_slot(*this, 0);
        const BYTE* ch1_next = middle_slot(*this, 1);
        const BYTE* ch2_previous = L1[L2L_Info.L1_to_L6 - 1];
        for (DWORD i = 0; i < pixels; ++i) {
            const BYTE* in = input + 6 * i;
            BYTE* out = output + 6 * i;
            const WORD newest =
                static_cast<WORD>(between(get_le16(ch2_previous + 6 * i + 4), get_le16(in + 4), t2));
            const WORD middle = static_cast<WORD>(
                between(get_le16(ch1 + 6 * i + 2), get_le16(ch1_next + 6 * i + 2), t1));
            const BYTE o0 = L1[0][6 * i], o1 = L1[0][6 * i + 1];
            out[first] = o0;
            out[first + 1] = o1;
            put_le16(out + 2, middle);
            put_le16(out + last, newest);
        }
        return;
    }
    if (aligned) {
        channel_kernels().samples_16.interleave(L1[0], middle_slot(*this, 0), input, output, pixels, first / 2);
        return;
    }
    for (DWORD i = 0; i < pixels; ++i) {
        const BYTE* in = input + 6 * i;
        BYTE* out = output + 6 * i;
        const BYTE* oldest = in;
        const BYTE* middle = in + 2;
        const BYTE n0 = in[4], n1 = in[5];
        const BYTE o0 = oldest[0], o1 = oldest[1], m0 = middle[0], m1 = middle[1];
        out[first] = o0;
        out[first + 1] = o1;
        out[2] = m0;
        out[3] = m1;
        out[last] = n0;
        out[last + 1] = n1;
    }
}

void Scanner::L2L_Rotate() { rotate_ring(L1, L2L_Info.L1_to_L6); }

namespace {

// Mirror and colour-reverse a raw feeder line so it reads like a flatbed line.
[[nodiscard]] BOOL prepare_feeder_line(LPBYTE data, BYTE discard_color)
{
    const DWORD pixels = Scan_Info.pixel_to_L2L;
    const BYTE bits = Scan_Info.bit_scan;
    return Adf_Mirror_Line(pixels, bits, data, discard_color) &&
           Adf_Swap_Color(pixels, bits, data, discard_color);
}

// The filter cannot take rows narrower or wider than its limits; such scans run without
// it, as it would hand back each row unchanged but one row late.
bool noise_filter_on()
{
    const DWORD width = Scan_Info.pixel_to_L2L;
    return Scan_Info.ImageClean2_VL != 0 && width >= IMAGE_CLEAN_MIN_PIXELS &&
           width <= IMAGE_CLEAN_MAX_PIXELS;
}

// Only a failure to create the filter's working rows fails the line.
[[nodiscard]] BOOL run_noise_filter(Scanner& scanner, LPBYTE row, DWORD row_no)
{
    const DWORD width = Scan_Info.pixel_to_L2L;
    if (Scan_Info.bit_scan == 16)
        return scanner.Image_Clean_16(reinterpret_cast<LPWORD>(row), width, IC_Red_threshold,
                                      IC_Green_threshold, IC_Blue_threshold, row_no,
                                      Scan_Info.TotalLineToSendToHost,
                                      Scan_Info.ImageClean2_Noise, IC_K1, IC_K2, IC_K3, IC_K4);
    return scanner.Image_Clean(row, width, IC_Red_threshold, IC_Green_threshold,
                               IC_Blue_threshold, row_no, Scan_Info.TotalLineToSendToHost,
                               Scan_Info.ImageClean2_Noise, IC_K1, IC_K2, IC_K3, IC_K4);
}

}  // namespace

bool one_pass_line()
{
    const stScan_Info& s = Scan_Info;
    if (s.MSA_Correction == 1 || Current_Scanning_Param.SW_Ave_factor != 100000 ||
        noise_filter_on())
        return false;
    if (s.pixel_to_L2L != s.pixel_to_use || s.pixel_to_host != s.pixel_to_use ||
        s.byte_L2L_per_line != s.byte_use_per_line)
        return false;
    if (s.Mono_Discard_0) return s.byte_host_per_line <= s.byte_L2L_per_line;
    if (s.bit_scan != 8 && s.bit_scan != 16) return false;
    if (s.Mono_Merge || s.Mono_Discard_B)
        return !s.Color_Line && (s.bit_host == s.bit_scan || s.bit_host == 1);
    return s.bit_host == s.bit_scan;
}

BOOL Scanner::Process_Scan_Line(const stScanning_Param& Scanning_Param, LPBYTE data)
{
    const BYTE* line = Pipeline_Line(Scanning_Param, data, nullptr);
    if (!line) return 0;
    if (line != data) CopyBytes(data, line, Scan_Info.byte_use_per_line);
    return 1;
}

LPBYTE Scanner::Pipeline_Line(const stScanning_Param& Scanning_Param, LPBYTE data, LPBYTE out)
{
    stL2L_Info& info = L2L_Info;
    const BOOL feeder = Scanning_Param.bADF_Scan;
    const DWORD line_bytes = Scan_Info.byte_L2L_per_line;
    // One pass takes each raw line where it lies; otherwise it is copied into `data`.
    auto next_raw_line = [&]() -> LPBYTE {
        if (out) return Take_Scan_Line(feeder);
        return Get_Scan_Line(data, feeder) ? data : nullptr;
    };

    // Raw lines before the first one the image uses: the rows' distance on the single-line
    // path, and on both the lines of a motor step before the area's start.
    if (info.bDiscard_Line == 1) {
        for (WORD i = 0; i < info.wDiscard_Line_no; ++i)
            if (!next_raw_line()) return nullptr;
        if (feeder == 1 && !Scan_Info.Mono_Discard_0) Transfer_Info.L2L_Row += info.wDiscard_Line_no;
        info.bDiscard_Line = 0;
    }

    if (Scan_Info.Mono_Discard_0) {
        LPBYTE raw = next_raw_line();
        if (!raw) return nullptr;
        if (feeder == 1 && !prepare_feeder_line(raw, 1)) return nullptr;
        if (Scan_Info.MSA_Correction == 1 && !Zoom_Line(raw, Scan_Info.pixel_to_use, Scan_Info.byte_use_per_line))
            return nullptr;
        return raw;
    }

    const bool wide = Scan_Info.bit_scan == 16;
    while (info.Current_Line < info.L1_to_L6) {
        LPBYTE raw = next_raw_line();
        if (!raw) return nullptr;
        if (feeder == 1) {
            ++Transfer_Info.L2L_Row;
            if (!prepare_feeder_line(raw, 0)) return nullptr;
        }
        wide ? L2L_Store_16(line_bytes, raw) : L2L_Store(line_bytes, raw);
    }

    LPBYTE work = out ? out : info.pbtemp;
    const BYTE scan_type = feeder == 1 ? 0 : 2;
    const bool filter = noise_filter_on();
    if (filter && IC_Row >= Scan_Info.TotalLineToSendToHost) {
        // The filter's last row: every raw line is used, it hands back the row it holds.
        if (!run_noise_filter(*this, work, IC_Row)) return nullptr;
        ++IC_Row;
    } else {
        for (;;) {
            LPBYTE raw = next_raw_line();
            if (!raw) return nullptr;
            if (feeder == 1 && !prepare_feeder_line(raw, 0)) return nullptr;
            if (wide) {
                L2L_Output_16(line_bytes, raw, work, scan_type);
                L2L_Rotate();
                L2L_Store_16(line_bytes, raw);
            } else {
                L2L_Output(line_bytes, raw, work, scan_type);
                L2L_Rotate();
                L2L_Store(line_bytes, raw);
            }
            if (feeder == 1) {
                // The newest raw line is number L2L_Row - 1; from Include_Line on the
                // reader has made raw lines white, and the line made with one lies after
                // the page end.
                ++Transfer_Info.L2L_Row;
                if (Transfer_Info.Include_Line != 0 &&
                    Transfer_Info.L2L_Row > Transfer_Info.Include_Line) {
                    for (DWORD i = 0; i < line_bytes; ++i) work[i] = 0xFF;
                }
            }
            if (!filter) break;
            if (!run_noise_filter(*this, work, IC_Row)) return nullptr;
            ++IC_Row;
            // The filter hands back a row only once it has seen the row after it; a
            // one-line image has none, and its row comes back from the final call.
            if (IC_Row > 1) break;
            if (IC_Row >= Scan_Info.TotalLineToSendToHost) {
                if (!run_noise_filter(*this, work, IC_Row)) return nullptr;
                ++IC_Row;
                break;
            }
        }
    }

    if (Scan_Info.MSA_Correction == 1 && !Zoom_Line(work, Scan_Info.pixel_to_use, Scan_Info.byte_use_per_line))
        return nullptr;
    if (Scanning_Param.SW_Ave_factor != 100000 && !SW_Average(Scanning_Param, work)) return nullptr;
    return work;
}
