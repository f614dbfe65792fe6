// The factory lamp test through the host protocol against the emulated scanner: three
// plane transfers with their headers, the planes of the processed capture, and the
// lamp-off variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "api/interpreter.h"
#include "../pipeline/host_scan.h"
#include "emulated_scanner.h"
#include "variable.h"

namespace quorvel::test {
namespace {

constexpr std::size_t kPlane = 10200;

struct Planes {
    std::vector<Bytes> headers, data;
};

class LampTestScans : public HostScanTest {
protected:
    void SetUp() override
    {
        HostScanTest::SetUp();
        ASSERT_TRUE(start()) << traffic();
    }

    // The command, then header and plane three times with the host's ACK in between.
    Planes run(std::uint8_t code)
    {
        Planes p;
        EXPECT_TRUE(host_write({0x1B, code}));
        for (int n = 0; n < 3; ++n) {
            p.headers.push_back(host_read(4));
            p.data.push_back(host_read(kPlane));
            if (n < 2) {
                EXPECT_TRUE(host_write({0x06}));
            }
        }
        return p;
    }

    std::size_t sent_since(std::size_t from, std::uint8_t code)
    {
        const auto& all = device().log().exchanges();
        std::size_t n = 0;
        for (std::size_t i = from; i < all.size(); ++i) n += all[i].prefix == 0x1E && all[i].code == code;
        return n;
    }
};

// The headers announce 10200 bytes and name red, green, then blue as the last plane.
void expect_headers(const Planes& p)
{
    const std::uint8_t colours[3] = {0x08, 0x04, 0x2C};
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(p.headers[n].size(), 4u);
        EXPECT_EQ(p.headers[n][0], 0x02);
        EXPECT_EQ(p.headers[n][1] & 0x2C, colours[n]) << "plane " << n;
        EXPECT_EQ(p.headers[n][2], 0xD8);
        EXPECT_EQ(p.headers[n][3], 0x27);
        EXPECT_EQ(p.data[n].size(), kPlane);
    }
}

double mean(const Bytes& plane) { return std::accumulate(plane.begin(), plane.end(), 0.0) / plane.size(); }

// The position pattern: an 8-bit sample is 64 x channel + capture line, flat along the line.
// The noise filter leaves such a ramp alone, so the brightest 8-line mean is that of capture
// lines 24 to 31, whose mean truncates to 27: each plane holds 64 x channel + 27 throughout.
class LampTestPatternScans : public LampTestScans {
protected:
    LampTestPatternScans() { config.source = emu::ImageSource::pattern; }
};

TEST_F(LampTestPatternScans, PlanesComeRedGreenBlueFromTheProcessedCapture)
{
    const Planes p = run(0xCB);
    expect_headers(p);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(p.data[c], Bytes(kPlane, std::uint8_t(64 * c + 27))) << "plane " << c;
    EXPECT_EQ(TheScanner->image_data, nullptr) << "the last plane releases the image";
    EXPECT_EQ(TheScanner->DataBuffer, nullptr);
    // The capture: 34 lines of 10208 pixels at 1200 dpi, the last 8 pixels not sent.
    const auto captures = device().log().find(0x1E, 0x47);
    ASSERT_FALSE(captures.empty());
    EXPECT_EQ(device().graphic().line_to_read, 34u);
    EXPECT_EQ(device().graphic().pixel_end - device().graphic().pixel_start, 10208u);
    EXPECT_FALSE(device().scanning());
    EXPECT_DEVICE_CLEAN();
}

TEST_F(LampTestScans, LampOnSeesTheWhiteStripAndLampOffSeesDark)
{
    // The carriage rests over the white calibration strip.
    const Planes on = run(0xCB);
    expect_headers(on);
    for (int c = 0; c < 3; ++c) EXPECT_GT(mean(on.data[c]), 150) << "plane " << c;
    EXPECT_NE(device().lamp_selection(), 0) << "the lamp stays on";

    clock.clear();
    const std::size_t from = device().log().exchanges().size();
    const Planes off = run(0xD1);
    expect_headers(off);
    for (int c = 0; c < 3; ++c) {
        EXPECT_LT(mean(off.data[c]), 10) << "plane " << c;
        EXPECT_LT(mean(off.data[c]), mean(on.data[c]) / 10) << "plane " << c;
    }
    EXPECT_EQ(device().lamp_selection(), 0) << "the lamp is left off";
    EXPECT_EQ(device().shutter(), 0u) << "the capture has no exposure";
    const auto& sleeps = clock.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 500u), sleeps.end()) << "the lamp goes dark first";
    EXPECT_GE(sent_since(from, 0x47), 2u) << "calibrated, then captured";
    EXPECT_FALSE(device().scanning());
    EXPECT_DEVICE_CLEAN();
}

TEST_F(LampTestScans, ATestWaitsForTheEndOfARunningScan)
{
    // The capture takes the scan's buffers and the device: while the scan runs, both lamp
    // tests are refused as every factory command is, and the scan goes on.
    ScanSettings s;
    s.line_counter = 4;
    s.length = 8;
    apply(s);
    ASSERT_TRUE(host_write({0x1C, 0x47}));
    ASSERT_EQ(host_read(14).size(), 14u);
    ASSERT_EQ(host_read(4 * host_line_bytes(s) + 1).size(), 4 * host_line_bytes(s) + 1);
    ASSERT_EQ(Scan_Info.Scan_In_Progress, 1);
    EXPECT_FALSE(host_write({0x1B, 0xCB}));
    EXPECT_FALSE(host_write({0x1B, 0xD1}));
    ASSERT_TRUE(host_write({0x06}));
    ASSERT_EQ(host_read(4 * host_line_bytes(s) + 1).size(), 4 * host_line_bytes(s) + 1);
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
    EXPECT_TRUE(device().log().find(0x1E, 0x18).empty()) << "the scan was cancelled";

    const Planes off = run(0xD1);
    expect_headers(off);
    for (int c = 0; c < 3; ++c) EXPECT_LT(mean(off.data[c]), 10) << "plane " << c;
    EXPECT_TRUE(scanner_buffers_released());
    EXPECT_FALSE(device().scanning());
    EXPECT_DEVICE_CLEAN();
}

// A lamp that does not warm up ends the test after three minutes of polling; the plug-in
// then tests the lamp once it is warm.
TEST_F(LampTestScans, AWarmUpThatNeverEndsIsGivenUp)
{
    ASSERT_TRUE(host_write({0x1B, 'F'}));
    ASSERT_EQ(host_read(4).size(), 4u);
    device().set_lamp_warmup(3600000);
    clock.clear();
    const Planes failed = run(0xCB);
    const auto& sleeps = clock.sleeps();
    const std::uint64_t waited = std::accumulate(sleeps.begin(), sleeps.end(), std::uint64_t{0});
    EXPECT_GE(waited, 170000u);
    EXPECT_LE(waited, 181000u);
    EXPECT_TRUE(device().log().find(0x1E, 0x47).empty()) << "captured with a cold lamp";
    for (const Bytes& plane : failed.data) EXPECT_EQ(plane, Bytes(plane.size(), 0));

    device().set_lamp_warmup(0);
    const Planes on = run(0xCB);
    expect_headers(on);
    for (int c = 0; c < 3; ++c) EXPECT_GT(mean(on.data[c]), 150) << "plane " << c;
    EXPECT_DEVICE_CLEAN();
}

// After a feeder page the carriage waits at the feeder window with the feeder's motor
// selected; the lamp test brings it home and captures the strip there.
class LampTestAfterFeederScans : public LampTestScans {
protected:
    LampTestAfterFeederScans() { config.option = emu::OptionUnit::feeder; }
};

TEST_F(LampTestAfterFeederScans, CapturesTheStripAtHome)
{
    device().load_feeder({emu::Document::uniform({0.2f, 0.2f, 0.2f}, 8.5, 2.0)});
    ScanSettings s;
    s.option = 1;
    s.dpi_main = s.dpi_sub = 150;
    s.line_counter = 10;
    apply(s);
    ASSERT_EQ(esc_g_scan().failure, "");
    ASSERT_TRUE(device().feeder_motor_selected());
    ASSERT_LT(device().carriage_position(), -900) << "the carriage is not at the feeder window";

    const Planes on = run(0xCB);
    expect_headers(on);
    for (int c = 0; c < 3; ++c) EXPECT_GT(mean(on.data[c]), 150) << "plane " << c;
    EXPECT_FALSE(device().feeder_motor_selected());
    EXPECT_NEAR(device().carriage_position(), 0, 40) << "the capture was not taken over the strip";
    EXPECT_DEVICE_CLEAN();
}

// A lamp test after a scan sets every flag its capture depends on: a preview leaves its
// shutter and run-in behind, a single-channel scan its one-colour reading.
struct EarlierScan {
    const char* name;
    std::uint8_t colour;
    bool (*left_set)();  // the flag that scan leaves behind is set
};

void PrintTo(const EarlierScan& e, std::ostream* os) { *os << e.name; }

class LampTestAfterScans : public LampTestScans, public ::testing::WithParamInterface<EarlierScan> {
protected:
    LampTestAfterScans()
    {
        // Scan mode 1 comes only from the device's parameter block: at 150 dpi over 1274
        // pixels with tone curve 4 it makes colour a preview and gray a single channel.
        Bytes& b = config.scan_parameters = emu::default_scan_parameters();
        auto put = [&b](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put(0, 150), put(4, 150), put(16, 1274), put(20, 150);
        b[24] = GetParam().colour;
        b[27] = 1;
    }
};

TEST_P(LampTestAfterScans, CaptureIsTheLampTestsOwn)
{
    ASSERT_TRUE(host_write({0x1B, 0x47}));
    const Bytes header = host_read(4);
    ASSERT_EQ(header.size(), 4u);
    ASSERT_FALSE(host_read(static_cast<std::size_t>(header[2] | header[3] << 8)).empty());
    ASSERT_TRUE(host_write({0x18}));
    ASSERT_EQ(host_read(1), Bytes{0x06});
    ASSERT_TRUE(GetParam().left_set()) << "the earlier scan is not what the case names";

    const Planes on = run(0xCB);
    expect_headers(on);
    for (int c = 0; c < 3; ++c) EXPECT_GT(mean(on.data[c]), 150) << "plane " << c;
    EXPECT_EQ(device().graphic().color, 0) << "all three colours";
    EXPECT_EQ(device().shutter(), Led_Shutter_Time);
    EXPECT_DEVICE_CLEAN();
}

INSTANTIATE_TEST_SUITE_P(
    Flags, LampTestAfterScans,
    ::testing::Values(EarlierScan{"after_a_preview", 0x13, [] { return Scan_Info.Preview == 1; }},
                      EarlierScan{"after_a_single_channel_scan", 0x20,
                                  [] { return Scan_Info.Mono_Discard_0 == 1; }}),
    [](const ::testing::TestParamInfo<EarlierScan>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvel::test
