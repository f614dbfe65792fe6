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
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include "devices.h"
#include "host_fixture.h"
#include "image_reader.h"
#include "output.h"
#include "tests/tools/own_runtime_folder.h"
#include "../unit/support/sanitizer.h"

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
        Terminal tty;
        if (terminal && !tty.open()) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return {};
        }
        const pid_t pid = start(std::move(args), terminal ? tty.slave : -1);
        const std::string err = terminal ? tty.read_until_closed() : "";
        Outcome result = finish(pid);
        if (terminal) result.err = err;
        return result;
    }
    // The tool started, not waited for; standard error to `err_fd`, or to a file.
    pid_t start(std::vector<std::string> args, int err_fd = -1) const {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!input.empty()) std::ofstream(path("stdin")) << input;
        posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : path("stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Waits for the tool to end; one that has not after a minute is stopped and fails.
    Outcome finish(pid_t pid) const {
        Outcome result;
        if (pid < 0) return result;
        int status = 0;
        for (int tenths = 0; waitpid(pid, &status, WNOHANG) == 0; ++tenths) {
            if (tenths == 600) {
                ADD_FAILURE() << "the run did not end";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = slurp(path("stdout"));
        result.err = slurp(path("stderr"));
        return result;
    }
    // Until the running tool's standard error holds `text` (at most half a minute).
    bool wait_for_err(const std::string& text) const {
        for (int tenths = 0; tenths < 300; ++tenths) {
            if (slurp(path("stderr")).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Until the process has taken signal `s`: while it is pending, a second one would merge
    // with it (at most half a minute).
    static bool taken(pid_t pid, int s) {
        const unsigned long long bit = 1ULL << (s - 1);
        for (int polls = 0; polls < 30000; ++polls) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            bool pending = false;
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
                    pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
                }
            }
            if (!pending) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The tool on the stand-in plug-in, which delivers a known pattern.
    Outcome run_fake(std::vector<std::string> args, bool terminal = false) const {
        args.insert(args.begin(), {"--plugin", FAKE_PLUGIN});
        return run(args, terminal);
    }

    fs::path dir;
    FakeEnvironment env;
    std::string input;  // standard input of the runs; empty: none (/dev/null)
    std::string program = QUORVEL_SCAN;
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

// The plug-in waits out a busy scanner without a word to the host: on a terminal the
// tool says what it waits for where the bar stands, and off one says nothing.
TEST_F(CliTest, WaitForABusyScannerIsNamedOnATerminal) {
    const std::vector<std::string> scan = {"--emu-fault", "busy:1", "-x", "5", "-y", "5", "-o", "busy.png"};
    Outcome r = run(scan, true);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto said = r.err.find("\rpage 1: waiting for the scanner, which is busy");
    ASSERT_NE(said, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] 100%\n", said), std::string::npos) << r.err;
    r = run(scan);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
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
                   ".jpg, .pnm or .pdf, or give --format");
    expect_failure(run({"-d", "usb:001"}),
                   "no scanner named 'usb:001'; quorvel-scan --list-devices shows the scanners");
    expect_failure(run_fake({"--resolution", "333"}),
                   "the scanner refused a resolution of 333 x 333 dpi; use one of 150, 225, 300, "
                   "600, 900, 1200 dpi");
    expect_failure(run({"--y-resolution", "80"}),
                   "the scanner refused a resolution of 300 x 80 dpi; use a vertical resolution of one of "
                   "150, 225, 300, 600, 900, 1200, 1800, 2400 dpi");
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
                   "being set up: the device answered NAK to 1E 57 SET_SCAN_PARAM_CMD); check that the scanner is connected and switched on, then try "
                   "again (quorvel-scan --info shows its state)");
    EXPECT_FALSE(fs::exists(path("g.png")));
    // The 50th transfer is the step counter's address before calibration: its failure once
    // went unnoticed and the scan was spoiled.
    expect_failure(run({"--emu-fault", "fail-transfer:50", "-o", "h.png"}),
                   "the scanner could not start the scan (a device exchange failed while it was "
                   "being set up: a device read of 1 byte failed in 1B 25 READ_DWORD); check that the scanner is connected and switched on, then try "
                   "again (quorvel-scan --info shows its state)");
    EXPECT_FALSE(fs::exists(path("h.png")));

    env.set("QUORVEL_FAKE_FAIL_BLOCK", "2");
    expect_failure(run_fake({"--line-counter", "5", "-o", "b.png"}),
                   "the scanner stopped sending image data after 5 of 3510 lines; check that the "
                   "scanner is connected and switched on, then try again (quorvel-scan --info shows "
                   "its state)");
    EXPECT_FALSE(fs::exists(path("b.png")));
}

// What a user sends with a problem report: the diagnostics on standard error name the
// plug-in's step and the device exchange behind the failure, and the trace of the failed
// scan replays clean against the plug-in; at level 0 the plug-in says nothing.
TEST_F(CliTest, AFailedScanIsExplainedAndItsTraceReplays) {
    const Outcome quiet = run({"--emu-fault", "nak:0x1e:0x41", "-o", "g.png"});
    EXPECT_EQ(quiet.err.find("quorvel: "), std::string::npos) << quiet.err;

    const Outcome r = run({"-v", "--trace", "trace.txt", "--emu-fault", "nak:0x1e:0x41", "-o", "g.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quorvel: write ESC G failed: 1E 41 GRAPHIC_PROCESS_CMD, sent by "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("quorvel-scan: the scanner could not start the scan (a device exchange failed while it "
                         "was being set up: the device answered NAK to 1E 41 GRAPHIC_PROCESS_CMD)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("quorvel: device "), std::string::npos) << "level 1 tells failures only";
    const std::string trace = slurp(path("trace.txt"));
    EXPECT_NE(trace.find("1E 41 GRAPHIC_PROCESS_CMD NAK"), std::string::npos) << trace;

    program = QUORVEL_REPLAY;
    const Outcome replayed = run({"--plugin", QUORVEL_PLUGIN, "trace.txt"});
    EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
    EXPECT_EQ(replayed.out.rfind("clean replay: ", 0), 0u) << replayed.out;
}

// Each level says more: nothing for a scan that works at 0 and 1, every host and device
// command at 2, their bytes at 3.
TEST_F(CliTest, TheDebugLevelsSayMoreAndMore) {
    struct Case {
        const char* level;
        std::vector<const char*> present;  // none: no diagnostics at all
        const char* absent;
    };
    const Case cases[] = {
        {"0", {}, nullptr},
        {"1", {}, nullptr},
        {"2", {"quorvel: device 1E 57 SET_SCAN_PARAM_CMD (WriteScanParameters): wrote 44, read 2, "}, "; out "},
        {"3", {"quorvel: host write ESC G [2] -> 1, ", "(WriteScanParameters): wrote 44, read 2, ", "; out 1E 57 "},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const Outcome r = run({"--debug", c.level, "--resolution", "150", "-x", "10", "-y", "5", "-o", "a.png"});
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.present.empty()) {
            EXPECT_EQ(r.err.find("quorvel: "), std::string::npos) << r.err;
            continue;
        }
        for (const char* text : c.present) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
        if (c.absent) {
            EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
        }
    }
}

// The real plug-in on the emulator with a fault in a block trailer of the image scan (the
// calibration captures before it pass untouched). Only the FS G status byte tells the host
// of the device's signals, and the error bit only counts on a feeder page. That where a
// signal does not count the scan is the same as one without the fault is a scan test on
// the virtual clock (tests/scans/host/trailer_signals_test.cpp).
TEST_F(CliTest, DeviceSignalsInTheBlockTrailers) {
    const std::string cancelled = "quorvel-scan: the scan was cancelled at the scanner; start it again\n";
    const std::string jam = "quorvel-scan: paper jam in the document feeder on page 1; clear the jam, then scan "
                            "that page and the ones after it again\n";
    const std::vector<std::string> flatbed = {"-x", "50", "-y", "50"};
    const std::vector<std::string> feeder = {"-x", "50", "-y", "50", "--source", "adf", "--emu-feeder", "chart"};
    struct Case {
        const char* name;
        std::vector<std::string> source;
        const char* fault;
        std::string message;  // the start of standard error
        int status;
    };
    const Case cases[] = {
        {"flatbed_cancel", flatbed, "trailer:1:0x80", cancelled, 1},
        {"feeder_error", feeder, "trailer:1:0x20", jam, 4},
        {"feeder_cancel", feeder, "trailer:1:0x80", cancelled, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".png");
        std::vector<std::string> args = c.source;
        args.insert(args.end(), {"--transfer", "fs-g", "--emu-fault", c.fault, "-o", file});
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
        EXPECT_FALSE(fs::exists(file));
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

// The paths of -o are looked at before the plug-in is even loaded.
TEST_F(CliTest, AnUnusableOutputIsReportedFirst) {
    expect_failure(run({"--plugin", "/nonexistent/libquorvel.so.2", "-o", "missing/scan.png"}),
                   "the folder missing does not exist; create it, or give another name with -o");
    std::ofstream(path("kept.tiff")) << "precious";
    fs::permissions(path("kept.tiff"), fs::perms::owner_read);
    expect_failure(run({"--plugin", "/nonexistent/libquorvel.so.2", "-o", "kept.tiff"}),
                   "kept.tiff is read-only; give another name with -o, or make the file writable");
    EXPECT_EQ(slurp(path("kept.tiff")), "precious");
}

// The encoder's settings are checked before the plug-in is even loaded.
TEST_F(CliTest, CompressionSettingsAreCheckedFirst) {
    expect_failure(run({"--plugin", "/nonexistent/libquorvel.so.2", "--png-level", "-1"}),
                   "--png-level -1 is out of range; use 0 to 9");
    expect_failure(run({"--plugin", "/nonexistent/libquorvel.so.2", "--tiff-compression", "zip", "-o", "a.tiff"}),
                   "--tiff-compression does not know 'zip'; use one of none, deflate, lzw");
}

// A device that is always full: the failure is reported and the device stays.
TEST_F(CliTest, AFullDeviceIsNeverRemoved) {
    std::string full = "/dev/full";
    if (::mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) full = path("full");
    expect_failure(run_fake({"-x", "20", "-y", "20", "-o", full, "--format", "pnm"}),
                   "writing the PNM image " + full + " failed: No space left on device; check the disk space and the "
                   "output path");
    EXPECT_TRUE(fs::is_character_file(full));
}

struct ConditionCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> fake;  // empty: the real plug-in
    std::vector<std::string> args;
    int status;
    std::string message;
};

// Every condition the scanner reports: its own line, its own exit status, and no file.
TEST_F(CliTest, EachScannerConditionHasItsLineAndStatus) {
    const std::vector<std::string> strip = {"--source", "adf", "--emu-feeder", "chart,chart", "--resolution", "150",
                                            "-x", "20", "-y", "20"};
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), strip.begin(), strip.end());
        return more;
    };
    const std::string jam = "paper jam in the document feeder on page 1; clear the jam, then scan that page and "
                            "the ones after it again";
    const ConditionCase cases[] = {
        {"cover", {}, with({"--emu-fault", "cover-open"}), 5,
         "the document feeder's cover is open; close it and scan again"},
        {"jam", {}, with({"--emu-fault", "jam:0.5"}), 4, jam},
        {"jam_fs_g", {}, with({"--emu-fault", "jam:0.5", "--transfer", "fs-g"}), 4, jam},
        {"jammed_batch", {}, with({"--batch", "--emu-fault", "jam:0.5"}), 4, jam},
        {"busy", {{"QUORVEL_FAKE_BUSY", "1"}}, {"--emu-fault", "busy:5"}, 7,
         "the scanner stayed busy and did not become ready; wait until it has finished, then try again; if it "
         "stays busy, switch it off and on"},
    };
    for (const ConditionCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.fake) env.set(name, value);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "page.tiff"});
        expect_failure(c.fake.empty() ? run(args) : run_fake(args), c.message, c.status);
        EXPECT_FALSE(fs::exists(path("page.tiff")));
        for (const auto& [name, value] : c.fake) env.set(name, "0");
    }
}

// The emulator is one scanner: while another run has it (this test holds its claim as one
// would), a run says who has it and ends with the busy status.
TEST_F(CliTest, TheEmulatorServesOneRunAtATime) {
    host::EmulatorClaim other_run = host::EmulatorClaim::take(emulator_identity);
    expect_failure(run({"-x", "20", "-y", "20", "-o", "page.png"}),
                   "the emulated scanner is in use by process " + std::to_string(::getpid()) + " (" +
                       program_invocation_short_name + "); try again once that program has closed it",
                   7);
    EXPECT_FALSE(fs::exists(path("page.png")));
    other_run.release();
    EXPECT_EQ(run({"-x", "20", "-y", "20", "-o", "page.png"}).status, 0);
}

TEST_F(CliTest, AJammedBatchKeepsThePagesBeforeIt) {
    env.set("QUORVEL_FAKE_PAGES", "4");
    env.set("QUORVEL_FAKE_JAM", "3");
    const std::string jam = "paper jam in the document feeder on page 3; clear the jam, then scan that page and "
                            "the ones after it again";
    const std::vector<std::string> batch = {"--source", "adf", "--batch", "-x", "5", "-y", "2"};
    std::vector<std::string> args = batch;
    args.insert(args.end(), {"-o", "pages.tiff"});
    expect_failure(run_fake(args), jam, 4);
    const auto pages = read_tiff(path("pages.tiff"));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].page, 1);
    EXPECT_EQ(pages[1].pages, 2);

    args = batch;
    args.insert(args.end(), {"--no-progress", "-o", "page.png"});
    const Outcome r = run_fake(args, true);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "wrote page-1.png\nwrote page-2.png\nquorvel-scan: " + jam + "\n");
    EXPECT_FALSE(fs::exists(path("page-3.png")));
}

// A signal during the wait for the lamp ends it at once, with the status of the signal, and
// the file already under the name stays as it was.
TEST_F(CliTest, SignalsCancelWithTheirOwnStatus) {
    env.set("QUORVEL_FAKE_WARMUP", "1000000");
    std::ofstream(path("scan.png")) << "precious";
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        SCOPED_TRACE(signal);
        const pid_t pid = start({"--plugin", FAKE_PLUGIN, "--warmup-timeout", "3600", "-p"});
        ASSERT_TRUE(wait_for_err("waiting for the lamp"));
        kill(pid, signal);
        const Outcome r = finish(pid);
        EXPECT_EQ(r.status, status);
        EXPECT_TRUE(r.err.ends_with("\nquorvel-scan: scan cancelled; the page being scanned was not saved\n")) << r.err;
        EXPECT_EQ(slurp(path("scan.png")), "precious");
    }
}

// Whether the process is held in opening a named pipe that nobody has opened from the other
// end; looked at for half a minute at most.
bool waits_for_pipe_partner(pid_t pid) {
    const auto syscall_now = [&] {
        std::string call;
        std::ifstream(fs::path("/proc") / std::to_string(pid) / "syscall") >> call;
        return call;
    };
    const std::string openat = std::to_string(SYS_openat);
    for (int tenths = 0; tenths < 300; ++tenths) {
        std::string wchan;
        std::ifstream(fs::path("/proc") / std::to_string(pid) / "wchan") >> wchan;
        if (wchan == "wait_for_partner") return true;
        if (syscall_now() == openat) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (syscall_now() == openat) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Named pipes as inputs are refused at once, with a message naming them: one without a
// writer would hold the open for ever.
TEST_F(CliTest, NamedPipesAsInputsAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    const std::string not_regular = "pipe is a named pipe, not a regular file";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--emu-document", "pipe"}, "the emulator cannot use the document: " + not_regular +
                                         "; give a readable PNG file, or \"chart\""},
        {{"--source", "adf", "--batch", "--emu-feeder", "chart,pipe"},
         "the emulator cannot use the document: " + not_regular + "; give a readable PNG file, or \"chart\""},
        {{"--gamma-table", "pipe"},
         "the gamma table " + not_regular + "; give 256 (all colours) or 768 (red, green, blue) numbers"},
        {{"-L", "--config", "pipe"},
         "the configuration file " + not_regular + "; check the name and the file's permissions"},
    };
    for (Case c : cases) {
        if (c.args[0] != "-L") c.args.insert(c.args.end(), {"-x", "5", "-y", "5", "-o", "out.png"});
        expect_failure(run(c.args), c.message);
    }
}

// Before the scan, the first signal ends the program at once, even where it waits on
// something a signal does not end: here the reader of an output pipe.
TEST_F(CliTest, FirstSignalBeforeTheScanEndsTheWaitForAnOutputPipe) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    const std::vector<std::string> args = {"--plugin", FAKE_PLUGIN, "-x", "5", "-y", "1", "--format", "pnm",
                                           "-o", "pipe"};
    const pid_t pid = start(args);
    ASSERT_TRUE(waits_for_pipe_partner(pid));
    kill(pid, SIGTERM);
    const Outcome r = finish(pid);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.err, "quorvel-scan: stopped; nothing was scanned\n");

    // With a reader, the page goes through the pipe.
    const pid_t served = start(args);
    std::ifstream reader(path("pipe"), std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(reader)), {});
    const Outcome done = finish(served);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(image.starts_with("P6\n")) << image.substr(0, 20);
    EXPECT_EQ(image.size() - image.find("255\n") - 4, 59u * 12u * 3u);
}

// A failed write names the file, the system's reason and, in a batch, the page.
TEST_F(CliTest, WriteFailuresSayWhereAndWhy) {
    expect_failure(run_fake({"-x", "100", "-y", "20", "-o", "/dev/full", "--format", "png"}),
                   "writing the PNG image /dev/full failed: No space left on device; check the disk space and "
                   "the output path");

    // Pages of 2124 bytes on standard output, in a file that may not grow past 3000: the
    // second page finds no room.
    env.set("QUORVEL_FAKE_PAGES", "2");
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 3000;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails
    setrlimit(RLIMIT_FSIZE, &limited);
    const Outcome r = run_fake({"--source", "adf", "--batch", "-x", "5", "-y", "1", "--format", "pnm", "-o", "-"});
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    expect_failure(r, "writing the PNM image on standard output failed: File too large, at page 2 of the batch; "
                      "check the disk space and the output path");
}

// Killed in the middle of a page: the file that stood under the name is as it was, and
// nothing else is left in the folder.
TEST_F(CliTest, KilledMidPageLeavesNoTemporaryFile) {
    env.set("QUORVEL_FAKE_BLOCK_MS", "200");
    std::ofstream(path("scan.png")) << "precious";
    const pid_t pid = start({"--plugin", FAKE_PLUGIN, "-x", "5", "-y", "1", "--line-counter", "2", "-p",
                             "-o", "scan.png"});
    ASSERT_TRUE(wait_for_err("page 1 ["));
    kill(pid, SIGKILL);
    EXPECT_EQ(finish(pid).status, 128 + SIGKILL);
    EXPECT_EQ(slurp(path("scan.png")), "precious");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"scan.png", "stderr", "stdout"}));
}

// A second Ctrl-C does not wait for the scanner, and still leaves a TIFF of the pages done.
TEST_F(CliTest, ASecondInterruptLeavesAValidBatch) {
    env.set("QUORVEL_FAKE_PAGES", "3");
    env.set("QUORVEL_FAKE_BLOCK_MS", "200");
    const pid_t pid = start({"--plugin", FAKE_PLUGIN, "--source", "adf", "--batch", "-x", "5", "-y", "1",
                             "--line-counter", "2", "-p", "-o", "pages.tiff"});
    ASSERT_TRUE(wait_for_err("page 2 ["));
    kill(pid, SIGINT);
    ASSERT_TRUE(taken(pid, SIGINT));
    kill(pid, SIGINT);
    const Outcome r = finish(pid);
    EXPECT_EQ(r.status, 130) << r.err;
    // Either signal may have ended it, on a line of its own after the bar.
    const std::size_t message = r.err.rfind("quorvel-scan: ");
    ASSERT_NE(message, std::string::npos) << r.err;
    EXPECT_EQ(r.err[message - 1], '\n') << r.err;
    EXPECT_TRUE(r.err.ends_with("; the page being scanned was not saved\n")) << r.err;
    const auto pages = read_tiff(path("pages.tiff"));
    ASSERT_FALSE(pages.empty());
    for (const Image& p : pages) {
        EXPECT_EQ(p.samples, values(expected_page(host::ColorCode::color, 8, 59, 12), 8));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pages.tiff", "stderr", "stdout"})) << "no temporary file left";
}

TEST_F(CliTest, LineartRoundingIsSaidOnce) {
    env.set("QUORVEL_FAKE_PAGES", "2");
    const Outcome r = run_fake({"--source", "adf", "--batch", "--mode", "lineart", "-x", "10.1", "-y", "2",
                                "-o", "text.tiff"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quorvel-scan: lineart width rounded to 120 pixels\n");
    for (const Image& page : read_tiff(path("text.tiff"))) EXPECT_EQ(page.width, 120u);
}

// Damaged documents on the glass: libpng's own messages never reach the terminal, and a
// document that claims to be enormous is refused from its header, within a memory limit
// that reading it would break.
// The tool's other inputs: a feeder stack with a missing page, tone tables that are not
// tables. One line each, and nothing written.
TEST_F(CliTest, UnusableInputsGiveOneLineAndNoFile) {
    std::ofstream(path("short.txt")) << "1 2 3\n";
    std::ofstream(path("wide.txt")) << "0 300\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--source", "adf", "--batch", "--emu-feeder", "chart,missing.png"},
         "the emulator cannot use the document: missing.png cannot be opened: No such file or directory; give a "
         "readable PNG file, or \"chart\""},
        {{"--gamma-table", "short.txt"},
         "the gamma table short.txt has 3 numbers; give 256 (all colours) or 768 (red, green, blue)"},
        {{"--gamma-table", "wide.txt"}, "the gamma table wide.txt holds '300'; write whole numbers from 0 to 255"},
        {{"--gamma-table", "/dev/zero"},
         "the gamma table /dev/zero is a device, not a regular file; give 256 (all colours) or 768 (red, green, "
         "blue) numbers"},
    };
    for (Case c : cases) {
        c.args.insert(c.args.end(), {"-o", "out.tiff"});
        expect_failure(run(c.args), c.message);
        EXPECT_FALSE(fs::exists(path("out.tiff"))) << c.message;
    }
}

TEST_F(CliTest, DamagedAndOversizedDocumentsGiveOneLine) {
    {
        Options o;
        o.output = path("good.png");
        Output out(o);
        const host::PageFormat f{16, 16, 1, 8, 300, 300, 16};
        const std::vector<std::uint8_t> lines(256, 200);
        out.begin_page(f);
        out.write_lines(lines.data(), 16);
        out.end_page();
        out.finish();
    }
    const std::string good = slurp(path("good.png"));
    const auto be32 = [](const std::string& s, std::size_t at) {
        return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint8_t(s[at + 1]) << 16) |
               (std::uint8_t(s[at + 2]) << 8) | std::uint8_t(s[at + 3]);
    };
    const auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
    };
    const auto crc = [](const std::string& s, std::size_t from, std::size_t n) {
        return std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data() + from), uInt(n)));
    };
    const std::size_t idat = good.find("IDAT");
    std::string damaged = good;
    damaged[idat + 4 + be32(good, idat - 4)] ^= 0x40;  // the chunk's CRC
    std::ofstream(path("damaged.png"), std::ios::binary) << damaged;

    std::string big = good;  // IHDR: 8 signature bytes, length, "IHDR", width, height, ...
    put32(big, 16, 200000);
    put32(big, 20, 200000);
    put32(big, 29, crc(big, 12, 17));
    std::ofstream(path("big.png"), std::ios::binary) << big;

    std::string text = good;  // a text chunk whose CRC is wrong: libpng warns and drops it
    const std::string chunk = std::string("\0\0\0\4tEXtab\0c", 12) + "CRC!";
    text.insert(33, chunk);
    std::ofstream(path("text.png"), std::ios::binary) << text;

    const std::string hint = "; give a readable PNG file, or \"chart\"";
    expect_failure(run({"--emu-document", "damaged.png", "-o", "a.png"}),
                   "the emulator cannot use the document: damaged.png is not a readable PNG file (IDAT: CRC error)" + hint);
#if !QUORVEL_ASAN
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 2ull << 30;  // the child inherits it; 200000 x 200000 pixels need 40 GB
    setrlimit(RLIMIT_AS, &limited);
#endif
    const Outcome oversized = run({"--emu-document", "big.png", "-o", "b.png"});
#if !QUORVEL_ASAN
    setrlimit(RLIMIT_AS, &saved);
#endif
    expect_failure(oversized, "the emulator cannot use the document: big.png is 200000 x 200000 pixels; the "
                              "emulator takes at most 40800 x 56160 (twice the bed at 2400 ppi); give a smaller "
                              "image, or \"chart\"");
    const Outcome r = run({"--emu-document", "text.png", "-x", "5", "-y", "5", "-o", "c.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(path("a.png")) || fs::exists(path("b.png")));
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

    // The feeder's cover and jam.
    const Outcome cover = run({"--emu-feeder", "chart", "--emu-fault", "cover-open", "--info"});
    EXPECT_NE(cover.out.find("feeder status: cover open, paper loaded (0xC0)"), std::string::npos) << cover.out;
    env.set("QUORVEL_FAKE_PAGES", "1");
    env.set("QUORVEL_FAKE_JAM", "0");
    const Outcome jam = run_fake({"--info"});
    EXPECT_NE(jam.out.find("status:        stopped by a paper jam"), std::string::npos) << jam.out;
    EXPECT_NE(jam.out.find("feeder status: paper jam, paper loaded (0xE6)"), std::string::npos) << jam.out;
}

TEST_F(CliTest, DeviceListInScanimagesFormat) {
    std::ofstream(path("none.conf")) << "# no USB scanner\n";
    const Outcome r = run({"--formatted-device-list=%i:%d|%v|%m|%t%%%n", "--config", path("none.conf")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0:emulator|Quorvel|emulated CCD flatbed with document feeder|flatbed scanner%\n");
}

// -n sends the settings, so the scanner judges them, and writes nothing.
TEST_F(CliTest, DontScanChecksTheSettingsWithTheScanner) {
    const Outcome r = run_fake({"-n", "-x", "1in", "-y", "1cm", "-o", "x.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(path("x.png")));
    expect_failure(run_fake({"-n", "--resolution", "333dpi"}),
                   "the scanner refused a resolution of 333 x 333 dpi; use one of 150, 225, 300, 600, 900, 1200 dpi");
}

TEST_F(CliTest, BatchFilesAsScanimageNamesThem) {
    env.set("QUORVEL_FAKE_PAGES", "3");
    const std::vector<std::string> strip = {"--source", "adf", "-x", "5", "-y", "2"};
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), strip.begin(), strip.end());
        return more;
    };
    Outcome r = run_fake(with({"--batch=scan%02d.pnm", "--batch-start", "4", "--batch-increment", "3", "--batch-print"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "scan04.pnm\nscan07.pnm\nscan10.pnm\n");
    EXPECT_EQ(read_pnm(path("scan10.pnm")).size(), 1u);

    // Without a number in the name, a PDF takes the whole batch.
    r = run_fake(with({"--batch", "--batch-print", "-o", "all.pdf"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "all.pdf\n");
    const std::vector<PdfPage> pages = read_pdf(path("all.pdf"));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].image.width, 59u);
    EXPECT_EQ(pages[2].image.height, 24u);

    r = run_fake(with({"--batch=page%d.pdf", "--batch-count", "2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_pdf(path("page2.pdf")).size(), 1u);
    EXPECT_FALSE(fs::exists(path("page3.pdf")));
}

// Sheets on the glass, one per Enter, until the input ends or the count is reached.
TEST_F(CliTest, PromptedBatchOnTheGlass) {
    const std::string prompt = "quorvel-scan: place sheet %d on the glass and press Enter; Ctrl-D ends the batch\n";
    const auto prompts = [&](int n) {
        std::string text;
        for (int i = 1; i <= n; ++i) text += prompt.substr(0, prompt.find("%d")) + std::to_string(i) + prompt.substr(prompt.find("%d") + 2);
        return text;
    };
    const std::vector<std::string> sheet = {"--batch-prompt", "-x", "5", "-y", "2", "-o", "sheet.png"};
    input = "\n\n";
    Outcome r = run_fake(sheet);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, prompts(3));
    EXPECT_TRUE(fs::exists(path("sheet-2.png")));
    EXPECT_FALSE(fs::exists(path("sheet-3.png")));

    std::vector<std::string> one = sheet;
    one.insert(one.end(), {"--batch-count", "1", "-o", "one.png"});
    r = run_fake(one);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, prompts(1));
    EXPECT_TRUE(fs::exists(path("one-1.png")));

    input.clear();  // ended before the first sheet
    std::vector<std::string> none = sheet;
    none.insert(none.end(), {"-o", "none.png"});
    r = run_fake(none);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(path("none-1.png")));
}

TEST_F(CliTest, SelfTestScansEachModeAndSaysWhatFailed) {
    Outcome r = run_fake({"-T"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "identity:        FAKESCAN 0.01, 150 to 1200 dpi: ok\n"
                     "status:          ready: ok\n"
                     "color, 8 bits:   64 x 16 pixels at 150 dpi: ok\n"
                     "color, 16 bits:  64 x 16 pixels at 150 dpi: ok\n"
                     "gray, 8 bits:    64 x 16 pixels at 150 dpi: ok\n"
                     "gray, 16 bits:   64 x 16 pixels at 150 dpi: ok\n"
                     "lineart:         64 x 16 pixels at 150 dpi: ok\n");

    // The first block of the first scan is a byte longer than announced: the test stops.
    env.set("QUORVEL_FAKE_BAD_HEADER", "1");
    r = run_fake({"-T"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvel-scan: the scanner failed the test\n");
    EXPECT_NE(r.out.find("color, 8 bits:   64 x 16 pixels at 150 dpi: failed, block header 1 announces"), std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("lineart:         64 x 16 pixels at 150 dpi: not tried\n")) << r.out;

    // A scanner in trouble fails from its status on.
    env.set("QUORVEL_FAKE_BAD_HEADER", "0");
    env.set("QUORVEL_FAKE_FATAL", "1");
    r = run_fake({"-T"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("status:          fatal error: failed, switch the scanner off and on\n"), std::string::npos)
        << r.out;
}

TEST_F(CliTest, AllOptionsWithTheScannersRangesAndTheValuesGiven) {
    env.set("QUORVEL_FAKE_PAGES", "1");
    const Outcome r = run_fake({"-A", "--source", "ADF", "--mode", "lineart", "-l", "1in", "-x", "100mm"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"All options specific to device `emulator':\n",
                             "    --mode color|gray|lineart [lineart]\n", "    --depth 1 [1]\n",
                             "    --resolution 150|225|300|600dpi [300]\n", "    --source flatbed|adf [adf]\n",
                             "    --threshold 0..255 [128]\n", "    --dropout red|green|blue [none]\n",
                             "    -l 0..215.9mm [25.4]\n", "    -x 0..215.9mm [100]\n",
                             "    -y 0..355.6mm [355.6]\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
}

// A white sheet as a document for the emulator's feeder: 8.5 x 11 inches at 50 ppi.
void write_blank_sheet(const std::string& file) {
    Options o;
    o.output = file;
    Output out(o);
    const host::PageFormat f{425, 550, 1, 8, 50, 50, 425};
    const std::vector<std::uint8_t> lines(f.bytes_per_line * f.height, 255);
    out.begin_page(f);
    out.write_lines(lines.data(), f.height);
    out.end_page();
    out.finish();
}

// The real plug-in on the emulated feeder: chart, blank sheet, chart into one PDF.
TEST_F(CliTest, FeederBatchIntoOnePdfWithoutTheBlankSheetAndCutToThePaper) {
    write_blank_sheet(path("blank.png"));
    const std::vector<std::string> batch = {"--source", "adf", "--batch", "--emu-feeder", "chart,blank.png,chart",
                                            "--resolution", "150"};
    std::vector<std::string> args = batch;
    args.insert(args.end(), {"--skip-blank", "-o", "pages.pdf"});
    Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quorvel-scan: page 2 is blank and was left out\n");
    std::vector<PdfPage> pages = read_pdf(path("pages.pdf"));
    ASSERT_EQ(pages.size(), 2u);
    for (const PdfPage& page : pages) {
        // The chart is a letter page: 8.5 x 11 inches.
        EXPECT_NEAR(page.width, 612, 0.5);
        EXPECT_NEAR(page.height, 792, 0.5);
        EXPECT_EQ(page.encoding, "jpeg");
    }

    args = batch;
    args.insert(args.end(), {"--no-crop", "-o", "long.pdf"});
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    pages = read_pdf(path("long.pdf"));
    ASSERT_EQ(pages.size(), 3u);
    for (const PdfPage& page : pages) EXPECT_NEAR(page.height, 14 * 72, 0.5) << "the feeder's whole length";
}

TEST_F(CliTest, PreviewOfTheWholeGlass) {
    const Outcome r = run({"--preview", "-o", "preview.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Image preview = read_png(path("preview.png"));
    EXPECT_EQ(preview.width, 2550u);
    EXPECT_EQ(preview.height, 2635u);  // 11.7 inches and the colour rows' spread at 225 dpi
    EXPECT_NEAR(preview.resolution_x, 300, 0.05);
    EXPECT_NEAR(preview.resolution_y, 225, 0.05);
}

// A cold emulated scanner takes the stand-in firmware the tool writes, from $VELTA_FW_DIR.
TEST_F(CliTest, ColdScannerGetsTheFirmwareFromItsFolder) {
    const std::string firmware = path("firmware");
    fs::create_directories(firmware);
    Outcome r = run({"--emu-write-firmware", firmware});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + firmware + "/dalmex.bin\n");
    const std::string written = slurp(firmware + "/dalmex.bin");
    EXPECT_EQ(written.size(), 256u + 5000u);
    expect_failure(run({"--emu-write-firmware", firmware}),
                   "cannot write the firmware file: " + firmware + "/dalmex.bin: File exists; give a folder you "
                   "can write to that holds no dalmex.bin");
    EXPECT_EQ(slurp(firmware + "/dalmex.bin"), written);

    env.set("VELTA_FW_DIR", firmware);
    r = run({"--emu-cold", "-x", "5", "-y", "5", "-o", "cold.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_png(path("cold.png")).width, 59u);

    const std::string failed = "quorvel-scan: the plug-in could not open the emulator (no device answer, or its "
                               "firmware could not be loaded); check the device; the firmware file dalmex.bin is "
                               "looked for in $VELTA_FW_DIR (default /usr/share/velta)\n";
    const std::string empty = path("empty");
    fs::create_directories(empty);
    env.set("VELTA_FW_DIR", empty);
    r = run({"--emu-cold", "-o", "none.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, empty + "/dalmex.bin: No such file or directory\n" + failed);
    // Another image is not the firmware this scanner runs.
    std::ofstream(empty + "/dalmex.bin") << std::string(256, 'H') + "not the firmware";
    r = run({"--emu-cold", "-o", "none.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed);
    EXPECT_FALSE(fs::exists(path("none.png")));
}

}  // namespace
}  // namespace quorvel::scan::testing
