// Where a scan lands on the document: the chart's left ruler (a tick every 0.1 inch) scanned
// through the plug-in in every way its skip reaches the first line (each carriage drive
// mode, a fast forward and a shortened skip, the preview's run-in, the feeder with and
// without its ramp), at every sub-scan resolution the setting commands accept, from starts
// that fall anywhere in a motor step, and on the single-channel path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "emulated_scanner.h"

namespace quorvel::test {
namespace {

namespace chart = emu::chart;

enum class Source { flatbed, feeder, preview };

struct RulerCase {
    std::string name;
    Source source;
    std::uint16_t dpi;            // across
    std::uint16_t sub;            // down, lines per inch
    std::uint16_t start;          // area offset down, lines
    // The path of the skip, checked where given: micro-step code of the scan's move (0 full,
    // 1 half, 4 sixteenth), a flatbed skip gone ahead as a separate move, a feeder ramp.
    int drive = -1;
    bool fast_forward = false;
    bool ramp = false;
    std::uint8_t colour = 0x13;   // pixel-interleaved colour, or a gray code
    std::uint8_t depth = 8;
    bool single = false;          // scan mode 1: one channel read by the device
};

void PrintTo(const RulerCase& c, std::ostream* os) { *os << c.name; }

std::uint16_t lines_at(double inches, std::uint16_t sub) { return static_cast<std::uint16_t>(std::lround(inches * sub)); }


// The columns x = 0.267 .. 0.32 inch cross every tick (the short ones reach 0.35); an inch
// of lines.
constexpr double kLeft = 0.267;
constexpr double kWidth = 0.053;
constexpr double kHeight = 1.0;

std::uint16_t pixels(double inches, std::uint16_t dpi)
{
    return static_cast<std::uint16_t>(std::lround(inches * dpi / 8) * 8);
}

class RulerScans : public EmulatedScannerTest, public ::testing::WithParamInterface<RulerCase> {
protected:
    RulerScans()
    {
        const RulerCase& c = GetParam();
        if (c.source == Source::feeder) config.option = emu::OptionUnit::feeder;
        if (c.source == Source::preview || c.single) {
            // Scan mode 1 comes only from the device's own parameter block, and so does a
            // preview's full width of 2550 pixels (no multiple of 8, so no host area has it).
            Bytes& b = config.scan_parameters = emu::default_scan_parameters();
            auto put = [&b](std::size_t at, std::uint32_t v) {
                for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
            };
            if (c.source == Source::preview) {
                put(0, c.dpi), put(4, c.sub), put(12, c.start);
                put(16, 2550), put(20, static_cast<std::uint32_t>(kHeight * c.sub));
            }
            b[27] = 1;
        }
    }

    void SetUp() override
    {
        EmulatedScannerTest::SetUp();
        if (GetParam().source == Source::feeder) device().load_feeder({emu::Document::chart(600, 8.5, 3.0)});
        else device().place_document(emu::Document::chart(600, 8.5, 3.0));
        ASSERT_TRUE(start());
    }

    static std::size_t channels(const RulerCase& c) { return (c.colour == 0x13 && !c.single) ? 3 : 1; }

    // The case's area, linear (the preview: its own tone curve), through ESC G. Returns the
    // samples (one bit as 0 or 255), or nothing when the scan fails.
    Bytes scan(const RulerCase& c, std::uint16_t& x, std::uint16_t& width, std::uint16_t& lines)
    {
        const std::uint16_t y = c.start;
        lines = static_cast<std::uint16_t>(kHeight * c.sub);
        if (c.source == Source::preview) {
            // A preview does not calibrate: it takes the shading the scan before it left in
            // the device, here the same area with the linear tone curve.
            x = 0, width = 2550;
            EXPECT_EQ(setting(0x64, {30}), 0x06);
            EXPECT_EQ(setting(0x5A, {3}), 0x06);
            if (esc_g(std::size_t{width} * 3, lines).empty()) return {};
            EXPECT_EQ(setting(0x5A, {4}), 0x06);
            EXPECT_EQ(setting(0x64, {30}), 0x06);  // the end of a scan clears it
            return esc_g(std::size_t{width} * 3, lines);
        }
        auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
        auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
        x = pixels(kLeft, c.dpi), width = pixels(kWidth, c.dpi);
        EXPECT_EQ(setting(0x65, {static_cast<std::uint8_t>(c.source == Source::feeder ? 1 : 0)}), 0x06);
        // One bit is refused while a colour code is set, but a colour code is taken after it.
        EXPECT_EQ(setting(0x43, {0x00}), 0x06);
        EXPECT_EQ(setting(0x44, {c.depth}), 0x06);
        EXPECT_EQ(setting(0x43, {c.colour}), 0x06);
        EXPECT_EQ(setting(0x5A, {3}), 0x06);
        EXPECT_EQ(setting(0x52, {lo(c.dpi), hi(c.dpi), lo(c.sub), hi(c.sub)}), 0x06);
        EXPECT_EQ(setting(0x41, {lo(x), hi(x), lo(y), hi(y), lo(width), hi(width), lo(lines), hi(lines)}), 0x06);
        EXPECT_EQ(setting(0x64, {30}), 0x06);
        if (c.depth != 1) return esc_g(width * channels(c), lines);
        const Bytes bits = esc_g(width / 8, lines);
        Bytes image;
        for (std::size_t i = 0; i < bits.size() * 8; ++i) image.push_back((bits[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0);
        return image;
    }

    Bytes esc_g(std::size_t line_bytes, std::uint16_t lines)
    {
        Bytes image;
        if (!host_write({0x1B, 0x47})) {
            ADD_FAILURE() << "ESC G refused\n" << traffic();
            return {};
        }
        for (;;) {
            const Bytes header = host_read(6);
            if (header.size() != 6 || header[0] != 0x02 || (header[1] & 0x80)) {
                ADD_FAILURE() << "bad block header after " << image.size() << " bytes\n" << traffic();
                return {};
            }
            const std::size_t bytes = static_cast<std::size_t>(header[2] | header[3] << 8) * header[4];
            const Bytes data = host_read(bytes);
            if (data.size() != bytes) {
                ADD_FAILURE() << "short data block after " << image.size() << " bytes\n" << traffic();
                return {};
            }
            image.insert(image.end(), data.begin(), data.end());
            if (header[1] & 0x20) break;
            if (!host_write({0x06})) {
                ADD_FAILURE() << "ACK refused";
                return {};
            }
        }
        if (image.size() != line_bytes * lines) {
            ADD_FAILURE() << "scan delivered " << image.size() << " bytes, not " << line_bytes * lines;
            return {};
        }
        return image;
    }
};

// Tick centres, in lines, along channel c of the columns [from, to).
std::vector<double> ticks(const Bytes& image, std::size_t channels, std::uint16_t width, std::uint16_t lines,
                          std::uint16_t from, std::uint16_t to, std::size_t c)
{
    std::vector<double> level(lines, 0.0);
    for (std::size_t l = 0; l < lines; ++l)
        for (std::size_t p = from; p < to; ++p) level[l] += image[(l * width + p) * channels + c] / double(to - from);
    const double paper = *std::max_element(level.begin(), level.end());
    // A run below 80 % of the paper's level is a tick (at 75 dpi a tick between two lines
    // darkens each by little more than a third); its centre weighs the darkness of the run
    // and of one line on each side (the partly covered edges).
    std::vector<double> found;
    for (int l = 0; l < lines;) {
        if (level[static_cast<std::size_t>(l)] >= 0.8 * paper) {
            ++l;
            continue;
        }
        int end = l;
        while (end < lines && level[static_cast<std::size_t>(end)] < 0.8 * paper) ++end;
        const int first = std::max(0, l - 1), last = std::min<int>(lines - 1, end);
        double sum = 0, weight = 0;
        for (int k = first; k <= last; ++k) {
            const double dark = std::max(0.0, paper - level[static_cast<std::size_t>(k)]);
            sum += k * dark, weight += dark;
        }
        // A tick cut by the first or last line has no centre.
        if (first > 0 && last < lines - 1) found.push_back(sum / weight);
        l = end;
    }
    return found;
}

TEST_P(RulerScans, TicksLandOnTheirLines)
{
    const RulerCase& c = GetParam();
    std::uint16_t x = 0, width = 0, lines = 0;
    const Bytes image = scan(c, x, width, lines);
    ASSERT_FALSE(image.empty());

    // The case is the path it names.
    const emu::MotorControl& motor = device().motor_control();
    if (c.drive >= 0) {
        EXPECT_EQ((motor.config >> 1) & 7, c.drive) << "micro-step code";
        if (c.source == Source::feeder) EXPECT_EQ(motor.acc_step != 0, c.ramp) << "feeder ramp";
        else EXPECT_EQ(motor.stable_step == 128, c.fast_forward) << "stable step " << motor.stable_step;
    }
    if (c.source == Source::preview) {
        EXPECT_FALSE(device().log().find(0x1E, 0x48).empty()) << "a preview";
    }
    EXPECT_EQ(device().graphic().color, c.single ? 1 : 0) << "single-channel reading";

    // Pixel i covers [(S + i) / R, (S + i + 1) / R): a tick centred at y lies at line y R - S - 0.5.
    // The emulator puts it there to a hundredth of a line; a twentieth leaves room for
    // rounding and still sees a motor step's part of a line (3/16 of one at 150 dpi).
    constexpr double kTolerance = 0.05;
    const double s = c.start;
    std::vector<double> expected;
    for (int k = 0; k < 40; ++k) {
        const double line = (chart::kRulerFirst + 0.1 * k) * c.sub - s - 0.5;
        if (line > 2 && line < lines - 3) expected.push_back(line);
    }
    const auto from = static_cast<std::uint16_t>(pixels(kLeft, c.dpi) - x);
    const auto to = static_cast<std::uint16_t>(from + pixels(kWidth, c.dpi));
    for (std::size_t ch = 0; ch < channels(c); ++ch) {
        const std::vector<double> got = ticks(image, channels(c), width, lines, from, to, ch);
        std::string report;
        for (double t : got) {
            char cell[16];
            std::snprintf(cell, sizeof cell, " %.2f", t);
            report += cell;
        }
        ASSERT_EQ(got.size(), expected.size()) << "channel " << ch << ", ticks at" << report;
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], expected[k], kTolerance) << "channel " << ch << " tick " << k << ", ticks at" << report;
    }
    EXPECT_DEVICE_CLEAN();
}

std::string case_name(const ::testing::TestParamInfo<RulerCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Skips, RulerScans,
    ::testing::Values(
        RulerCase{"mode1_300dpi_forward", Source::flatbed, 300, 300, 300, 1, true},
        RulerCase{"mode0_150dpi_shortened", Source::flatbed, 150, 150, 30, 0, false},
        RulerCase{"mode0_150dpi_forward", Source::flatbed, 150, 150, 150, 0, true},
        RulerCase{"mode2_600dpi_forward", Source::flatbed, 600, 600, 600, 4, true},
        RulerCase{"preview_300x225dpi", Source::preview, 300, 225, 45, 0},
        RulerCase{"feeder_300dpi", Source::feeder, 300, 300, 150, 1, false, false},
        RulerCase{"feeder_150dpi_ramp", Source::feeder, 150, 150, 75, 1, false, true, 0x00}),
    case_name);

// Half an inch down at every sub-scan resolution the setting commands accept, listed in
// the timing tables or not.
std::vector<RulerCase> every_resolution()
{
    std::vector<RulerCase> cases;
    for (const Source source : {Source::flatbed, Source::feeder}) {
        const std::uint16_t highest = source == Source::feeder ? 600 : 2400;
        std::vector<std::uint16_t> subs{100, 200};
        for (std::uint16_t sub = 75; sub <= highest; sub += 75) subs.push_back(sub);
        std::sort(subs.begin(), subs.end());
        for (const std::uint16_t sub : subs) {
            const std::string name = std::string(source == Source::feeder ? "feeder_" : "flatbed_") +
                                     std::to_string(sub) + "dpi";
            cases.push_back(RulerCase{name, source, 300, sub, lines_at(0.5, sub)});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Resolutions, RulerScans, ::testing::ValuesIn(every_resolution()), case_name);

// Starts a motor step does not reach in whole lines: one motor step is 3/16 of a line at
// 150 dpi, 3/4 at 600, 3 lines at 2400, and 2 at 600 dpi in the feeder.
std::vector<RulerCase> starts()
{
    struct Start {
        Source source;
        std::uint16_t sub;
        std::uint16_t first;
        std::uint16_t count;  // consecutive starts from `first`
    };
    const Start table[] = {{Source::flatbed, 150, 35, 3},  {Source::flatbed, 225, 113, 3},
                           {Source::flatbed, 600, 301, 2}, {Source::flatbed, 1200, 601, 2},
                           {Source::flatbed, 2400, 1201, 2}, {Source::feeder, 225, 113, 2},
                           {Source::feeder, 600, 301, 1}};
    std::vector<RulerCase> cases;
    for (const Start& t : table)
        for (std::uint16_t y = t.first; y < t.first + t.count; ++y)
            cases.push_back(RulerCase{std::string(t.source == Source::feeder ? "feeder_" : "flatbed_") +
                                          std::to_string(t.sub) + "dpi_from_line_" + std::to_string(y),
                                      t.source, 300, t.sub, y});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Starts, RulerScans, ::testing::ValuesIn(starts()), case_name);

// The device reads one channel; the lines before that channel's row reaches the area are
// dropped, green for the colour codes too.
INSTANTIATE_TEST_SUITE_P(
    SingleChannel, RulerScans,
    ::testing::Values(
        RulerCase{"colour13_1bit", Source::flatbed, 600, 600, 300, -1, false, false, 0x13, 1, true},
        RulerCase{"colour12_1bit", Source::flatbed, 600, 600, 300, -1, false, false, 0x12, 1, true},
        RulerCase{"feeder_colour13_1bit", Source::feeder, 300, 300, 150, -1, false, false, 0x13, 1, true},
        RulerCase{"blue_8bit", Source::flatbed, 600, 600, 300, -1, false, false, 0x30, 8, true}),
    case_name);

}  // namespace
}  // namespace quorvel::test
