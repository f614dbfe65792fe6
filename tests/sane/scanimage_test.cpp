// The backend through the real scanimage, as a user runs it: the device list, the
// options, scans against the emulator's ground truth, the feeder, every status a scan can
// end with, a cancel, and scanimage's own backend test.
#include <sane/sane.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <sstream>
#include <regex>
#include <thread>

#include "emulator/emulator.h"
#include "image_reader.h"
#include "sane/option_table.h"
#include "sane_fixture.h"
#include "truth.h"

namespace quorvel::sane::testing {
namespace {

using scan::testing::compare;
using scan::testing::expect_match;
using scan::testing::Image;
using scan::testing::read_pnm;
using scan::testing::tone_tables;

// What scanimage -v says sane_get_parameters announced.
struct Announced {
    std::uint32_t width = 0, height = 0;
    int bits_per_pixel = 0;
};

// Takes the numbers from the verbose line: "scanning image of size 709x473 pixels at 24
// bits/pixel" gives {709, 473, 24}. Without such a line everything is zero, which then fails the
// comparison with a real image.
Announced announced(const std::string& err) {
    std::smatch m;
    static const std::regex size("scanning image of size (\\d+)x(\\d+) pixels at (\\d+) bits/pixel");
    if (!std::regex_search(err, m, size)) return {};
    return {std::uint32_t(std::stoul(m[1])), std::uint32_t(std::stoul(m[2])), std::stoi(m[3])};
}

// Rounds to the nearest pixel: 20 mm at 300 dpi is 236.22, so 236; 80 mm is 944.88, so 945.
std::uint32_t pixels(double mm, unsigned dpi) { return std::uint32_t(std::floor(mm * dpi / 25.4 + 0.5)); }

TEST(SaneDevices, ListedOnlyWhereQuorvelConfEnablesTheEmulator) {
    SaneFolder f("list");
    f.quorvel_conf({"emulator"});
    // Uses run, not scanimage, because the latter would add -d and name the device that the
    // listing is meant to find.
    const Outcome listed = f.run({SCANIMAGE, "-L"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("device `quorvel:emulator' is a Quorvel emulated CCD flatbed"), std::string::npos)
        << listed.out;

    // The sample's state: everything commented out.
    f.write("conf/quorvel.conf", slurp(QUORVEL_SAMPLE_CONF));
    // Each run is a new process that reads the folder afresh, so overwriting quorvel.conf is
    // enough to change the configuration.
    const Outcome none = f.run({SCANIMAGE, "-L"});
    EXPECT_EQ(none.status, 0);  // scanimage's own habit when it finds nothing
    EXPECT_EQ(none.out.find("quorvel:"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("No scanners were identified"), std::string::npos) << none.out;
}

TEST(SaneOptions, EveryOptionWithItsConstraintAndTheFeedersOwn) {
    SaneFolder f("options");
    f.quorvel_conf({"emulator"});
    // -A prints the options without scanning. The value in brackets is the current one, so this
    // run checks the defaults along with the constraints.
    const Outcome flatbed = f.scanimage({"-A"});
    ASSERT_EQ(flatbed.status, 0) << flatbed.err;
    for (const char* line : {"--mode Color|Gray|Lineart [Color]", "--depth 8|16bit [8]",
                             "--resolution 150|225|300|600|900|1200dpi [300]", "--source Flatbed|ADF [Flatbed]",
                             "--preview[=(yes|no)] [no]", "-l 0..215.9mm [0]", "-t 0..297.18mm [0]",
                             "-x 0..215.9mm [215.9]", "-y 0..297.18mm [297.18]",
                             "--threshold 0..255 (in steps of 1) [inactive]", "--dropout None|Red|Green|Blue [inactive]",
                             "--gamma 1.8|Linear [1.8]", "--custom-gamma[=(yes|no)] [no]",
                             "--gamma-table 0..255,... (in steps of 1) [inactive]", "--warmup[=(yes|no)] [yes]",
                             "--scan[=(yes|no)] [no] [hardware]", "--copy[=(yes|no)] [no] [hardware]",
                             "--email[=(yes|no)] [no] [hardware]", "--pdf[=(yes|no)] [no] [hardware]",
                             "--extra[=(yes|no)] [no] [hardware]"}) {
        EXPECT_NE(flatbed.out.find(line), std::string::npos) << line << "\n" << flatbed.out;
    }
    for (const char* group : {"  Standard:", "  Geometry:", "  Enhancement:", "  Advanced:", "  Sensors:"}) {
        EXPECT_NE(flatbed.out.find(group), std::string::npos) << group;
    }

    // Options set on the command line, spelled in any case, reload the others.
    const Outcome feeder = f.scanimage({"--source", "adf", "--mode", "lineart", "--resolution", "1200", "-A"});
    ASSERT_EQ(feeder.status, 0) << feeder.err;
    // The run asked for 1200 dpi, but the feeder's list ends at 600, so 600 is expected. The
    // feeder also lengthens -y from 297.18 to 355.6 mm, and Lineart leaves 1 bit as the only depth
    // and makes threshold and dropout active, which the flatbed run showed as inactive.
    for (const char* line : {"--source Flatbed|ADF [ADF]", "--mode Color|Gray|Lineart [Lineart]",
                             "--depth 1bit [1]", "--resolution 150|225|300|600dpi [600]", "-y 0..355.6mm [355.6]",
                             "--threshold 0..255 (in steps of 1) [128]", "--dropout None|Red|Green|Blue [None]"}) {
        EXPECT_NE(feeder.out.find(line), std::string::npos) << line << "\n" << feeder.out;
    }
}

// One scan and what to hold it against: mode holds the arguments for scanimage, while truth, color
// and depth describe the same scan to the ground truth and the tone tables. The two halves must
// agree, or a correct scan is compared with the wrong image.
struct TruthCase {
    const char* name;
    std::vector<std::string> mode;
    unsigned dpi;
    emu::TruthMode truth;
    host::ColorCode color;
    int depth;
    double tolerance;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing case, in place of
// the struct's raw bytes.
void PrintTo(const TruthCase& c, std::ostream* os) { *os << c.name << " at " << c.dpi << " dpi"; }

class SaneTruth : public ::testing::TestWithParam<TruthCase> {};

// The area: 20 mm from the left, 10 from the top, 60 x 40 mm.
TEST_P(SaneTruth, ScanMatchesTheGroundTruthAndTheAnnouncedSize) {
    const TruthCase& tc = GetParam();
    // The name leaves out the resolution, so the 150 and 300 dpi cases of a mode use the same path
    // in one process. That works because they run one after the other and each folder is removed
    // at the end of its test.
    SaneFolder f(std::string("truth-") + tc.name);
    f.quorvel_conf({"emulator"});
    std::vector<std::string> args = tc.mode;
    // -x and -y are a width and a height, not corners, so the area ends at 80 mm across and 50 mm
    // down. -v is needed for the line that announced() parses.
    args.insert(args.end(), {"--resolution", std::to_string(tc.dpi), "-l", "20", "-t", "10", "-x", "60", "-y", "40",
                             "--format=pnm", "-o", "scan.pnm", "-v"});
    const Outcome r = f.scanimage(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Image> images = read_pnm((f.dir() / "scan.pnm").string());
    ASSERT_EQ(images.size(), 1u);
    const Image& scan = images[0];

    const Announced a = announced(r.err);
    EXPECT_EQ(scan.width, a.width);
    EXPECT_EQ(scan.height, a.height);
    // Announced as bits for a whole pixel: 3 channels of 8 bits make 24, and one channel of 1 bit
    // makes 1.
    EXPECT_EQ(scan.channels * scan.depth, a.bits_per_pixel);
    // Each edge is rounded by itself and the size is the difference, which can differ from
    // rounding the length. The height at 300 dpi is 591 - 118 = 473, while 40 mm alone would round
    // to 472.
    const std::uint32_t width = pixels(80, tc.dpi) - pixels(20, tc.dpi);
    // Lineart packs eight pixels to a byte, so the width is rounded up to whole bytes: 709 becomes
    // 712 at 300 dpi, and 354 becomes 360 at 150.
    EXPECT_EQ(scan.width, tc.depth == 1 ? (width + 7) / 8 * 8 : width);  // the bed has room
    EXPECT_EQ(scan.height, pixels(50, tc.dpi) - pixels(10, tc.dpi));

    // The chart is drawn at no less than 300 dpi, so the 150 dpi cases are compared with truth
    // taken from a finer original.
    const auto chart = emu::Document::chart(std::max(300u, tc.dpi));
    emu::TruthRequest q;
    q.res_main = q.res_sub = tc.dpi;
    q.s_main = pixels(20, tc.dpi);
    q.s_sub = pixels(10, tc.dpi);
    // The size comes from the scan itself, padding included, so that the two images can be
    // compared pixel by pixel. Whether that size is right is checked above.
    q.a_main = scan.width;
    q.a_sub = scan.height;
    q.mode = tc.truth;
    q.depth = tc.depth;
    // The scan sets no --gamma, so the tables use 1.8, the option's default. The colour code must
    // be that of the case's mode.
    q.tone = tone_tables(QUORVEL_PLUGIN, tc.color, host::GammaCurve::gamma_18);
    expect_match(compare(scan, emu::ground_truth(chart.get(), q)), tc.tolerance);
}

// Five modes at each of two resolutions and one dropout case make eleven scans.
std::vector<TruthCase> truth_cases() {
    std::vector<TruthCase> cases;
    for (unsigned dpi : {150u, 300u}) {
        const auto add = [&](const char* name, std::vector<std::string> mode, emu::TruthMode truth,
                             host::ColorCode color, int depth, double tolerance) {
            cases.push_back({name, mode, dpi, truth, color, depth, tolerance});
        };
        add("color8", {"--mode", "Color"}, emu::TruthMode::color, host::ColorCode::color, 8, 1.5);
        add("color16", {"--mode", "Color", "--depth", "16"}, emu::TruthMode::color, host::ColorCode::color, 16, 1.5);
        add("gray8", {"--mode", "Gray"}, emu::TruthMode::gray, host::ColorCode::gray, 8, 1.5);
        add("gray16", {"--mode", "Gray", "--depth", "16"}, emu::TruthMode::gray, host::ColorCode::gray, 16, 1.5);
        // Lineart is compared with the gray truth at depth 1, and with a tolerance of its own.
        add("lineart", {"--mode", "Lineart"}, emu::TruthMode::gray, host::ColorCode::gray, 1, 1.0);
    }
    cases.push_back({"green_dropout", {"--mode", "Gray", "--dropout", "Green"}, 300, emu::TruthMode::green,
                     host::ColorCode::green, 8, 1.5});
    return cases;
}

// The resolution makes the names unique, as GoogleTest requires: color8_150 and color8_300. Names
// may hold only letters, digits and underscores, hence green_dropout.
INSTANTIATE_TEST_SUITE_P(Chart, SaneTruth, ::testing::ValuesIn(truth_cases()), [](const auto& test) {
    return std::string(test.param.name) + "_" + std::to_string(test.param.dpi);
});

TEST(SaneFeeder, BatchWritesOneFilePerSheetThenNoDocuments) {
    SaneFolder f("batch");
    f.quorvel_conf({"emulator", "option feeder chart,chart"});
    // Two sheets are loaded and no page count is given, so scanimage goes on until a start finds
    // the feeder empty. In a batch that is the normal end, with status 0; in a single scan the
    // same condition is the exit status, as SaneStatus checks.
    const Outcome r = f.scanimage({"--source", "ADF", "-y", "40", "--batch=page%d.pnm", "--format=pnm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Document feeder out of documents"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 pages scanned"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(f.dir() / "page3.pnm"));

    const auto chart = emu::Document::chart(300);
    const emu::Emulator model;
    for (const char* name : {"page1.pnm", "page2.pnm"}) {
        SCOPED_TRACE(name);
        const std::vector<Image> pages = read_pnm((f.dir() / name).string());
        ASSERT_EQ(pages.size(), 1u);
        // The page starts at the top edge, so there is one rounding only: 40 mm at the default 300
        // dpi is 472 lines.
        EXPECT_EQ(pages[0].height, pixels(40, 300));
        // Only the size and the tone are set; the rest keeps the request's defaults. Both pages
        // are compared with the same chart because the feeder was given it twice.
        emu::TruthRequest q;
        q.a_main = pages[0].width;
        q.a_sub = pages[0].height;
        q.tone = tone_tables(QUORVEL_PLUGIN, host::ColorCode::color, host::GammaCurve::gamma_18);
        expect_match(compare(pages[0], model.ground_truth(q, chart.get())), 1.5);
    }
}

// scanimage exits with the status of a failed start or read and keeps no image (a failed
// start leaves the file it opened empty).
// Nobody can reach the emulated cover: a jam left from one open is gone at the next, as if
// the user had cleared it meanwhile, and the next sheet scans.
TEST(SaneFeeder, AJamIsClearedByTheNextOpen) {
    SaneFolder f("jam-reopen");
    f.quorvel_conf({"emulator", "option feeder chart,chart", "option fault jam:0.5"});
    // Must come before sane_init: the library finds its configuration folder through the
    // environment.
    f.use_in_this_process();
    // Opens the device, scans one feeder page, closes it and returns the status that ended the
    // page. SANE_STATUS_EOF means that the page was read to its end; anything else is the failure
    // that stopped it.
    const auto feeder_page = [] {
        SANE_Handle h = nullptr;
        EXPECT_EQ(sane_open("quorvel:emulator", &h), SANE_STATUS_GOOD);
        char adf[] = "ADF";
        // SANE passes lengths as 16.16 fixed point, so 40 mm is 40 * 65536 = 2621440.
        SANE_Fixed bottom = SANE_FIX(40);
        sane_control_option(h, SANE_Int(Option::source), SANE_ACTION_SET_VALUE, adf, nullptr);
        sane_control_option(h, SANE_Int(Option::br_y), SANE_ACTION_SET_VALUE, &bottom, nullptr);
        SANE_Status s = sane_start(h);
        std::vector<SANE_Byte> buffer(65536);
        // Reads until the status is no longer good and drops the data. If sane_start failed, the
        // loop does not run and its status is returned.
        for (SANE_Int n = 0; s == SANE_STATUS_GOOD;) s = sane_read(h, buffer.data(), SANE_Int(buffer.size()), &n);
        // A frontend calls sane_cancel after a complete page as well as after a failed one; it
        // ends the scan before the handle is closed.
        sane_cancel(h);
        sane_close(h);
        return s;
    };
    ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(feeder_page(), SANE_STATUS_JAMMED);
    EXPECT_EQ(feeder_page(), SANE_STATUS_EOF);
    sane_exit();
}

// scanimage exits with the SANE_Status value itself, so the exit code and the message on standard
// error are checked against the same condition.
TEST(SaneStatus, EachConditionEndsTheScanWithItsOwnStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> conf;
        std::vector<std::string> args;
        int status;
        const char* text;  // sane_strstatus
    };
    const std::vector<std::string> feeder = {"--source", "ADF", "-y", "40"};
    // Each case brings about one condition. The first has no feeder line, so the ADF is empty;
    // lamp_warming allows a wait of 1 for a lamp that needs 600; empty_area asks for a width of 0.
    const Case cases[] = {
        {"empty_feeder", {"emulator"}, feeder, SANE_STATUS_NO_DOCS, "Document feeder out of documents"},
        {"jam", {"emulator", "option feeder chart", "option fault jam:0.5"}, feeder, SANE_STATUS_JAMMED,
         "Document feeder jammed"},
        {"cover_open", {"emulator", "option feeder chart", "option fault cover-open"}, feeder,
         SANE_STATUS_COVER_OPEN, "Scanner cover is open"},
        {"lamp_warming", {"warmup-timeout 1", "emulator", "option fault warmup:600"}, {"-y", "20"},
         SANE_STATUS_DEVICE_BUSY, "Device busy"},
        {"fatal", {"emulator", "option fault fatal"}, {"-y", "20"}, SANE_STATUS_IO_ERROR, "Error during device I/O"},
        {"empty_area", {"emulator"}, {"-l", "50", "-x", "0"}, SANE_STATUS_INVAL, "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so neither a configuration nor an out.pnm carries over to the
        // next.
        SaneFolder f(std::string("status-") + c.name);
        f.quorvel_conf(c.conf);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format=pnm", "-o", "out.pnm"});
        const Outcome r = f.scanimage(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // Either no file or an empty one is accepted; a single byte would mean that part of a
        // failed scan was kept.
        EXPECT_TRUE(!fs::exists(f.dir() / "out.pnm") || fs::file_size(f.dir() / "out.pnm") == 0);
    }
}

// Interrupted in the middle of a long page, scanimage cancels; the next scan works.
TEST(SaneCancel, InterruptedScanLeavesTheNextOneWorking) {
    SaneFolder f("cancel");
    f.quorvel_conf({"emulator"});
    // Started as a Child because run returns only after the program has ended, and this one has to
    // be signalled while it scans. A whole page at 600 dpi gives time for that, and -p prints the
    // progress that the loop waits for.
    Child slow({SCANIMAGE, "-d", "quorvel:emulator", "--resolution", "600", "--format=pnm", "-o", "big.pnm", "-p"},
               f.env(), f.dir());
    // Progress on standard error says the page is being read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (slow.err_so_far().find("Progress:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Goes to scanimage alone and leaves it to cancel and exit by itself, unlike the SIGKILL that
    // finish sends to the group.
    slow.signal(SIGINT);
    const Outcome cancelled = slow.finish();
    // Equality also shows that scanimage handled the signal: SANE_STATUS_CANCELLED is 2, while a
    // process killed by SIGINT would be reported as 128 + 2 = 130.
    EXPECT_EQ(cancelled.status, SANE_STATUS_CANCELLED) << cancelled.err;
    EXPECT_NE(cancelled.err.find("Operation was canceled"), std::string::npos) << cancelled.err;
    EXPECT_FALSE(fs::exists(f.dir() / "big.pnm"));

    const Outcome next = f.scanimage({"-x", "20", "-y", "20", "--format=pnm", "-o", "small.pnm"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(read_pnm((f.dir() / "small.pnm").string()).at(0).width, pixels(20, 300));
}

// The emulated scanner a quorvel.conf names is one scanner: while this process has it open,
// scanimage finds it busy and is told who has it; the same lines in another quorvel.conf
// make another scanner.
TEST(SaneClaim, ASecondProcessFindsTheScannerBusyUntilTheFirstClosesIt) {
    SaneFolder f("claim"), other("claim-other");
    // Both folders get the same text, so only the place of the file can make them two scanners.
    for (const SaneFolder* folder : {&f, &other}) folder->quorvel_conf({"emulator", "option feeder chart,chart"});
    f.use_in_this_process();
    ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
    SANE_Handle h = nullptr;
    ASSERT_EQ(sane_open("quorvel:emulator", &h), SANE_STATUS_GOOD);
    // -n sets the options but does not scan. The device is still opened, which is all that a claim
    // needs.
    const Outcome busy = f.scanimage({"-n"}, {{"SANE_DEBUG_QUORVEL", "1"}});
    EXPECT_NE(busy.status, 0);
    EXPECT_NE(busy.err.find("open of device quorvel:emulator failed: Device busy"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("in use by process " + std::to_string(::getpid())), std::string::npos) << busy.err;
    // Runs while h is still open, so success here shows that the claim does not reach the other
    // folder's scanner.
    const Outcome elsewhere = other.scanimage({"-n"});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    // The next run comes after the close but before sane_exit, so it shows that closing the handle
    // alone gives the scanner up.
    sane_close(h);
    const Outcome after = f.scanimage({"-n"});
    EXPECT_EQ(after.status, 0) << after.err;
    sane_exit();
}

TEST(SaneBackendTest, ScanimagesOwnTestPasses) {
    SaneFolder f("selftest");
    f.quorvel_conf({"emulator"});
    // The two extremes of sample size: two bytes for each sample, and eight pixels packed in one
    // byte.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{"--mode", "Color", "--depth", "16"},
                                                 std::vector<std::string>{"--mode", "Lineart"}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-T", "-x", "20", "-y", "15"});
        const Outcome r = f.scanimage(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
        // Needed beside the check for FAIL, which a run that printed nothing would pass as well.
        EXPECT_NE(r.err.find("PASS"), std::string::npos) << r.err;
    }
}

// A configuration that cannot be used: a message under SANE_DEBUG_QUORVEL naming the
// cause, in a SANE user's words, a clean failure, no crash.
TEST(SaneConfig, UnusableConfigurationIsReportedAndFailsCleanly) {
    const std::map<std::string, std::string> debug = {{"SANE_DEBUG_QUORVEL", "1"}};
    {
        SaneFolder f("conf-line");
        f.quorvel_conf({"emulator", "frobnicate 3", "option lamp-ageing 7", "option document /nonexistent/page.png"});
        const Outcome r = f.run({SCANIMAGE, "-L"}, debug);
        EXPECT_EQ(r.status, 0);
        for (const char* message : {"quorvel.conf:3: unknown keyword 'frobnicate'; line ignored",
                                    "quorvel.conf:4: the lamp ageing '7' is not a number from 0.05 to 1; line ignored",
                                    "quorvel.conf:5: the document /nonexistent/page.png cannot be read: No such file "
                                    "or directory; line ignored"}) {
            EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
        }
        // The good lines still count.
        EXPECT_NE(r.out.find("quorvel:emulator"), std::string::npos) << r.out;
    }
    SaneFolder f("conf-plugin");
    // Written directly because quorvel_conf would put the build's working plug-in line first.
    f.write("conf/quorvel.conf", "plugin /nonexistent/libquorvel.so.2\nemulator\n");
    const Outcome r = f.scanimage({"-x", "10", "-y", "10", "--format=pnm", "-o", "out.pnm"}, debug);
    EXPECT_EQ(r.status, 1) << r.err;  // scanimage's status for a device it cannot open
    EXPECT_NE(r.err.find("open of device quorvel:emulator failed: Error during device I/O"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cannot load the plug-in /nonexistent/libquorvel.so.2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give its path on the plugin line of " + (f.conf() / "quorvel.conf").string()),
              std::string::npos)
        << r.err;
    // The advice must name the configuration line, which a SANE user can edit, and not a
    // command-line switch that scanimage does not have.
    EXPECT_EQ(r.err.find("--plugin"), std::string::npos) << r.err;
}

// What a scan waits for, which the plug-in waits out in silence, is told under
// SANE_DEBUG_QUORVEL.
TEST(SaneDebug, WaitsAreNamed) {
    SaneFolder f("waits");
    // Both conditions pass within the time allowed, so the scan succeeds after naming them. The
    // lamp_warming case of SaneStatus is the opposite: its wait runs out.
    f.quorvel_conf({"emulator", "option fault busy:1", "option fault warmup:1"});
    const Outcome r = f.scanimage({"-x", "5", "-y", "5", "--format=pnm", "-o", "out.pnm"}, {{"SANE_DEBUG_QUORVEL", "2"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[quorvel] waiting for the scanner, which is busy"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[quorvel] waiting for the lamp to warm up"), std::string::npos) << r.err;
}

// The sample with every setting uncommented, in the order `echo emulator >> quorvel.conf`
// leaves them (the device line last) and the other way round: no line is ignored, and
// the feeder the sample fills scans (without the fault it offers, which does its job).
TEST(SaneConfig, EverySampleSettingWorksUncommentedInAnyOrder) {
    std::vector<std::string> settings;
    std::istringstream sample(slurp(QUORVEL_SAMPLE_CONF));
    for (std::string line; std::getline(sample, line);) {
        // A commented setting has no space after its '#'; the plug-in's is the build's.
        if (line.size() > 1 && line[0] == '#' && std::isalpha(static_cast<unsigned char>(line[1])) &&
            !line.starts_with("#plugin ")) {
            settings.push_back(line.substr(1));
        }
    }
    // Guards the filter: if the sample changed its way of commenting settings out, few or none
    // would be found and the loop below would prove little.
    ASSERT_GE(settings.size(), 6u);
    auto device_last = settings;
    // Moves emulator behind the other settings and keeps those in the sample's order. The second
    // round reverses this list, which puts emulator first.
    std::stable_partition(device_last.begin(), device_last.end(), [](const std::string& l) { return l != "emulator"; });
    const std::map<std::string, std::string> debug = {{"SANE_DEBUG_QUORVEL", "2"}};
    for (const auto& lines : {device_last, std::vector<std::string>(device_last.rbegin(), device_last.rend())}) {
        SCOPED_TRACE(lines.front());
        SaneFolder f("conf-sample");
        f.quorvel_conf(lines);
        const Outcome listed = f.run({SCANIMAGE, "-L"}, debug);
        EXPECT_EQ(listed.status, 0) << listed.err;
        // A rejected line ends its message with "line ignored", so the word's absence from the
        // debug output means that each setting was taken.
        EXPECT_EQ(listed.err.find("ignored"), std::string::npos) << listed.err;
        EXPECT_NE(listed.out.find("quorvel:emulator"), std::string::npos) << listed.out;

        std::vector<std::string> without_faults;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(without_faults),
                     [](const std::string& l) { return !l.starts_with("option fault "); });
        // The listing ran with the faults in place, to have those lines parsed too; the file is
        // written again without them because a fault could stop the scan.
        f.quorvel_conf(without_faults);
        const Outcome r = f.scanimage({"--source", "ADF", "--resolution", "150", "-y", "20", "--batch=p%d.pnm",
                                       "--format=pnm"},
                                      debug);
        EXPECT_EQ(r.status, 0) << r.err;
        // The batch names no count, so the two pages come from the feeder line of the sample
        // itself. A sample that loads another number of sheets needs this text changed with it.
        EXPECT_NE(r.err.find("2 pages scanned"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace quorvel::sane::testing
