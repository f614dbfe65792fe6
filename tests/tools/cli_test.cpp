// quorvel-scan run as a user runs it: a command line, an exit code, one line on error and
// an image file that its own library reads back.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host_fixture.h"
#include "image_reader.h"

extern char** environ;

namespace quorvel::scan::testing {
namespace {

namespace fs = std::filesystem;
using host::testing::FakeEnvironment;
using host::testing::expected_page;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A pseudo-terminal in raw mode, so that what the program writes arrives unchanged.
struct Terminal {
    int master = -1;
    int slave = -1;
    ~Terminal() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    bool open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (slave < 0 || tcgetattr(slave, &mode) != 0) return false;
        cfmakeraw(&mode);
        return tcsetattr(slave, TCSANOW, &mode) == 0;
    }
    // Everything written until the last holder of the terminal closed it (the master then
    // reads EIO).
    std::string read_until_closed() {
        ::close(slave);
        slave = -1;
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, std::size_t(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return text;
            }
        }
    }
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quorvel-cli-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Runs the tool in the test's directory with stdout going to a file and stderr to a
    // file too (not a terminal, as in a pipe), or to a pseudo-terminal, as in a shell.
    Outcome run(std::vector<std::string> args, bool terminal = false) const {
        args.insert(args.begin(), QUORVEL_SCAN);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = path("stdout"), err = path("stderr");
        Outcome result;
        Terminal tty;
        if (terminal && !tty.open()) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (terminal) {
            posix_spawn_file_actions_adddup2(&actions, tty.slave, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        pid_t pid = 0;
        const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (terminal) result.err = tty.read_until_closed();
        if (spawned) {
            int status = 0;
            waitpid(pid, &status, 0);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        result.out = slurp(out);
        if (!terminal) result.err = slurp(err);
        return result;
    }
    // The tool on the stand-in plug-in, which delivers a known pattern.
    Outcome run_fake(std::vector<std::string> args, bool terminal = false) const {
        args.insert(args.begin(), {"--plugin", FAKE_PLUGIN});
        return run(args, terminal);
    }

    fs::path dir;
    FakeEnvironment env;
};

// One line on standard error, naming the failure and what to try, and a non-zero exit.
void expect_failure(const Outcome& r, const std::string& message, int status = 1) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, "quorvel-scan: " + message + "\n");
}

// Samples of the delivered bytes as a reader returns them (1-bit: 1 is white).
std::vector<std::uint16_t> values(const std::vector<std::uint8_t>& bytes, int depth) {
    std::vector<std::uint16_t> v;
    if (depth == 16) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) v.push_back(bytes[i] | (bytes[i + 1] << 8));
    } else if (depth == 1) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            for (int j = 0; j < 8; ++j) v.push_back((bytes[i] >> (7 - j)) & 1);
        }
    } else {
        v.assign(bytes.begin(), bytes.end());
    }
    return v;
}

struct FormatCase {
    const char* name;
    std::vector<std::string> args;
    host::ColorCode color;
    int depth;
};

TEST_F(CliTest, EveryFormatHoldsWhatThePlugInDelivered) {
    // 40 x 12 pixels at 300 dpi: 3.39 x 1.02 mm.
    const std::vector<std::string> area = {"-l", "1.355", "-t", "0.677", "-x", "3.387", "-y", "1.016"};
    const FormatCase cases[] = {
        {"color", {"--mode", "color"}, host::ColorCode::color, 8},
        {"color16", {"--depth", "16"}, host::ColorCode::color, 16},
        {"planes", {"--planes", "--transfer", "fs-g"}, host::ColorCode::planes, 8},
        {"gray", {"--mode", "gray", "--line-counter", "0"}, host::ColorCode::gray, 8},
        {"red16", {"--mode", "gray", "--dropout", "red", "--depth", "16"}, host::ColorCode::red, 16},
        {"lineart", {"--mode", "lineart"}, host::ColorCode::gray, 1},
    };
    for (const FormatCase& fc : cases) {
        for (const char* ext : {"png", "tiff", "jpg", "pnm"}) {
            if (fc.depth == 16 && std::string(ext) == "jpg") continue;
            SCOPED_TRACE(std::string(fc.name) + "." + ext);
            std::vector<std::string> args = fc.args;
            args.insert(args.end(), area.begin(), area.end());
            const std::string file = path(std::string(fc.name) + "." + ext);
            args.insert(args.end(), {"-o", file});
            const Outcome r = run_fake(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");  // no progress bar on a pipe
            const std::string e(ext);
            const Image image = e == "png" ? read_png(file) : e == "jpg" ? read_jpeg(file)
                                : e == "tiff" ? read_tiff(file).at(0) : read_pnm(file).at(0);
            ASSERT_EQ(image.width, 40u);
            ASSERT_EQ(image.height, 12u);
            EXPECT_EQ(image.channels, host::channels_of(fc.color));
            if (e != "pnm") {
                EXPECT_NEAR(image.resolution_x, 300, 0.05);
            }
            const auto expected = values(expected_page(fc.color, fc.depth, 40, 12), fc.depth);
            if (e == "jpg") {
                ASSERT_EQ(image.samples.size(), expected.size());
                double error = 0;
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    const int want = fc.depth == 1 ? expected[i] * 255 : expected[i];
                    error += std::abs(int(image.samples[i]) - want);
                }
                // The pattern wraps from 255 to 0, which costs JPEG a little at the edges.
                EXPECT_LT(error / expected.size(), 6) << fc.name;
            } else {
                EXPECT_EQ(image.samples, expected);
            }
        }
    }
}

TEST_F(CliTest, BatchOfFeederPages) {
    env.set("QUORVEL_FAKE_PAGES", "3");
    Outcome r = run_fake({"--source", "adf", "--batch", "-x", "5", "-y", "2", "-o", "batch.tiff"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pages = read_tiff(path("batch.tiff"));
    ASSERT_EQ(pages.size(), 3u);
    for (const Image& p : pages) EXPECT_EQ(p.samples, pages[0].samples);

    env.set("QUORVEL_FAKE_PAGES", "5");
    r = run_fake({"--source", "adf", "--batch-count", "2", "-x", "5", "-y", "2", "-o", "page.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("page-1.png")));
    EXPECT_TRUE(fs::exists(path("page-2.png")));
    EXPECT_FALSE(fs::exists(path("page-3.png")));

    env.set("QUORVEL_FAKE_PAGES", "0");
    expect_failure(run_fake({"--source", "adf", "--batch", "-o", "none.tiff"}),
                   "the document feeder is empty; load the pages into the feeder and scan again", 3);
    EXPECT_FALSE(fs::exists(path("none.tiff")));
}

TEST_F(CliTest, ProgressBarOnlyWhenAskedOffATerminal) {
    const Outcome r = run_fake({"-x", "5", "-y", "5", "-p", "--line-counter", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\rpage 1 [####################--------------------] 50%"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] 100%\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(path("scan.png")));  // the default name
}

TEST_F(CliTest, ProgressBarOnATerminalUnlessRefused) {
    const std::vector<std::string> scan = {"-x", "5", "-y", "5", "--line-counter", "30"};
    const std::string bar = "\rpage 1 [####################--------------------] 50%"
                            "\rpage 1 [########################################] 100%\n";
    Outcome r = run_fake(scan, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, bar);

    std::vector<std::string> quiet = scan;
    quiet.push_back("--no-progress");
    r = run_fake(quiet, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // A failure starts its message on a line of its own.
    env.set("QUORVEL_FAKE_FAIL_BLOCK", "2");
    r = run_fake(scan, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\rpage 1 [####################--------------------] 50%\n"
                     "quorvel-scan: the scanner stopped sending image data after 30 of 59 lines; check "
                     "that the scanner is connected and switched on, then try again (quorvel-scan "
                     "--info shows its state)\n");
    env.set("QUORVEL_FAKE_FAIL_BLOCK", "0");

    // A batch names its files there, after the bars.
    env.set("QUORVEL_FAKE_PAGES", "2");
    r = run_fake({"--source", "adf", "--batch", "--no-progress", "-x", "5", "-y", "2", "-o", "page.png"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "wrote page-1.png\nwrote page-2.png\n");
}

TEST_F(CliTest, ImageToStandardOutput) {
    const Outcome r = run_fake({"-x", "5", "-y", "2", "--mode", "gray", "-o", "-", "--format", "pnm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 2), "P5");
    EXPECT_EQ(r.out.size(), r.out.find("255\n") + 4 + 59 * 24);
}

TEST_F(CliTest, WrongOptionsSayWhatToDo) {
    expect_failure(run({"--colour", "red"}), "unknown option --colour; see quorvel-scan --help");
    expect_failure(run({"--mode", "sepia"}), "--mode does not know 'sepia'; use one of color, gray, lineart");
    expect_failure(run({"-o", "scan.bmp"}),
                   "cannot tell the image format from the name 'scan.bmp'; end it in .png, .tiff, "
                   ".jpg or .pnm, or give --format");
    expect_failure(run({"-d", "usb:001"}),
                   "no scanner named 'usb:001'; quorvel-scan --list-devices shows the scanners");
    expect_failure(run_fake({"--resolution", "333"}),
                   "the scanner refused a resolution of 333 x 333 dpi; use one of 150, 225, 300, "
                   "600, 900, 1200 dpi");
    expect_failure(run({"--emu-fault", "smoke"}),
                   "unknown fault 'smoke'; quorvel-scan --emu-fault help lists the faults");
    EXPECT_EQ(run({"--help"}).status, 0);
}

TEST_F(CliTest, MissingOrBrokenPlugIn) {
    expect_failure(run({"--plugin", "/nonexistent/libquorvel.so.2"}),
                   "cannot load the plug-in /nonexistent/libquorvel.so.2: /nonexistent/libquorvel.so.2: "
                   "cannot open shared object file: No such file or directory; build it (cmake --build "
                   "build --target quorvel) or give its path with --plugin");
    expect_failure(run({"--plugin", FAKE_PLUGIN_INCOMPLETE}),
                   std::string("the plug-in ") + FAKE_PLUGIN_INCOMPLETE +
                       " has no symbol int_read; it is not a quorvel plug-in or is too old; rebuild "
                       "it or give the right one with --plugin");
}

TEST_F(CliTest, DeviceFaultsEndWithAMessageAndNoFile) {
    // The real plug-in on the emulator whose first transfer fails: int_init cannot start.
    expect_failure(run({"--emu-fault", "fail-transfer:1", "-o", "a.png"}),
                   "the plug-in could not open the emulator (no device answer, or its firmware could "
                   "not be loaded); check the device; the firmware file dalmex.bin is looked for in "
                   "$VELTA_FW_DIR (default /usr/share/velta)");
    EXPECT_FALSE(fs::exists(path("a.png")));

    expect_failure(run({"--emu-fault", "fatal", "-o", "f.png"}),
                   "the scanner reports a fatal error; switch the scanner off and on again; if it "
                   "persists it needs service", 8);
    EXPECT_FALSE(fs::exists(path("f.png")));
    // The device refuses the scan parameters.
    expect_failure(run({"--emu-fault", "nak:0x1e:0x57", "-o", "g.png"}),
                   "the scanner could not start the scan (a device exchange failed while it was "
                   "being set up); check that the scanner is connected and switched on, then try "
                   "again (quorvel-scan --info shows its state)");
    EXPECT_FALSE(fs::exists(path("g.png")));

    env.set("QUORVEL_FAKE_FAIL_BLOCK", "2");
    expect_failure(run_fake({"--line-counter", "5", "-o", "b.png"}),
                   "the scanner stopped sending image data after 5 of 3510 lines; check that the "
                   "scanner is connected and switched on, then try again (quorvel-scan --info shows "
                   "its state)");
    EXPECT_FALSE(fs::exists(path("b.png")));
}

// The real plug-in on the emulator with a fault in a block trailer of the image scan (the
// calibration captures before it pass untouched). Only the FS G status byte tells the host
// of the device's signals, and the error bit only counts on a feeder page; where a signal
// does not count, the scan is the same as one without the fault.
TEST_F(CliTest, DeviceSignalsInTheBlockTrailers) {
    const std::string cancelled = "quorvel-scan: the scan was cancelled at the scanner; start it again\n";
    const std::string jam = "quorvel-scan: paper jam in the document feeder; clear the jam and scan again\n";
    const std::vector<std::string> flatbed = {"-x", "50", "-y", "50"};
    const std::vector<std::string> feeder = {"-x", "50", "-y", "50", "--source", "adf", "--emu-feeder", "chart"};
    struct Case {
        const char* name;
        std::vector<std::string> source;
        const char* transfer;
        const char* fault;
        std::string message;  // the start of standard error; empty: the scan succeeds
    };
    const Case cases[] = {
        {"flatbed_cancel_fs_g", flatbed, "fs-g", "trailer:1:0x80", cancelled},
        {"flatbed_error_fs_g", flatbed, "fs-g", "trailer:1:0x20", ""},
        {"flatbed_cancel_esc_g", flatbed, "esc-g", "trailer:1:0x80", ""},
        {"feeder_error_fs_g", feeder, "fs-g", "trailer:1:0x20", jam},
        {"feeder_cancel_fs_g", feeder, "fs-g", "trailer:1:0x80", cancelled},
        {"feeder_error_esc_g", feeder, "esc-g", "trailer:1:0x20", ""},
    };
    const auto scan = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".png");
        const Outcome r = scan(c.source, {"--transfer", c.transfer, "--emu-fault", c.fault, "-o", file});
        if (!c.message.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string clean = path(std::string(c.name) + "-clean.png");
        ASSERT_EQ(scan(c.source, {"--transfer", c.transfer, "-o", clean}).status, 0);
        const Image faulted = read_png(file), reference = read_png(clean);
        EXPECT_EQ(faulted.height, reference.height);
        EXPECT_TRUE(faulted.samples == reference.samples);
    }
}

TEST_F(CliTest, ColdLampWithinTheTimeLimit) {
    env.set("QUORVEL_FAKE_WARMUP", "1000");
    expect_failure(run_fake({"--warmup-timeout", "0", "-o", "c.png"}),
                   "the lamp did not warm up within 0 s; wait a little and scan again, raise "
                   "--warmup-timeout, or use --skip-warmup", 6);
    // Asking to skip the warm-up lets this scanner start at once.
    const Outcome r = run_fake({"--warmup-timeout", "0", "--skip-warmup", "-x", "3", "-y", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CliTest, InfoAndDeviceList) {
    const Outcome list = run({"-L"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("device 'emulator' is"), std::string::npos) << list.out;

    // The real plug-in on the emulator.
    const Outcome info = run({"--info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("flatbed:       215.9 x 297.2 mm"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("across 150 225 300 600 900 1200"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("status:        ready"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace quorvel::scan::testing
