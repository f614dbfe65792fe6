// The physical model: what an uncorrected line shows, what the device's shading and motion
// make of it, the feeder's page end, and that the factory record fits the optics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "capture.h"
#include "emulator/emulator.h"

namespace quorvel::emu::test {
namespace {

double mean(const std::vector<double>& v, std::size_t from, std::size_t to)
{
    return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to), 0.0) /
           static_cast<double>(to - from);
}

// 16-bit samples of one channel, averaged over the lines.
std::vector<double> channel_profile(const Bytes& lines, std::size_t pixels, std::size_t channels, std::size_t c)
{
    std::size_t n = lines.size() / (pixels * channels * 2);
    std::vector<double> v(pixels, 0.0);
    for (std::size_t l = 0; l < n; ++l)
        for (std::size_t p = 0; p < pixels; ++p) v[p] += le16(&lines[((l * pixels + p) * channels + c) * 2]) / static_cast<double>(n);
    return v;
}

TEST(EmulatorOptics, FactoryRecordIsWhatTheOpticsGive)
{
    Emulator device;
    Host host(device);
    LightRecord record = device.light_record();
    EXPECT_EQ(record.mode, 4);
    host.acked(0xA2, {1}, 1);
    write_afe(host, {0x80, 0x80, 0x80}, record.gain);
    write_shutter(host, record.led);
    Capture c;
    c.start = 79, c.end = 79 + (2550 & 0xFF80), c.lines = 4, c.lc = 4, c.format = 0x31, c.drive = 0x03;
    c.line_time = record.acc_time_us;
    std::size_t pixels = (c.end - c.start) / 8;
    Bytes lines = capture_lines(host, c, pixels * 3);
    ASSERT_FALSE(lines.empty()) << device.log().print();
    for (int ch = 0; ch < 3; ++ch) {
        double sum = 0;
        for (int l = 0; l < 4; ++l) {
            std::uint8_t best = 0;
            for (std::size_t p = 0; p < pixels; ++p) best = std::max(best, lines[(l * pixels + p) * 3 + ch]);
            sum += best;
        }
        EXPECT_NEAR(sum / 4, record.level[ch], 2.0) << "channel " << ch;
        EXPECT_GT(record.level[ch], 180);
        EXPECT_LT(record.level[ch], 235);
    }
}

class WhiteLine : public ::testing::Test {
protected:
    // A stationary 16-bit colour capture of the strip at 600 dpi over the valid width.
    Bytes white(Emulator& device, std::uint8_t shading = 0, std::uint8_t tbshc = 0)
    {
        Host host(device);
        host.acked(0xA2, {1}, 1);
        write_afe(host, {0x80, 0x80, 0x80}, {12, 8, 16});
        write_shutter(host, 150);
        c.start = 158, c.end = 158 + 5100, c.lines = 8, c.lc = 8, c.drive = 0x02, c.format = 0x00;
        c.shading = shading, c.tbshc = tbshc;
        return capture_lines(host, c, 5100 * 6);
    }
    Capture c;
};

TEST_F(WhiteLine, UncorrectedShowsNonUniformityAndFallOff)
{
    Emulator device;
    Bytes lines = white(device);
    ASSERT_FALSE(lines.empty());
    std::vector<double> g = channel_profile(lines, 5100, 3, 1);
    double centre = mean(g, 2500, 2600), edge = mean(g, 20, 120), far = mean(g, 4980, 5080);
    EXPECT_LT(edge / centre, 0.9) << "the lamp falls off towards its ends";
    EXPECT_LT(far / centre, 0.9);
    EXPECT_GT(centre, 30000);
    // Element to element: several percent of the local level.
    double dev = 0;
    for (std::size_t p = 2000; p < 3000; ++p) dev += std::abs(g[p] / ((g[p - 1] + g[p + 1]) / 2) - 1);
    EXPECT_GT(dev / 1000, 0.01);
}

TEST_F(WhiteLine, ShadingAtPowerOnCorrectsNothing)
{
    DeviceConfig config;
    config.optics.noise = false;
    Emulator device(config);
    const Bytes raw = white(device);
    const Bytes shaded = white(device, 0x80);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(shaded, raw) << "no table downloaded yet";
}

TEST_F(WhiteLine, HandBuiltShadingTableMakesItFlat)
{
    DeviceConfig config;
    Emulator device(config);
    Host host(device);
    // References: the white strip, minus black levels of 0, and the lamp-off line.
    Bytes w = white(device, 0x40);
    host.acked(0xA2, {0}, 1);
    Bytes b = capture_lines(host, c, 5100 * 6);
    host.acked(0xA2, {1}, 1);
    ASSERT_FALSE(w.empty());
    ASSERT_FALSE(b.empty());
    const std::size_t n = 5100 * 3;
    std::vector<double> wref(n), bref(n);
    for (std::size_t k = 0; k < n; ++k) {
        for (int l = 0; l < 8; ++l) wref[k] += le16(&w[(l * n + k) * 2]) / 8.0, bref[k] += le16(&b[(l * n + k) * 2]) / 8.0;
    }
    // Pack as the host does: bTBC 0, black deviation >> 2 in the low byte, white deviation
    // >> 8 in the high byte (dust on the strip widens its spread), over per-colour minima sent as the image offsets.
    std::array<double, 3> bmin{1e9, 1e9, 1e9}, wmin{1e9, 1e9, 1e9};
    for (std::size_t k = 0; k < n; ++k) bmin[k % 3] = std::min(bmin[k % 3], bref[k]), wmin[k % 3] = std::min(wmin[k % 3], wref[k]);
    std::vector<std::uint16_t> table(n);
    for (std::size_t k = 0; k < n; ++k) {
        auto bl = static_cast<std::uint32_t>(bref[k] - std::floor(bmin[k % 3])) >> 2;
        auto wh = static_cast<std::uint32_t>(wref[k] - std::floor(wmin[k % 3])) >> 8;
        ASSERT_LT(bl, 256u);
        ASSERT_LT(wh, 256u);
        table[k] = static_cast<std::uint16_t>(bl | (wh << 8));
    }
    download(host, 5, kShadingAddress, table);
    Bytes offsets(18, 0);
    for (int c3 = 0; c3 < 3; ++c3) {
        put16(&offsets[2 * c3], static_cast<std::uint32_t>(std::floor(wmin[c3])));
        put16(&offsets[6 + 4 * c3], static_cast<std::uint32_t>(std::floor(bmin[c3])));
        put16(&offsets[8 + 4 * c3], static_cast<std::uint32_t>(std::floor(bmin[c3])));
    }
    host.acked(0x42, offsets, 1);
    Bytes flat = white(device, 0x80, 0x82);
    ASSERT_FALSE(flat.empty());
    for (int ch = 0; ch < 3; ++ch) {
        std::vector<double> v = channel_profile(flat, 5100, 3, ch);
        auto [lo, hi] = std::minmax_element(v.begin() + 10, v.end() - 10);
        EXPECT_NEAR(*lo / 65535, 0.92, 0.02) << "channel " << ch;
        EXPECT_NEAR(*hi / 65535, 0.92, 0.02) << "channel " << ch;
    }
}

// A capture's move from home to the glass and 3.3 inches on at 3 lines per 8 steps.
struct GlassMove {
    std::vector<std::uint16_t> table;
    std::uint16_t stable = 435;
    std::uint8_t config = 0x08;
    std::uint16_t ramp = 0;  // acc_step and dec_step
};

// Constant speed in sixteenth steps of `period` microseconds.
GlassMove constant_speed(std::uint16_t period) { return {{period}}; }

// Half steps up a 128-step ramp to 576 us (1152 us per step), which runs before the counted
// steps: the skip to the glass is 128 steps shorter.
GlassMove half_step_ramp()
{
    GlassMove m{{}, 435 - 128, 0x02, 127};
    for (int i = 0; i < 256; ++i) m.table.push_back(static_cast<std::uint16_t>(1250 - (1250 - 576) * i / 255));
    return m;
}

// Ticks of the chart's left ruler, found along a 300-dpi red scan of the glass.
std::vector<double> ruler_ticks(const GlassMove& move)
{
    Emulator device;
    device.place_document(Document::chart(600, 8.5, 4.0));
    Host host(device);
    host.acked(0xA2, {1}, 1);
    write_afe(host, {0x80, 0x80, 0x80}, {10, 10, 10});
    write_shutter(host, 200);
    download(host, 4, kMotorTableAddress, move.table);
    const std::uint32_t lines = 990;  // 3.3 inches
    motor(host, move.stable + lines * 8 / 3 + 8, move.stable, move.config, move.ramp);
    Capture c;
    // Red only, 600-dpi pixels over the ruler band x = 0.3 .. 0.5 inch.
    c.start = (316 + 360) / 2, c.end = (316 + 600) / 2, c.lines = lines, c.lc = 30, c.drive = 0x1A, c.format = 0x01;
    c.read_mode = 0xA0;
    c.line_time = 3072;
    Bytes data = capture_lines(host, c, c.end - c.start);
    EXPECT_FALSE(data.empty()) << device.log().print();
    // Mean over x = 0.3 .. 0.33 inch (the short ticks reach 0.35), dark runs are ticks.
    std::vector<double> profile(lines);
    for (std::uint32_t l = 0; l < lines; ++l)
        for (int p = 0; p < 18; ++p) profile[l] += data[l * (c.end - c.start) + p] / 18.0;
    std::vector<double> ticks;
    for (std::uint32_t l = 1; l + 1 < lines;) {
        if (profile[l] < 150) {
            double sum = 0, weight = 0;
            for (; l < lines && profile[l] < 200; ++l) sum += l * (255 - profile[l]), weight += 255 - profile[l];
            ticks.push_back(sum / weight);
        }
        ++l;
    }
    return ticks;
}

TEST(EmulatorMotionModel, RulerTicksSitWhereTheyBelongWithTheRightTable)
{
    // 3072 us per line at 3 lines per 8 steps: 1152 us per step, 72 us per sixteenth step.
    for (const GlassMove& move : {constant_speed(72), half_step_ramp()}) {
        std::vector<double> ticks = ruler_ticks(move);
        ASSERT_GE(ticks.size(), 26u) << "ramp " << move.ramp;
        for (std::size_t k = 0; k < ticks.size(); ++k) {
            double expected = (chart::kRulerFirst + 0.1 * k) * 300 - 0.5;
            if (expected > 985) break;  // the capture ends inside the last tick
            EXPECT_NEAR(ticks[k], expected, 0.5) << "tick " << k << ", ramp " << move.ramp;
        }
    }
}

TEST(EmulatorMotionModel, AWrongTableStretchesTheRuler)
{
    // 10 % slower steps: every line covers less paper, so the ticks spread out.
    std::vector<double> ticks = ruler_ticks(constant_speed(79));
    ASSERT_GE(ticks.size(), 20u);
    double spacing = (ticks.back() - ticks.front()) / static_cast<double>(ticks.size() - 1);
    EXPECT_NEAR(spacing, 30.0 * 79 / 72, 0.3);
}

class EmulatorFeeder : public ::testing::TestWithParam<bool> {};

TEST_P(EmulatorFeeder, APageShorterThanTheScanReportsItsEnd)
{
    const bool ramp = GetParam();
    DeviceConfig config;
    config.option = OptionUnit::feeder;
    Emulator device(config);
    device.load_feeder({Document::uniform({0.3f, 0.3f, 0.3f}, 8.5, 2.0)});
    Host host(device);
    EXPECT_EQ(host.status()[1] & 0x10, 0) << "paper in the tray";
    host.acked(0xA2, {1}, 1);
    write_afe(host, {0x80, 0x80, 0x80}, {10, 10, 10});
    write_shutter(host, 60);
    // Carriage to the feeder window, then the feeder motor: 300 dpi, one step per line, at
    // constant speed or after a 48-step ramp (which the page staging makes up for).
    download(host, 4, kMotorTableAddress, {104});
    motor(host, 961, 0, 0x38);
    host.acked(0x05, {}, 0);
    device.advance_ms(2000);
    host.acked(0x25, {1}, 1);
    std::vector<std::uint16_t> table{1536};
    if (ramp) {
        table.clear();
        for (int i = 0; i < 96; ++i) table.push_back(static_cast<std::uint16_t>(3000 - (3000 - 1536) * i / 95));
    }
    download(host, 4, kMotorTableAddress, table);
    motor(host, 2000, 2, 0x02, ramp ? 47 : 0, 0);
    Capture c;
    c.start = 79, c.end = 79 + 2560, c.lines = 900, c.lc = 100, c.drive = 0x03, c.format = 0x01, c.read_mode = 0x80;
    c.sn = 1, c.rn = 1;
    c.line_time = 3072;
    std::vector<Bytes> trailers;
    Bytes data = capture_lines(host, c, 2560 * 3, &trailers);
    ASSERT_FALSE(data.empty()) << device.log().print();
    std::size_t first = trailers.size();
    for (std::size_t i = 0; i < trailers.size(); ++i)
        if (trailers[i][5] & 0x40) {
            first = std::min(first, i);
            std::uint32_t steps = ((trailers[i][5] & 0x3F) << 8) | trailers[i][4];
            // Two inches plus the rows' spread, from the first line: 600 + 8 steps.
            EXPECT_NEAR(steps, 608, 1) << "block " << i;
        }
    EXPECT_EQ(first, 6u) << "the end passes in the block of lines 600 .. 699";
    // The page is mid gray, the backing after it light.
    EXPECT_NEAR(data[(300 * 2560 + 1280) * 3 + 1], 63, 15);
    EXPECT_GT(data[(800 * 2560 + 1280) * 3 + 1], data[(300 * 2560 + 1280) * 3 + 1] + 60);
    EXPECT_EQ(device.pages_ejected(), 1u);
    EXPECT_EQ(host.status()[1] & 0x10, 0x10) << "the tray is empty now";
}

INSTANTIATE_TEST_SUITE_P(Ramps, EmulatorFeeder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& test) { return test.param ? "ramp" : "constant"; });

TEST(EmulatorOptics, SameScanSameBytes)
{
    auto scan = [](std::uint64_t seed) {
        DeviceConfig config;
        config.seed = seed;
        Emulator device(config);
        device.place_document(Document::chart(300, 8.5, 2.0));
        Host host(device);
        host.acked(0xA2, {1}, 1);
        write_afe(host, {0x80, 0x80, 0x80}, {10, 10, 10});
        write_shutter(host, 200);
        Capture c;
        c.start = 158, c.end = 158 + 512, c.lines = 6, c.lc = 3;
        return capture_lines(host, c, 512 * 6);
    };
    Bytes a = scan(7);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, scan(7));
    EXPECT_NE(a, scan(8));
}

TEST(EmulatorGroundTruth, ChartPatchesAndTones)
{
    Emulator device;
    device.place_document(Document::chart(300));
    TruthRequest q;
    q.res_main = q.res_sub = 100;
    // Inside the third gray patch (reflectance 0.5).
    double left = chart::kPatchLeft + 2 * (chart::kPatchWidth + chart::kPatchGap);
    q.s_main = static_cast<std::uint32_t>(left * 100) + 10, q.s_sub = static_cast<std::uint32_t>(chart::kPatchTop * 100) + 10;
    q.a_main = 8, q.a_sub = 4;
    Image img = device.ground_truth(q);
    ASSERT_EQ(img.data.size(), 8u * 4 * 3);
    EXPECT_EQ(img.sample(3, 2, 1), static_cast<std::uint32_t>(std::lround(0.5 * 65535)) >> 8);
    // Through the device's power-on tables the 16-bit value loses only its low bits.
    q.depth = 16;
    q.tone = device.tone_tables();
    img = device.ground_truth(q);
    EXPECT_NEAR(img.sample(0, 0, 0), 0.5 * 65535, 16);
    // Off the document the lid shows.
    q.s_main = 0, q.s_sub = 0, q.res_main = q.res_sub = 10, q.depth = 8, q.mode = TruthMode::gray;
    q.tone = {};
    img = device.ground_truth(q);
    EXPECT_EQ(img.sample(0, 0), static_cast<std::uint32_t>(std::lround(0.9 * 65535)) >> 8);
}

TEST(EmulatorGroundTruth, LineArtIsTheGrayThroughTheThresholdInAnyMode)
{
    const auto chart = Document::chart(300, 8.5, 2.0);
    TruthRequest q;
    // Across the first gray patches (0.9 .. 0.35) and their top edge.
    q.s_main = static_cast<std::uint32_t>(chart::kPatchLeft * 300), q.s_sub = static_cast<std::uint32_t>(chart::kPatchTop * 300) - 20;
    q.a_main = 803, q.a_sub = 40;
    q.depth = 1;
    q.mode = TruthMode::gray;
    Image gray = ground_truth(chart.get(), q);
    q.mode = TruthMode::color;
    Image colour = ground_truth(chart.get(), q);
    EXPECT_EQ(colour.channels, 1u);
    EXPECT_EQ(colour.bytes_per_line, 803u / 8);
    EXPECT_EQ(colour.data, gray.data);
    EXPECT_NE(std::count(gray.data.begin(), gray.data.end(), 0xFF), static_cast<std::ptrdiff_t>(gray.data.size()))
        << "the gray patches fall below the threshold";
}

}  // namespace
}  // namespace quorvel::emu::test
