// Feeder pages through the host protocol against the emulated scanner: the page end (white
// after it, one stop), the discarded rest of a long page, repeat pages that skip the
// calibration and the carriage positioning, pages that start afresh, the carriage coming
// back, the empty feeder, and the image against the emulator's ground truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "../pipeline/host_scan.h"
#include "api/interpreter.h"
#include "variable.h"

namespace quorvel::test {
namespace {

constexpr std::uint8_t kDevice = 0x1E;
constexpr std::uint8_t kScanImage = 0x47;
constexpr std::uint8_t kStop = 0x28;
constexpr std::uint8_t kCancel = 0x18;
constexpr std::uint8_t kMotorSwitch = 0x25;
constexpr std::uint8_t kMoveMotor = 0x05;
constexpr std::uint8_t kLampSelect = 0xA2;
constexpr std::uint8_t kCarriageReturn = 0xFA;
constexpr std::uint8_t kReadModeHome = 0x20;  // the carriage returns after the capture

std::shared_ptr<emu::Document> sheet(double inches, float reflectance = 0.5f)
{
    return emu::Document::uniform({reflectance, reflectance, reflectance}, 8.5, inches);
}

class FeederScans : public HostScanTest {
protected:
    FeederScans() { config.option = emu::OptionUnit::feeder; }
    void SetUp() override
    {
        HostScanTest::SetUp();
        ASSERT_TRUE(start()) << traffic();
    }

    std::size_t mark() { return device().log().exchanges().size(); }
    // Commands of this code the device received since `from`.
    std::size_t sent(std::size_t from, std::uint8_t code)
    {
        const auto& all = device().log().exchanges();
        std::size_t n = 0;
        for (std::size_t i = from; i < all.size(); ++i)
            n += all[i].prefix == kDevice && all[i].code == code;
        return n;
    }
    // Reads of scan data after the last scan command.
    std::size_t reads_after_last_scan()
    {
        const auto& log = device().log();
        const std::size_t from = log.find(kDevice, kScanImage).back()->first_transfer;
        std::size_t reads = 0;
        for (std::size_t i = from; i < log.transfers().size(); ++i) reads += !log.transfers()[i].write;
        return reads;
    }

    ScanSettings page(std::uint16_t lines, std::uint8_t colour = 0x13) const
    {
        ScanSettings s;
        s.option = 1;
        s.width = 64;
        s.length = lines;
        s.colour = colour;
        return s;
    }

    // One page with these settings; the scan must run to its last block.
    ScanResult scan_page(const ScanSettings& s)
    {
        apply(s);
        ScanResult r = esc_g_scan();
        EXPECT_EQ(r.failure, "") << traffic();
        EXPECT_EQ(r.image().size(), s.length * host_line_bytes(s));
        return r;
    }
};

// Lines of a host image that are white from end to end.
std::vector<bool> white_lines(const Bytes& image, std::size_t line_bytes)
{
    std::vector<bool> white;
    for (std::size_t at = 0; at + line_bytes <= image.size(); at += line_bytes)
        white.push_back(std::all_of(image.begin() + at, image.begin() + at + line_bytes,
                                    [](std::uint8_t b) { return b == 0xFF; }));
    return white;
}

// The page ends inside the area, ends with it, or goes on past it: white after the page
// end, the device stopped once as soon as the page is done (and no read after that), or,
// for a page longer than the area, its remaining lines read and dropped without a stop.
TEST_F(FeederScans, ThePageEndInsideAtAndAfterTheArea)
{
    struct Case {
        double page_inches;
        std::uint16_t lines;
        int first_white;  // -1: none
        bool stopped;
    };
    // 300 dpi: a page of 0.5 inch is 150 lines; the device reads 0.3 inch (90 lines) on.
    const Case cases[] = {{0.5, 200, 150, true}, {1.0, 300, -1, true}, {1.0, 301, 300, true},
                          {2.0, 150, -1, false}, {1.2, 300, -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.page_inches) + " inch page, " + std::to_string(c.lines) +
                     " lines");
        device().load_feeder({sheet(c.page_inches)});
        const ScanSettings s = page(c.lines);
        const std::size_t from = mark();
        const ScanResult r = scan_page(s);
        const std::vector<bool> white = white_lines(r.image(), host_line_bytes(s));
        const auto first = std::find(white.begin(), white.end(), true);
        EXPECT_EQ(first == white.end() ? -1 : int(first - white.begin()), c.first_white);
        EXPECT_TRUE(std::all_of(first, white.end(), [](bool w) { return w; }))
            << "nothing but white after the page end";
        EXPECT_EQ(sent(from, kStop), c.stopped ? 1u : 0u);
        EXPECT_EQ(sent(from, kCancel), 0u);
        if (c.stopped) {
            // The stop's one-byte answer is the last thing read.
            const auto& log = device().log();
            EXPECT_EQ(log.transfers().size(), log.exchanges().back().first_transfer + 2);
            EXPECT_EQ(log.exchanges().back().code, kStop);
            EXPECT_LT(Transfer_Info.CurrentReadLineFrScn, Transfer_Info.TotalLineToReadFrScn);
        } else {
            EXPECT_EQ(Transfer_Info.CurrentReadLineFrScn, Transfer_Info.TotalLineToReadFrScn)
                << "the rest of the page is read and dropped";
        }
        EXPECT_FALSE(device().scanning());
        EXPECT_TRUE(scanner_buffers_released());
        EXPECT_EQ(device().feeder_pages_left(), 0u);
    }
    EXPECT_EQ(device().pages_ejected(), std::size(cases));
    EXPECT_DEVICE_CLEAN();
}

// Sample (x, y, c) of a host image in the layout of its colour code and depth.
std::uint32_t host_sample(const Bytes& image, const ScanSettings& s, std::uint32_t x,
                          std::uint32_t y, std::uint32_t c)
{
    const std::size_t line = host_line_bytes(s);
    const std::uint8_t* row = image.data() + y * line;
    if (s.bits == 1) return (row[x / 8] >> (7 - x % 8)) & 1;
    std::size_t sample;
    if (s.colour == 0x13) sample = 3 * x + c;
    else if (s.colour == 0x12) sample = c * s.width + x;
    else sample = x;
    return s.bits == 16 ? row[2 * sample] | row[2 * sample + 1] << 8 : row[sample];
}

// Mean absolute difference per sample in 8-bit steps; for one bit, the share of pixels that
// differ, in percent.
double difference_from_truth(const Bytes& image, const ScanSettings& s, const emu::Image& truth)
{
    EXPECT_EQ(truth.width, s.width);
    EXPECT_EQ(truth.height, s.length);
    if (truth.width != s.width || truth.height != s.length) return 1e9;
    const double scale = s.bits == 16 ? 1.0 / 257 : s.bits == 1 ? 100 : 1;
    double sum = 0;
    long n = 0;
    for (std::uint32_t y = 0; y < s.length; ++y)
        for (std::uint32_t x = 0; x < s.width; ++x)
            for (std::uint32_t c = 0; c < truth.channels; ++c, ++n)
                sum += std::abs(double(host_sample(image, s, x, y, c)) - truth.sample(x, y, c));
    return sum / n * scale;
}

// The chart's gray and colour patches, an inch in from the page's left edge: a page scanned
// in any mode comes out as an ideal scanner would give it, neither mirrored nor with its
// colours reversed or misregistered.
TEST_F(FeederScans, PagesMatchTheGroundTruthInEveryMode)
{
    struct Mode {
        std::uint8_t colour, bits;
        emu::TruthMode truth;
        std::uint8_t line_counter;
        bool fs;
    };
    const Mode modes[] = {{0x13, 8, emu::TruthMode::color, 0, false},
                          {0x13, 16, emu::TruthMode::color, 30, true},
                          {0x12, 8, emu::TruthMode::color, 0, true},
                          {0x12, 8, emu::TruthMode::color, 30, false},
                          {0x00, 8, emu::TruthMode::gray, 30, false},
                          {0x30, 16, emu::TruthMode::blue, 0, true},
                          {0x10, 1, emu::TruthMode::red, 30, false}};
    const auto chart = emu::Document::chart(300, 8.5, 11.0);
    for (const Mode& m : modes) {
        ScanSettings s = page(300, m.colour);
        s.bits = m.bits;
        s.x = 300;
        s.y = 600;
        s.width = 1200;
        s.line_counter = m.line_counter;
        SCOPED_TRACE("colour 0x" + std::to_string(m.colour) + ", " + std::to_string(m.bits) +
                     " bits, " + (m.fs ? "FS G" : "ESC G"));
        device().load_feeder({chart});
        apply(s);
        const ScanResult r = m.fs ? fs_g_scan() : esc_g_scan();
        ASSERT_EQ(r.failure, "") << traffic();
        ASSERT_EQ(r.image().size(), s.length * host_line_bytes(s));
        emu::TruthRequest q;
        q.s_main = s.x;
        q.s_sub = s.y;
        q.a_main = s.width;
        q.a_sub = s.length;
        q.mode = m.truth;
        q.depth = m.bits;
        q.threshold = s.threshold;
        q.tone = device().tone_tables();
        const emu::Image truth = device().ground_truth(q, chart.get());
        EXPECT_LE(difference_from_truth(r.image(), s, truth), m.bits == 1 ? 1.0 : 1.5);
    }
    EXPECT_DEVICE_CLEAN();
}

TEST_F(FeederScans, AJamEndsTheScanWithTheErrorStatus)
{
    // The page jams half an inch in: the device marks its blocks from there, FS G reports
    // it after the block, cancels the device scan and tells the device it was aborted.
    device().load_feeder({sheet(2.0), sheet(1.0)});
    ScanSettings s = page(300);
    s.line_counter = 30;
    apply(s);
    device().faults().paper_jam(0.5);
    const std::size_t from = mark();
    const ScanResult r = fs_g_scan();
    EXPECT_EQ(r.failure, "data block refused") << "no block after the error";
    ASSERT_FALSE(r.blocks.empty());
    EXPECT_EQ(r.blocks.back().status, 0x80);
    for (std::size_t i = 0; i + 1 < r.blocks.size(); ++i) EXPECT_EQ(r.blocks[i].status, 0x00);
    EXPECT_LT(r.blocks.size(), 10u);
    EXPECT_EQ(sent(from, kCancel), 1u);
    EXPECT_EQ(sent(from, 0x55), 1u);
    EXPECT_EQ(device().log().find(kDevice, 0x55).back()->ack, 0x06);
    EXPECT_TRUE(device().paper_jammed());
    EXPECT_FALSE(device().scanning());
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
    EXPECT_TRUE(scanner_buffers_released());
    // The host learns why from the status: a fatal error with the feeder's jam bits.
    const Bytes status = request(0x66);
    ASSERT_EQ(status.size(), 42u);
    EXPECT_EQ(status[0], 0x81);
    EXPECT_EQ(status[1] & 0x24, 0x24);
    EXPECT_DEVICE_CLEAN();
}

TEST_F(FeederScans, ACancelledPageSendsTheCarriageHomeAndTheNextPageStartsAfresh)
{
    device().load_feeder({sheet(2.0), sheet(2.0)});
    ScanSettings s = page(300);
    s.line_counter = 30;
    apply(s);
    ASSERT_TRUE(host_write({0x1B, 0x47}));
    ASSERT_EQ(host_read(6).size(), 6u);
    ASSERT_EQ(host_read(30 * host_line_bytes(s)).size(), 30 * host_line_bytes(s));
    const std::size_t from = mark();
    ASSERT_TRUE(host_write({0x18}));
    EXPECT_EQ(host_read(1), Bytes{0x06});
    EXPECT_EQ(sent(from, kCancel), 1u);
    EXPECT_FALSE(device().scanning());
    EXPECT_FALSE(device().carriage_away());
    EXPECT_TRUE(scanner_buffers_released());
    EXPECT_EQ(device().pages_ejected(), 1u);

    const std::size_t next = mark();
    scan_page(s);
    EXPECT_EQ(Scan_Info.ADF_reinit, 1) << "the carriage went home with the cancel";
    EXPECT_GT(sent(next, kScanImage), 1u);
    EXPECT_EQ(device().pages_ejected(), 2u);
    EXPECT_DEVICE_CLEAN();
}

TEST_F(FeederScans, RepeatPagesSkipCalibrationAndCarriagePositioning)
{
    device().load_feeder({sheet(1.0), sheet(1.0), sheet(1.0)});
    const ScanSettings s = page(150);
    std::vector<Bytes> images;
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("page " + std::to_string(n + 1));
        const std::size_t from = mark();
        images.push_back(scan_page(s).image());
        if (n == 0) {
            EXPECT_EQ(Scan_Info.ADF_reinit, 1);
            EXPECT_GT(sent(from, kScanImage), 1u) << "calibration captures before the page";
            EXPECT_EQ(sent(from, kMotorSwitch), 2u) << "to the carriage and back to the feeder";
            EXPECT_GE(sent(from, kMoveMotor), 1u) << "back to the feeder window";
            EXPECT_GE(sent(from, kLampSelect), 1u);
        } else {
            EXPECT_EQ(Scan_Info.ADF_reinit, 0);
            EXPECT_EQ(Scan_Info.ADF_Crgrtn_Count, n);
            EXPECT_EQ(TheScanner->bADFSameParam, 1);
            EXPECT_EQ(sent(from, kScanImage), 1u) << "the page alone\n" << device().log().print(from);
            EXPECT_EQ(sent(from, kMotorSwitch), 0u);
            EXPECT_EQ(sent(from, kMoveMotor), 0u);
            EXPECT_EQ(sent(from, kLampSelect), 0u);
            EXPECT_EQ(sent(from, kCarriageReturn), 0u);
        }
        EXPECT_EQ(device().graphic().read_mode & kReadModeHome, 0) << "the carriage stays out";
        EXPECT_NEAR(device().carriage_position(), -961, 1) << "at the feeder window";
        EXPECT_EQ(device().pages_ejected(), std::size_t(n + 1));
        EXPECT_FALSE(device().scanning());
    }
    // A repeat page is scanned with the first page's calibration: the same gray.
    for (int n = 1; n < 3; ++n) {
        long difference = 0;
        for (std::size_t i = 0; i < images[0].size(); ++i)
            difference += std::abs(int(images[n][i]) - int(images[0][i]));
        EXPECT_LT(double(difference) / images[0].size(), 1.5) << "page " << n + 1;
    }
    EXPECT_DEVICE_CLEAN();
}

TEST_F(FeederScans, APageWithOtherSettingsStartsAfresh)
{
    device().load_feeder({sheet(1.0), sheet(1.0)});
    scan_page(page(150));
    const std::size_t from = mark();
    scan_page(page(150, 0x00));
    EXPECT_EQ(Scan_Info.ADF_reinit, 1);
    EXPECT_EQ(Scan_Info.ADF_Crgrtn_Count, 0);
    EXPECT_EQ(sent(from, kCarriageReturn), 1u) << "the carriage was still out";
    EXPECT_GT(sent(from, kScanImage), 1u) << "calibrated again";
    EXPECT_EQ(sent(from, kMotorSwitch), 2u);
    EXPECT_GE(sent(from, kMoveMotor), 1u);
    EXPECT_NEAR(device().carriage_position(), -961, 1);
    EXPECT_EQ(device().pages_ejected(), 2u);
    EXPECT_DEVICE_CLEAN();
}

TEST_F(FeederScans, AnEmptyFeederIsReportedInTheHeader)
{
    device().load_feeder({});
    const std::size_t scans = device().log().find(kDevice, kScanImage).size();
    for (std::uint8_t counter : {0, 10}) {
        ScanSettings s = page(100);
        s.line_counter = counter;
        apply(s);
        ASSERT_TRUE(host_write({0x1B, 0x47}));
        const Bytes header = host_read(counter ? 6 : 4);
        ASSERT_FALSE(header.empty());
        EXPECT_EQ(header[0], 0x02);
        EXPECT_EQ(header[1] & 0x80, 0x80);
        EXPECT_TRUE(std::all_of(header.begin() + 2, header.end(), [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(TheScanner->ADF_Error, 1);
        // The command is over: the next write is a new command (ESC I, 10 identity bytes).
        EXPECT_EQ(request(0x49).size(), 10u);
    }
    apply(page(100));
    ASSERT_TRUE(host_write({0x1C, 0x47}));
    const Bytes header = host_read(14);
    ASSERT_EQ(header.size(), 14u);
    EXPECT_EQ(header[1] & 0x80, 0x80);
    EXPECT_TRUE(std::all_of(header.begin() + 2, header.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(device().log().find(kDevice, kScanImage).size(), scans) << "nothing was scanned";
    EXPECT_TRUE(scanner_buffers_released());

    // Paper again: the next page scans.
    device().load_feeder({sheet(1.0)});
    scan_page(page(100));
    EXPECT_EQ(TheScanner->ADF_Error, 0);
    EXPECT_DEVICE_CLEAN();
}

TEST_F(FeederScans, TheCarriageGoesBackAfterThirtyEightRepeatPages)
{
    // Pages shorter than the area: every page ends inside the scan and is stopped there,
    // the one after which the carriage goes back is cancelled instead.
    std::vector<std::shared_ptr<const emu::Document>> pages(41, sheet(0.2));
    device().load_feeder(pages);
    const ScanSettings s = page(90);
    for (int n = 1; n <= 41; ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        const std::size_t from = mark();
        scan_page(s);
        const bool back = n == 40;
        EXPECT_EQ(Scan_Info.ADF_reinit, n == 1 || n == 41 ? 1 : 0);
        EXPECT_EQ(Scan_Info.ADF_Carriage_Back, back ? 1 : 0);
        EXPECT_EQ(Scan_Info.ADF_Crgrtn_Count, n == 1 || n >= 40 ? 0 : n - 1);
        EXPECT_EQ(device().graphic().read_mode & kReadModeHome, back ? kReadModeHome : 0);
        EXPECT_EQ(sent(from, kStop), back ? 0u : 1u);
        EXPECT_EQ(sent(from, kCancel), back ? 1u : 0u);
        EXPECT_EQ(device().carriage_away(), !back);
        if (HasFailure()) break;
    }
    EXPECT_EQ(device().pages_ejected(), 41u);
    EXPECT_DEVICE_CLEAN();
}

TEST_F(FeederScans, AboveThreeHundredDpiTheCarriageGoesBackAfterEveryPage)
{
    device().load_feeder({sheet(1.0), sheet(1.0)});
    ScanSettings s = page(100);
    s.dpi_main = 600;
    s.dpi_sub = 600;
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        const std::size_t from = mark();
        scan_page(s);
        EXPECT_EQ(Scan_Info.ADF_reinit, 1) << "the carriage went home after the page before";
        EXPECT_EQ(Scan_Info.ADF_Carriage_Back, 1);
        EXPECT_GT(sent(from, kScanImage), 1u);
        EXPECT_EQ(device().graphic().read_mode & kReadModeHome, kReadModeHome);
        EXPECT_FALSE(device().carriage_away());
    }
    EXPECT_DEVICE_CLEAN();
}

// Scan mode 1, which only the device's own parameter block can hold: a single-channel scan,
// one sample per pixel from one CCD row. On the feeder blue sees the paper first, so red
// drops twice the row distance before its first line and blue none.
class FeederSingleChannelScans : public FeederScans {
protected:
    FeederSingleChannelScans()
    {
        config.scan_parameters = emu::default_scan_parameters();
        config.scan_parameters[27] = 1;  // scan mode
    }
};

TEST_F(FeederSingleChannelScans, EachRowStartsAtThePageTop)
{
    struct Mode {
        std::uint8_t colour;
        emu::TruthMode truth;
        WORD dropped;  // at 300 dpi the rows lie 4 lines apart
    };
    const Mode modes[] = {{0x10, emu::TruthMode::red, 8},
                          {0x20, emu::TruthMode::green, 4},
                          {0x30, emu::TruthMode::blue, 0},
                          {0x00, emu::TruthMode::green, 4}};
    const auto chart = emu::Document::chart(300, 8.5, 11.0);
    for (const Mode& m : modes) {
        SCOPED_TRACE("colour 0x" + std::to_string(m.colour));
        ASSERT_EQ(setting(0x65, {0x01}), 0x06);                    // ESC e: the feeder
        ASSERT_EQ(setting(0x52, {0x2C, 0x01, 0x2C, 0x01}), 0x06);  // 300 x 300 dpi
        ASSERT_EQ(setting(0x43, {m.colour}), 0x06);
        ASSERT_EQ(setting(0x44, {8}), 0x06);
        ASSERT_EQ(setting(0x41, {0x2C, 0x01, 0x58, 0x02, 0xB0, 0x04, 0x2C, 0x01}), 0x06);
        ASSERT_EQ(setting(0x64, {0}), 0x06);
        applied = ScanSettings{};
        applied.colour = m.colour;
        applied.x = 300, applied.y = 600, applied.width = 1200, applied.length = 300;
        device().load_feeder({chart});
        const ScanResult r = esc_g_scan();
        ASSERT_EQ(r.failure, "") << traffic();
        EXPECT_EQ(Scan_Info.Mono_Discard_0, 1);
        EXPECT_EQ(L2L_Info.wDiscard_Line_no, m.dropped);
        emu::TruthRequest q;
        q.s_main = 300, q.s_sub = 600, q.a_main = 1200, q.a_sub = 300;
        q.mode = m.truth;
        q.tone = device().tone_tables();
        EXPECT_LE(difference_from_truth(r.image(), applied, device().ground_truth(q, chart.get())), 1.5);
        EXPECT_FALSE(device().scanning());
    }
    EXPECT_DEVICE_CLEAN();
}

}  // namespace
}  // namespace quorvel::test
