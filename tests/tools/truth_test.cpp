// quorvel-scan on the real plug-in and the emulated scanner: the chart in every format,
// read back with the format's own library, against the emulator's ground truth.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "emulator/emulator.h"
#include "host/emulator_setup.h"
#include "host/loader.h"
#include "image_reader.h"
#include "options.h"
#include "request.h"
#include "tests/tools/own_runtime_folder.h"
#include "truth.h"

// Passed to posix_spawn so that the tool inherits this process's environment, with the
// XDG_RUNTIME_DIR that OwnRuntimeFolder sets.
extern char** environ;

namespace quorvel::scan::testing {
namespace {

namespace fs = std::filesystem;

// Returns the tool's exit code, or -1 when it could not be started or was ended by a signal. The
// arguments are taken by value because the program's path is put in front and argv points into the
// strings; the vector must not change once those pointers are taken.
int run_tool(std::vector<std::string> args, const fs::path& dir) {
    args.insert(args.begin(), QUORVEL_SCAN);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the folder in the child only, so a relative -o name lands in dir while the test
    // keeps its own working folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    // Stays -1 if the spawn fails, a value that WIFEXITED does not take for a normal exit.
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A page as the plug-in delivered it.
struct KeptPage : host::PageSink {
    void begin_page(const host::PageFormat& f) override { format = f; }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        // The size of a line comes from the format, so begin_page() must have been called first. A
        // second page would be added behind the first.
        bytes.insert(bytes.end(), lines, lines + count * format.bytes_per_line);
    }
    void end_page() override {}
    host::PageFormat format;
    std::vector<std::uint8_t> bytes;
};

// The mode, colour code and depth describe in the emulator's and host's terms the scan that args
// ask of the tool. The truth is built from them and not from args, so they have to be changed
// together. The tolerance is in 8-bit steps, or in percent of pixels at depth 1.
struct TruthCase {
    const char* name;
    std::vector<std::string> args;
    const char* file;
    emu::TruthMode mode;
    host::ColorCode color;
    int depth;
    double tolerance;
};

class TruthTest : public ::testing::TestWithParam<TruthCase> {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quorvel-truth-" + std::to_string(::getpid()) + "-" + GetParam().name);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_P(TruthTest, ScanMatchesTheGroundTruth) {
    const TruthCase& tc = GetParam();
    std::vector<std::string> args = tc.args;
    args.insert(args.end(), {"-o", tc.file});
    ASSERT_EQ(run_tool(args, dir), 0);
    const std::string path = (dir / tc.file).string();
    const std::string ext = fs::path(tc.file).extension();
    // at(0) throws when the file holds no image, which fails the test.
    const Image scan = ext == ".png" ? read_png(path) : ext == ".jpg" ? read_jpeg(path)
                       : ext == ".tiff" ? read_tiff(path).at(0) : read_pnm(path).at(0);

    // The same scan from an ideal scanner: the chart at 300 dpi, area from the options.
    const auto chart = emu::Document::chart(300);
    emu::TruthRequest q;
    // The truth takes its size from the scan itself, so compare() judges position and tones here,
    // not whether the size was the one asked for.
    q.a_main = scan.width;
    q.a_sub = scan.height;
    // The left edge goes from millimetres to pixels at 300 dpi: 20 * 300 / 25.4 = 236.2, rounded
    // to 236. It is found only as the first argument, so a case that uses -l has to put it there.
    q.s_main = tc.args.size() > 1 && tc.args[0] == "-l" ? std::lround(std::stod(tc.args[1]) * 300 / 25.4) : 0;
    q.mode = tc.mode;
    q.depth = tc.depth;
    // No case passes a gamma option, so this curve has to be the one the tool uses by default;
    // otherwise the tones would differ all over the page.
    q.tone = tone_tables(QUORVEL_PLUGIN, tc.color, host::GammaCurve::gamma_18);
    const emu::Image truth = emu::ground_truth(chart.get(), q);
    const Match m = compare(scan, truth);
    expect_match(m, tc.tolerance);
    // Recorded for passing cases too, so the test report shows how close each comes to its
    // tolerance.
    RecordProperty("mean_error", std::to_string(m.error));
}

// A case's name becomes part of the test's name and of its folder, so it must be unique and fit
// for both. JPEG is allowed twice the error of the lossless 8-bit and 16-bit cases.
INSTANTIATE_TEST_SUITE_P(
    Chart, TruthTest,
    ::testing::Values(
        // The README's command: no options but the file.
        TruthCase{"default_png", {}, "chart.png", emu::TruthMode::color, host::ColorCode::color, 8, 1.5},
        TruthCase{"gray16_tiff", {"-l", "20", "-x", "120", "-y", "80", "--mode", "gray", "--depth", "16"},
                  "gray.tiff", emu::TruthMode::gray, host::ColorCode::gray, 16, 1.5},
        TruthCase{"color_jpeg", {"-l", "20", "-x", "120", "-y", "80"}, "color.jpg", emu::TruthMode::color,
                  host::ColorCode::color, 8, 3.0},
        TruthCase{"planes_pnm", {"-l", "20", "-x", "120", "-y", "80", "--planes"}, "planes.pnm",
                  emu::TruthMode::color, host::ColorCode::planes, 8, 1.5},
        TruthCase{"green_png", {"-l", "20", "-x", "120", "-y", "80", "--mode", "gray", "--dropout", "green"},
                  "green.png", emu::TruthMode::green, host::ColorCode::green, 8, 1.5},
        TruthCase{"lineart_pnm", {"-l", "20", "-x", "120", "-y", "80", "--mode", "lineart"}, "text.pnm",
                  emu::TruthMode::gray, host::ColorCode::gray, 1, 1.0}),
    [](const auto& test) { return std::string(test.param.name); });

// Feeder pages until the feeder is empty, into one multi-page TIFF.
TEST(TruthFeeder, BatchOfChartPages) {
    const fs::path dir = fs::temp_directory_path() / ("quorvel-feeder-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_EQ(run_tool({"--source", "adf", "--batch", "--emu-feeder", "chart,chart", "-y", "50", "-o", "pages.tiff"},
                       dir),
              0);
    const auto pages = read_tiff((dir / "pages.tiff").string());
    // An empty feeder is an error of its own, and leaves no file.
    EXPECT_EQ(run_tool({"--source", "adf", "--batch", "-o", "none.tiff"}, dir), 3);
    EXPECT_FALSE(fs::exists(dir / "none.tiff"));
    // The folder goes before the page count is asserted, so a wrong count does not leave it
    // behind. The pages are already in memory.
    fs::remove_all(dir);
    ASSERT_EQ(pages.size(), 2u);

    const auto chart = emu::Document::chart(300);
    emu::TruthRequest q;
    // The first page sets the size for both; a second page of another size fails in compare().
    q.a_main = pages[0].width;
    q.a_sub = pages[0].height;
    q.tone = tone_tables(QUORVEL_PLUGIN, host::ColorCode::color, host::GammaCurve::gamma_18);
    const emu::Emulator model;
    const emu::Image truth = model.ground_truth(q, chart.get());
    for (const Image& page : pages) {
        expect_match(compare(page, truth), 1.5);
    }
}

// The first line is the top of the glass: the plug-in's skip and the device's motion agree
// on where reading begins.
TEST(TruthRegistration, ChartStartsAtTheTopOfTheGlass) {
    const fs::path dir = fs::temp_directory_path() / ("quorvel-registration-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_EQ(run_tool({"-x", "120", "-y", "80", "-o", "top.png"}, dir), 0);
    const Image scan = read_png((dir / "top.png").string());
    fs::remove_all(dir);
    emu::TruthRequest q;
    q.a_main = scan.width;
    q.a_sub = scan.height;
    q.tone = tone_tables(QUORVEL_PLUGIN, host::ColorCode::color, host::GammaCurve::gamma_18);
    const auto chart = emu::Document::chart(300);
    // The area begins at the request's default start, and expect_match() allows one line or pixel
    // of shift, so a start that is off by two lines fails.
    expect_match(compare(scan, emu::ground_truth(chart.get(), q)), 1.5);
}

// The plug-in's preview needs the scan mode a scanner keeps for it: then it starts with the
// device's preview command and the device's preview settings (after the calibration a
// session's first scan needs). Without that mode it is an ordinary scan.
TEST(TruthPreview, QuickPreviewWhereTheScannerKeepsItsMode) {
    // Loaded once and kept outside the loop, because the clients of both rounds use its api().
    const host::Plugin plugin = host::Plugin::load(QUORVEL_PLUGIN);
    for (const bool keeps : {true, false}) {
        SCOPED_TRACE(keeps ? "preview mode kept" : "no preview mode");
        host::EmulatorOptions o;
        o.preview_mode = keeps;
        const auto device = host::open_emulator(o, 300);
        host::Client client(plugin.api(), *device);
        // Asked before the scan: the mode depends on what the scanner keeps, not on a preview
        // having run.
        EXPECT_EQ(client.parameters().mode, keeps ? 1 : 0);
        const host::ScanRequest r = host::preview_request(client.identity());
        KeptPage page;
        client.scan_page(r, page);
        const emu::ExchangeLog& log = device->device().log();
        // The preview command must be in the log exactly when the mode is kept; without it the log
        // must hold none.
        EXPECT_EQ(log.find(0x1E, 0x48).empty(), !keeps) << "SCAN_PRE_IMAGE_CMD";
        ASSERT_EQ(page.format.width, 2550u);
        ASSERT_EQ(page.format.height, 2635u);
        ASSERT_EQ(page.bytes.size(), page.format.bytes_per_line * page.format.height);
        // An ordinary scan has only its page size checked; the pixels are compared just for the
        // real preview.
        if (!keeps) continue;

        // The middle of the glass.
        constexpr std::uint32_t left = 640, width = 1270;
        // Columns 640 to 1909 of 2550, which leaves 640 on either side. The part is copied into an
        // Image because compare() works on that type.
        Image middle;
        middle.width = width, middle.height = page.format.height, middle.channels = 3, middle.depth = 8;
        for (std::uint32_t y = 0; y < middle.height; ++y) {
            // Three channels of one byte each, so the left edge lies left * 3 bytes into the line.
            const std::uint8_t* line = page.bytes.data() + y * page.format.bytes_per_line + left * 3;
            middle.samples.insert(middle.samples.end(), line, line + width * 3);
        }
        emu::TruthRequest q;
        // The other requests here leave res_sub at its default. Without this value the truth's
        // lines would be spaced differently from the preview's and the two would drift apart down
        // the page.
        q.res_sub = 225;
        q.s_main = left;
        q.a_main = width;
        q.a_sub = middle.height;
        // Taken from the device that has just made this preview, so these are the tables the
        // preview itself used. tone_tables() would run an ordinary scan instead.
        q.tone = device->device().tone_tables();
        const auto chart = emu::Document::chart(300);
        const Match m = compare(middle, emu::ground_truth(chart.get(), q));
        RecordProperty("preview_error", std::to_string(m.error));
        expect_match(m, 3.5);
    }
}

// Written through the tool's encoder thread at any compression, a scan holds the very samples
// the plug-in delivers when the same scan is taken directly from a scanner just switched on.
// A strip of the chart across the glass, larger than the encoder's ring.
TEST(TruthEncoder, EveryCompressionHoldsThePixelsOfTheDirectScan) {
    // Shared by the direct scan and every run of the tool; a different area in one of them would
    // make the samples incomparable.
    const std::vector<std::string> strip = {"-t", "40", "-y", "60"};
    KeptPage direct;
    {
        std::vector<std::string> args = strip;
        // The parser expects the program's name first, as in a real argv. Going through
        // parse_options() and build_request() gives the direct scan the request the tool would
        // make from the same options.
        args.insert(args.begin(), "quorvel-scan");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        const Options o = parse_options(static_cast<int>(argv.size()), argv.data());
        const host::Plugin plugin = host::Plugin::load(QUORVEL_PLUGIN);
        // A fresh emulator for the direct scan, as each run of the tool starts in a process of its
        // own. The enclosing block ends this session before the first of those runs.
        const auto device = host::open_emulator({}, 300);
        host::Client client(plugin.api(), *device);
        client.scan_page(build_request(o, client.identity()), direct);
    }
    ASSERT_EQ(direct.format.width, 2550u);
    ASSERT_EQ(direct.bytes.size(), std::size_t{direct.format.bytes_per_line} * direct.format.height);
    // Widened to the type of Image::samples so that the two can be compared directly; at 8 bits
    // each byte is one sample.
    const std::vector<std::uint16_t> delivered(direct.bytes.begin(), direct.bytes.end());

    const fs::path dir = fs::temp_directory_path() / ("quorvel-encoder-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        std::vector<std::string> args;
        const char* file;
        bool compressed;
        // Left at 0 for the PNG cases, for which the reader is expected to report 0 as well.
        int tiff_compression = 0;  // the TIFF's compression tag
    };
    const Case cases[] = {
        {{}, "default.png", true},
        {{"--png-level", "0"}, "stored.png", false},
        {{"--png-level", "1"}, "fast.png", true},
        {{}, "default.tiff", true, 5},  // LZW
        {{"--tiff-compression", "none"}, "none.tiff", false, 1},
        {{"--tiff-compression", "deflate"}, "deflate.tiff", true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = strip;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-o", c.file});
        ASSERT_EQ(run_tool(args, dir), 0);
        const std::string path = (dir / c.file).string();
        const Image image = fs::path(c.file).extension() == ".png" ? read_png(path) : read_tiff(path).at(0);
        EXPECT_EQ(image.compression, c.tiff_compression);
        EXPECT_EQ(image.width, direct.format.width);
        EXPECT_EQ(image.height, direct.format.height);
        // Compared as a single truth value, so a failure prints the message and not the samples.
        EXPECT_TRUE(image.samples == delivered) << "the samples differ from the direct scan";
        // Checks both directions: a compressed file must be smaller than the raw samples, and an
        // uncompressed one must not be, since it holds all of them plus its headers. A level or
        // compression option that had no effect would show here.
        EXPECT_EQ(fs::file_size(path) < direct.bytes.size(), c.compressed) << fs::file_size(path) << " bytes";
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::scan::testing
