// The per-line pipeline on the geometry the scan set-up derives from fuzzed settings: the
// settings go through the FS W handler (so only what a host can set is scanned), the
// set-up is the image scan's own (resolution tables, magnification, geometry, alignment,
// block and buffer plans), and the lines come from a device whose blocks are the input.
// Calibration and device programming are left out: they change no geometry.
//
// Input: settings, then the device's replies (support/reply_device.h).
//   colour     0x00 0x10 0x12 0x13 0x20 0x30 (byte modulo 6)
//   depth      1 8 16 (byte modulo 3)
//   flags      bit 0 the feeder, bit 1 a single-channel scan (the device's scan mode),
//              bit 2 an origin correction of the next word (signed), bit 3 the area counted
//              leftwards (shading mode bit 2), bit 4 the line counter of the next byte
//   main dpi   byte, index into the resolutions the source accepts
//   sub dpi    word: below 0x8000 one of 75 100 150 200 225 300 450 600 900 1200 1800
//              2400, else 75 x (word - 0x7FFF): every multiple of 75 the setting accepts
//   area       four words: start across, start down, width, length, each a fraction of
//              what the resolution allows
// The replies start with the magnification query (12 bytes: red, green, blue x 10000).
//
// Checked: no crash or sanitizer report, the host line written only within the buffer
// the transfer allocates for it, and every buffer released at the scan end.
#include <array>
#include <cstdint>
#include <vector>

#include "api/interpreter.h"
#include "interpreter/tables.h"
#include "pipeline/pipeline.h"
#include "scan_state.h"
#include "support/host_side.h"
#include "support/input.h"
#include "support/reply_device.h"
#include "variable.h"

namespace quorvel::fuzz {
namespace {

constexpr std::size_t kMaxLines = 24;
constexpr std::uint8_t FS = 0x1C;
constexpr std::uint8_t ACK = 0x06;

constexpr std::array<std::uint8_t, 6> kColours = {0x00, 0x10, 0x12, 0x13, 0x20, 0x30};
constexpr std::array<std::uint8_t, 3> kDepths = {1, 8, 16};
constexpr std::array<std::uint32_t, 12> kSubDpi = {75, 100, 150, 200, 225, 300, 450, 600, 900, 1200, 1800, 2400};

std::uint32_t fraction(std::uint32_t limit, std::uint16_t f)
{
    return static_cast<std::uint32_t>((std::uint64_t{limit} * f) >> 16);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Settings {
    Bytes block = Bytes(38, 0);
    bool feeder = false, single_channel = false, origin = false;
    std::int16_t origin_offset = 0;
    std::uint8_t shading_mode = 0x01;  // calibration is not run
};

// The FS W block of the input, with an area scaled to the limits of its resolution.
bool read_settings(Scanner& s, Input& in, Settings& out)
{
    const std::uint8_t colour = kColours[in.byte() % kColours.size()];
    const std::uint8_t depth = kDepths[in.byte() % kDepths.size()];
    const std::uint8_t flags = in.byte();
    out.feeder = flags & 1;
    out.single_channel = flags & 2;
    out.origin = flags & 4;
    if (out.origin) out.origin_offset = static_cast<std::int16_t>(in.word());
    if (flags & 8) out.shading_mode |= 0x04;
    const std::uint8_t counter = (flags & 16) ? in.byte() : 0;

    const std::uint8_t main_index = in.byte();
    const std::uint32_t main = out.feeder ? scanner_tables::FEEDER_MAIN_DPI[main_index % 4]
                                          : scanner_tables::FLATBED_MAIN_DPI[main_index % 6];
    const std::uint16_t sub_code = in.word();
    const std::uint32_t sub = sub_code < 0x8000 ? kSubDpi[sub_code % kSubDpi.size()] : 75u * (sub_code - 0x7FFFu);

    Bytes& b = out.block;
    b[24] = colour;
    b[25] = depth;
    b[26] = out.feeder ? 1 : 0;
    b[28] = counter;
    b[29] = 4;  // tone curve
    b[33] = 0x80;
    // The limits of the resolution, as the area check will apply them.
    s.Scanner_Model = out.feeder ? 1 : 0;
    set_host_settings(host_settings({.source = b[26], .colour = colour, .depth = depth}));
    Bytes resolution(8);
    put32(resolution, 0, main);
    put32(resolution, 4, sub);
    s.ESC_R(resolution.data(), FS);
    if (s.ACK_TYPE != ACK) return false;
    const std::uint32_t x = fraction(s.actual_m_max_area, in.word());
    const std::uint32_t y = fraction(s.actual_s_max_area, in.word());
    std::uint32_t width = 1 + fraction(s.m_max_area, in.word());
    if (depth == 1) width = (width + 7) / 8 * 8;
    const std::uint32_t length = 1 + fraction(s.s_max_area, in.word());
    put32(b, 0, main);
    put32(b, 4, sub);
    put32(b, 8, x);
    put32(b, 12, y);
    put32(b, 16, width);
    put32(b, 20, length);
    return !in.exhausted();
}

// The image scan's start without calibration and device programming (Start_Scan and
// ADF_Start_Scan in pipeline/transfer.cpp, in their order).
bool set_up_scan(Scanner& s, const Settings& settings)
{
    set_scanning_param(stScanning_Param{});
    s.LastLine = 0;
    clear_transfer_progress();
    copy_host_settings();
    // The scanning record is built here and installed as the scan's, also after a failed
    // step, as the start leaves it.
    stScanning_Param p = Current_Scanning_Param;
    auto installed = [&](bool ok) {
        set_scanning_param(p);
        return ok;
    };
    p.ESC_G_Scan = 1;
    p.bADF_Scan = s.Is_Adf_Scan() ? 1 : 0;
    const bool feeder = p.bADF_Scan;
    if (feeder) {
        p.dwS_Sub_ADF = 0;
        set_feeder_extra_lines(p.dwR_Sub * 3 / 10);
        p.dwA_Sub_ADF = p.dwA_Sub + Transfer_Info.ExtraLineScan;
    } else {
        set_preview(s.Detect_Preview(p));
    }
    s.Set_Usb_Data_Size();
    if (!s.Set_Resolution_Param(&p)) return installed(false);
    set_origin_correction(static_cast<WORD>(settings.origin_offset), settings.origin);
    if (!s.Set_Scan_Geometry(&p)) return installed(false);
    p.ScanType = 7;

    s.L2L_Setup(p);
    feeder ? s.Adf_Plan_Blocks(p) : s.Plan_Blocks(p);
    if (Scan_Info.MSA_Correction == 1) {
        if (!s.Zoom_Alloc()) return installed(false);
        s.Zoom_Setup(p);
    }
    if (!s.L2L_Alloc()) return installed(false);
    if (!s.Set_Motor_Ratio(&p)) return installed(false);
    if (!(feeder ? s.Adf_Plan_Buffers() : s.Plan_Buffers())) return installed(false);
    if (feeder) clear_feeder_page_progress();
    set_reading_from_first_block();
    return installed(true);
}

void scan_lines(Scanner& s)
{
    // The host line buffer as the transfer sizes it.
    std::size_t bytes = Scan_Info.byte_L2L_per_line;
    if (Scan_Info.byte_host_per_line > bytes) bytes = Scan_Info.byte_host_per_line;
    HostBuffer line(bytes + LINE_SLACK_BYTES, 0);
    s.image_data = line.data();
    for (std::size_t i = 0; i < Scan_Info.TotalLineToSendToHost && i < kMaxLines; ++i)
        if (!s.Process_Host_Line(Current_Scanning_Param, s.image_data)) break;
    s.image_data = nullptr;
    line.check("a host line");
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::fuzz;

    Input in(data, size);
    reset_plugin_state();
    TheInterpreter = new Interpreter;
    TheScanner = new Scanner;
    TheUsbDriver = new UsbDriver;
    PmddReadProc = ReplyDevice::read;
    PmddWriteProc = ReplyDevice::write;
    Scanner& s = *TheScanner;
    s.very_first_time = 0;

    Settings settings;
    if (read_settings(s, in, settings)) {
        set_line_counter(0);
        static_cast<void>(s.FS_W(settings.block.data()));  // its answer is ACK_TYPE
        if (s.ACK_TYPE == ACK) {
            set_shading_byte(settings.shading_mode);
            if (settings.single_channel) set_scan_mode_byte(1);
            ReplyDevice::start(in);
            if (set_up_scan(s, settings)) {
                scan_lines(s);
                static_cast<void>(s.End_Scan(1));  // a fuzzed end may fail; it must still release
            } else {
                // What a failed start releases.
                s.Free_Scan_Buffers();
                s.Zoom_Free();
                s.L2L_Free();
                s.Image_Clean_Free();
            }
        }
    }
    ReplyDevice::unplug();
    finish_host_sequence();
    check_usable_and_close();
    return 0;
}
