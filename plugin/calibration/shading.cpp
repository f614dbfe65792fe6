// Shading calibration: the black levels, the white and black references across the CCD
// window, and the shading table built from them.
#include "calibration/capture.h"
#include "calibration/line_statistics.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

namespace {
constexpr DWORD Black_Level_Lines = 4;
constexpr DWORD White_Lines = 32;
// White_Lines must stay a multiple of this, or the lines left over after the last full group are
// ignored.
constexpr DWORD White_Group_Lines = 8;
// 48 samples of at most 65535 add up to 3145680, well within the DWORD sums.
constexpr DWORD Black_Lines = 48;
constexpr DWORD Sample_Bytes = 2;

// Releases a table and forgets it; 0 when the release failed.
BOOL release_table(LPWORD& table)
{
    // A null table counts as released, so cleanup can call this whichever tables exist.
    const BOOL released = table ? FreeHeapBlock(Heap_Handle, 0, table) : 1;
    // Cleared even when the release failed, so that no later cleanup frees the same block again.
    table = nullptr;
    return released;
}

// A table left by an interrupted calibration goes before a new one is taken.
LPWORD replace_table(LPWORD& table, DWORD bytes)
{
    // The result of the release is not passed on. The caller sees only whether the new table
    // exists, and sets Interpreter_Error itself when it does not.
    release_table(table);
    table = static_cast<LPWORD>(AllocHeapBlock(Heap_Handle, 0, bytes));
    return table;
}

LPVOID allocate_line(DWORD bytes)
{
    LPVOID line = AllocHeapBlock(Heap_Handle, 0, bytes);
    if (!line) Interpreter_Error = iecNotAllocateMemory;
    return line;
}

// A full-width reference capture of the scan's CCD window.
stScanning_Param reference_capture(const stScanning_Param& scan, BYTE type, DWORD sub_resolution,
                                   DWORD sub_start, DWORD lines)
{
    return Cal_Capture(scan, type, sub_resolution, Scan_Info.pixel_start, sub_start,
                       Scan_Info.pixel_to_scan_in_CCD, lines, 16);
}

struct Channel_Range {
    WORD minimum;
    WORD maximum;
};

// Per-channel range over the used pixels; returns the largest spread.
DWORD channel_ranges(const WORD* table, bool single, Channel_Range* range)
{
    // Only the used pixels count. The captured line has its own length, dot_to_scan_in_CCD, which
    // sizes the tables.
    const DWORD pixels = Scan_Info.pixel_to_use_in_CCD;
    const int channels = single ? 1 : 3;
    DWORD spread = 0;
    for (int c = 0; c < channels; ++c) {
        // Starts inverted, so the first value read sets both ends.
        range[c] = {0xFFFF, 0};
        for (DWORD p = 0; p < pixels; ++p) {
            // Colour samples are interleaved: channel 1 of pixel 2 is at index 3 * 2 + 1 = 7.
            const WORD v = table[single ? p : 3 * p + c];
            if (v < range[c].minimum) range[c].minimum = v;
            if (v > range[c].maximum) range[c].maximum = v;
        }
        // With no pixels the range stays inverted, and this test keeps the difference from
        // wrapping to a huge spread.
        if (range[c].maximum >= range[c].minimum && DWORD(range[c].maximum - range[c].minimum) > spread)
            spread = range[c].maximum - range[c].minimum;
    }
    // Callers fill three colour values from the range whatever the mode, so one channel stands for
    // all three.
    if (single) range[1] = range[2] = range[0];
    return spread;
}

void subtract_minima(LPWORD table, bool single, const Channel_Range* range)
{
    // The range must come from channel_ranges on this same table: no sample is then below its
    // minimum, and the unsigned subtraction cannot wrap.
    const DWORD pixels = Scan_Info.pixel_to_use_in_CCD;
    if (single) {
        for (DWORD p = 0; p < pixels; ++p) table[p] -= range[0].minimum;
        return;
    }
    for (DWORD p = 0; p < pixels; ++p)
        for (int c = 0; c < 3; ++c) table[3 * p + c] -= range[c].minimum;
}
}  // namespace

// Runs the captures in a fixed order and stops at the first that fails. Capture_White_Table comes
// before Capture_Black_Table because the latter turns the lamp off; LampOn then restores it for
// the scan. On success only Shading_Table is left, since Build_Shading_Table consumes the other
// two.
BOOL Scanner::Shading_Calibration(const stScanning_Param& Scanning_Param)
{
    if (!Measure_Black_Level(Scanning_Param) || !Capture_White_Table(Scanning_Param) ||
        !Capture_Black_Table(Scanning_Param) || !LampOn()) {
        // The scan start fails; nothing half-built is kept for a download.
        release_table(White_Table);
        release_table(Black_Table);
        release_table(Shading_Table);
        return 0;
    }
    // It fails only when a release fails, which changes nothing for the scan.
    Build_Shading_Table();
    return 1;
}

// Averages the shield samples of a short capture into one black level per colour. These levels
// stand until Analyse_Black_Table replaces them with the minima of the full-width black capture.
BOOL Scanner::Measure_Black_Level(const stScanning_Param& Scanning_Param)
{
    const stPixel_Layout& layout = Ccd_Pixel_Layout[Scanning_Param.bCCDClk_Mode];
    const Cal_Shield shield = Cal_Shield_Width(layout);
    const BOOL programmed = Program_Scan(
        Cal_Capture(Scanning_Param, 5, 800, layout.wStart, 0, shield.width, Black_Level_Lines, 16));
    if (!programmed) return 0;

    const bool single = Is_Single_Channel();
    const DWORD line_bytes = shield.line_bytes(single);
    const auto line = static_cast<LPBYTE>(allocate_line(line_bytes));
    if (!line) return 0;
    DataBuffer = nullptr;
    if (!Read_Cal_Lines(&DataBuffer, Black_Level_Lines * line_bytes, 1)) {
        Release_Cal_Capture(*this, line);
        return 0;
    }
    // From here GetStatusByte asks the device again instead of answering from Last_Ext_Status.
    Scan_Info.Scan_In_Progress = 0;

    DWORD sum[3];
    if (!Sum_Shield_Lines(*this, line, shield, single, Black_Level_Lines, sum)) {
        Release_Cal_Capture(*this, line);
        return 0;
    }
    // The mean is taken over the counted shield samples of all the lines, which may differ from
    // the width captured.
    const DWORD samples = Black_Level_Lines * shield.counted;
    WORD level[3];
    // With a single channel only sum[0] is used, and all three colours get the same level.
    for (int c = 0; c < 3; ++c) level[c] = static_cast<WORD>(sum[single ? 0 : c] / samples);
    Black_Level.RA = Black_Level.RB = level[0];
    Black_Level.GA = Black_Level.GB = level[1];
    Black_Level.BA = Black_Level.BB = level[2];
    return Release_Cal_Capture(*this, line) ? programmed : 0;
}

// Captures the white reference and reduces it to one line in White_Table, then allocates
// Shading_Table at the same size for Build_Shading_Table to fill. Some failures return with
// White_Table still allocated; Shading_Calibration releases it.
BOOL Scanner::Capture_White_Table(const stScanning_Param& Scanning_Param)
{
    stScanning_Param capture = reference_capture(Scanning_Param, 6, 2400, 4, White_Lines);
    // The capture is a copy, so clearing the feeder flag and adjusting the motor ratio leave the
    // caller's scan parameters alone.
    capture.bADF_Scan = 0;
    if (!Set_Motor_Ratio(&capture) || !Program_Scan(capture)) return 0;

    const DWORD samples = Scan_Info.dot_to_scan_in_CCD;
    const DWORD line_bytes = Sample_Bytes * samples;
    const auto average = static_cast<LPWORD>(allocate_line(line_bytes));
    const auto sum = static_cast<LPDWORD>(allocate_line(4 * samples));
    // Tries both buffers even if the first release fails, and skips null ones, so it also serves
    // after a partial allocation.
    auto release_lines = [&]() {
        BOOL released = 1;
        if (average && !FreeHeapBlock(Heap_Handle, 0, average)) released = 0;
        if (sum && !FreeHeapBlock(Heap_Handle, 0, sum)) released = 0;
        return released;
    };
    if (!average || !sum || !replace_table(White_Table, line_bytes)) {
        // replace_table reports a failed allocation only by returning null, so the error is set
        // here.
        Interpreter_Error = iecNotAllocateMemory;
        release_lines();
        return 0;
    }
    DataBuffer = nullptr;
    if (!Read_Cal_Lines(&DataBuffer, White_Lines * line_bytes, 1)) {
        release_lines();
        release_table(White_Table);
        return 0;
    }
    Scan_Info.Scan_In_Progress = 0;

    // The brightest of four 8-line means: dust or a dark speck on some lines does not count.
    for (DWORD group = 0; group < White_Lines / White_Group_Lines; ++group) {
        // Add_Words_To_Dwords adds onto what is there, so each group has to start from zero.
        ZeroBytes(sum, 4 * samples);
        for (DWORD l = group * White_Group_Lines; l < (group + 1) * White_Group_Lines; ++l)
            Add_Words_To_Dwords(sum, DataBuffer + l * line_bytes, samples);
        Divide_Dwords_To_Words(average, sum, samples, White_Group_Lines);
        Max_Words(White_Table, average, samples);
    }

    // A plain & evaluates both sides, so the line buffers are released even when releasing the
    // capture fails.
    const BOOL released = Release_Cal_Capture(*this, nullptr) & release_lines();
    if (!released) return 0;
    Shading_Table_byte_size = line_bytes;
    if (!replace_table(Shading_Table, line_bytes)) {
        Interpreter_Error = iecNotAllocateMemory;
        return 0;
    }
    return 1;
}

// Averages lines captured with the lamp off into Black_Table. The lamp is still off on return;
// Shading_Calibration turns it on again.
BOOL Scanner::Capture_Black_Table(const stScanning_Param& Scanning_Param)
{
    if (!LampOff()) return 0;
    if (!Program_Scan(reference_capture(Scanning_Param, 4, 800, 0, Black_Lines))) return 0;

    const DWORD samples = Scan_Info.dot_to_scan_in_CCD;
    const DWORD line_bytes = Sample_Bytes * samples;
    const auto sum = static_cast<LPDWORD>(allocate_line(4 * samples));
    if (!sum || !replace_table(Black_Table, line_bytes)) {
        Interpreter_Error = iecNotAllocateMemory;
        if (sum) FreeHeapBlock(Heap_Handle, 0, sum);
        return 0;
    }
    DataBuffer = nullptr;
    if (!Read_Cal_Lines(&DataBuffer, Black_Lines * line_bytes, 1)) {
        FreeHeapBlock(Heap_Handle, 0, sum);
        release_table(Black_Table);
        return 0;
    }
    Scan_Info.Scan_In_Progress = 0;

    for (DWORD l = 0; l < Black_Lines; ++l) Add_Words_To_Dwords(sum, DataBuffer + l * line_bytes, samples);
    // Here all the lines go into one mean, unlike the brightest-group choice made for white.
    Divide_Dwords_To_Words(Black_Table, sum, samples, Black_Lines);

    // Both releases run before either result is tested, so one failure does not skip the other.
    const BOOL region_released = Release_Cal_Capture(*this, nullptr);
    const BOOL sum_released = FreeHeapBlock(Heap_Handle, 0, sum);
    return region_released && sum_released;
}

// Packs the black and white deviations of each sample into one word of Shading_Table, and releases
// the two source tables.
BOOL Scanner::Build_Shading_Table()
{
    // Both fields must be cleared first: Analyse_Black_Table keeps the high half of bTBSHC, and
    // Analyse_White_Table ORs its shift into it.
    Scan_Info.bTBC = 0;
    Scan_Info.bTBSHC = 0;
    // Black goes first because it sets bTBC, from which Analyse_White_Table takes the width of the
    // white part.
    Analyse_Black_Table();
    Analyse_White_Table();

    // Low bits: black deviation; high bits: white deviation; bTBC moves the border down.
    const BYTE black_shift = Scan_Info.bTBSHC & 0x0F;
    // Black keeps the low 8 - bTBC bits. With bTBC 2 the border is at bit 6: black 40 and white
    // 300 give 40 | (300 << 6) = 19240.
    const BYTE white_position = 8 - Scan_Info.bTBC;
    for (DWORD k = 0; k < Scan_Info.dot_to_use_in_CCD; ++k)
        Shading_Table[k] = static_cast<WORD>((Black_Table[k] >> black_shift) | (White_Table[k] << white_position));

    const BOOL black_released = release_table(Black_Table);
    const BOOL white_released = release_table(White_Table);
    return black_released && white_released;
}

// Sets the bit border and the black shift from the spread, then turns Black_Table into deviations
// from each channel's minimum.
BOOL Scanner::Analyse_Black_Table()
{
    const bool single = Is_Single_Channel();
    Channel_Range range[3];
    const DWORD spread = channel_ranges(Black_Table, single, range);

    // Give the white part the bits the black deviations do not need; when even 8 bits are
    // too few, drop the black's low bits instead.
    BYTE shift = 0;
    // Each limit is the largest value the remaining black bits hold: 31 for 5 bits, 63 for 6, 127
    // for 7. A spread of 40 thus gives bTBC 2.
    if (spread <= 31)
        Scan_Info.bTBC = 3;
    else if (spread <= 63)
        Scan_Info.bTBC = 2;
    else if (spread <= 127)
        Scan_Info.bTBC = 1;
    else
        Scan_Info.bTBC = 0;
    while ((spread >> shift) > 255) ++shift;
    // The low half holds the black shift and the high half is left for white. A spread of 1000
    // needs shift 2, as 1000 >> 2 = 250; even 65535 needs only 8, which fits in four bits.
    Scan_Info.bTBSHC = static_cast<BYTE>((Scan_Info.bTBSHC & 0xF0) | shift);

    subtract_minima(Black_Table, single, range);
    // The minima just subtracted become the black levels, so level plus table entry gives back the
    // measured mean.
    Black_Level.RA = Black_Level.RB = range[0].minimum;
    Black_Level.GA = Black_Level.GB = range[1].minimum;
    Black_Level.BA = Black_Level.BB = range[2].minimum;
    return 1;
}

// Must run after Analyse_Black_Table. Turns White_Table into deviations from each channel's
// minimum, shifted to fit the white part.
BOOL Scanner::Analyse_White_Table()
{
    const bool single = Is_Single_Channel();
    Channel_Range range[3];
    const DWORD spread = channel_ranges(White_Table, single, range);

    // The white part is 8 + bTBC bits wide; a wider spread loses low bits.
    const DWORD width = 1u << (8 + Scan_Info.bTBC);
    if (spread >= width) {
        // With bTBC 3 the width is 2048, and a spread of 5000 gives shift 2: 5000 >> 2 = 1250
        // fits. With the smallest width, 256, shift 8 is enough for any WORD.
        BYTE shift = 1;
        while (shift < 8 && spread >= (width << shift)) ++shift;
        Scan_Info.bTBSHC |= static_cast<BYTE>(shift << 4);
    }
    const BYTE white_shift = Scan_Info.bTBSHC >> 4;

    // The minimum has to go before the shift, because the shift was chosen for the spread and not
    // for the full sample value.
    subtract_minima(White_Table, single, range);
    const DWORD shifted = single ? Scan_Info.pixel_to_use_in_CCD : Scan_Info.dot_to_use_in_CCD;
    for (DWORD k = 0; k < shifted; ++k) White_Table[k] >>= white_shift;
    // The offsets are stored unshifted, at full sample scale, unlike the table entries.
    for (int c = 0; c < 3; ++c) Scan_Info.wWhiteOffset[c] = range[c].minimum;
    return 1;
}
