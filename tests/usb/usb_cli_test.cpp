// quorvel-scan with USB scanners, run as a user runs it: the fake devices live in this
// process, the tool reaches them through the same bus.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/tools/own_runtime_folder.h"
#include "usb_fixture.h"

// Handed to the spawned tool, since umockdev's redirection of /sys and /dev reaches a child
// through the environment.
extern char** environ;

namespace quorvel::usbtest {
namespace {

namespace fs = std::filesystem;

// A status of -1 means that the tool could not be started. Death by a signal is 128 plus its
// number, so signal 11 gives 139.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so a caller that compares two files must
// also check that there is content.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UsbCliTest : public UsbTest {
protected:
    void SetUp() override {
        // The folder carries the test's name, so different tests do not overwrite each other's
        // output.
        dir = fs::temp_directory_path() /
              ("quorvel-usb-cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
        // Selects the id that a default Plug has, so plug() without arguments gives a configured
        // scanner.
        conf = write("quorvel.conf", "usb 0x0000 0x0001\n");
    }
    void TearDown() override {
        fs::remove_all(dir);
        UsbTest::TearDown();
    }

    std::string write(const std::string& name, const std::string& text) const {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the tool is started.
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }

    // The tool in the test's folder; as an unprivileged user when asked (root may open any
    // device node).
    Outcome run(std::vector<std::string> args, bool unprivileged = false) const {
        args.insert(args.begin(), QUORVEL_SCAN);
        // Only root has to step down; any other user is already unprivileged. The setpriv command
        // goes in front of the tool, which it then runs with the remaining arguments.
        if (unprivileged && ::geteuid() == 0) {
            args.insert(args.begin(), {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must not change from here until the
        // spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Relative output names such as "usb-page.png" therefore land in the test's folder, where
        // the tests look for them.
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        Outcome result;
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            // This blocks the test's thread, but the tool's USB requests are still served, as
            // umockdev answers them on a thread of its own.
            waitpid(pid, &status, 0);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = slurp(out);
        result.err = slurp(err);
        return result;
    }

    fs::path dir;
    std::string conf;
};

const std::string emulator_line =
    "device 'emulator' is the built-in emulated CCD flatbed scanner (optional document feeder)\n";

// Runs each scan twice, once on the tool's built-in emulator and once over the fake bus, and
// expects the same bytes in both files. Settings have to match on both sides for that.
TEST_F(UsbCliTest, ScansFromAUsbScannerAsFromTheEmulator) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* file;
        int feeder_pages;
    };
    const Case cases[] = {
        {"flatbed", {"-x", "50", "-y", "30"}, "page.png", 0},
        {"feeder batch", {"--source", "adf", "--batch", "-x", "50", "-y", "30"}, "pages.tiff", 2},
    };
    std::uint8_t device = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases use addresses 1:4 and 1:5. Both scanners have the same id, so the tool is told
        // which one to use by its address name.
        const host::UsbAddress at{1, device++};
        FakeUsbScanner& scanner = plug({.address = at}, c.feeder_pages > 0 ? feeder_config() : emu::DeviceConfig{});
        scanner.with_device([&](emu::Emulator& d) {
            // Loads as many charts as the case asks for, none for the flatbed; two match the
            // "chart,chart" given to the built-in emulator below.
            d.load_feeder(std::vector<std::shared_ptr<const emu::Document>>(c.feeder_pages, chart()));
        });
        std::vector<std::string> emulated = c.args, usb = c.args;
        if (c.feeder_pages > 0) emulated.insert(emulated.end(), {"--emu-feeder", "chart,chart"});
        emulated.insert(emulated.end(), {"-o", std::string("emulator-") + c.file});
        usb.insert(usb.end(), {"-d", scanner.name(), "--config", conf, "-o", std::string("usb-") + c.file});
        const Outcome e = run(emulated), u = run(usb);
        ASSERT_EQ(e.status, 0) << e.err;
        ASSERT_EQ(u.status, 0) << u.err;
        const std::string expected = slurp(dir / (std::string("emulator-") + c.file));
        // Guards the comparison that follows: two missing files would both read as empty and count
        // as equal.
        EXPECT_GT(expected.size(), 10000u);
        EXPECT_TRUE(slurp(dir / (std::string("usb-") + c.file)) == expected);
        // The tool must give the interface back, and do so exactly once.
        EXPECT_EQ(scanner.requests().releases, 1);
    }
}

TEST_F(UsbCliTest, ListsTheEmulatorAndTheSelectedScanners) {
    plug({.address = {1, 4}, .id = {0x0000, 0x0001}});
    plug({.address = {1, 5}, .id = {0x0000, 0x0002}});
    // Listed because of its node path in the file, not its id. The scanner at 1:5 matches neither
    // line and must stay out of the list.
    plug({.address = {2, 3}, .id = {0x0000, 0x0003}});
    // The file is the SANE backend's too; its other settings do not matter here.
    const std::string file = write("listed.conf",
                                   "# USB scanners\n"
                                   "usb 0x0000 0x0001\n"
                                   "warmup-timeout 30\n"
                                   "\n"
                                   "emulator\n"
                                   "option lamp-ageing 0.8\n"
                                   "  usb /dev/bus/usb/002/003\n");
    const Outcome r = run({"-L", "--config", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, emulator_line +
                         "device 'usb:001:004' is a USB scanner (id 0x0000 0x0001)\n"
                         "device 'usb:002:003' is a USB scanner (id 0x0000 0x0003)\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(UsbCliTest, ListingSaysWhatToCheckWhenNoScannerIsFound) {
    plug({.address = {1, 4}, .id = {0x0000, 0x0001}});
    const std::string none = write("none.conf", "# no scanner yet\n");
    const std::string absent = write("absent.conf", "usb 0x0000 0x0009\n");
    const std::pair<std::string, std::string> cases[] = {
        {none, "no USB scanner is configured; add a line 'usb 0xVVVV 0xPPPP' with the scanner's "
               "vendor and product id (lsusb shows them) to " + none},
        {absent, "none of the USB scanners that " + absent + " selects is attached; check the "
                 "cable, that the scanner is switched on, and the ids in the file (lsusb shows them)"},
    };
    // An empty result is not an error: the status stays 0, the emulator is still listed, and the
    // advice goes to stderr, so stdout holds nothing but the list.
    for (const auto& [file, note] : cases) {
        const Outcome r = run({"-L", "--config", file});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, emulator_line);
        EXPECT_EQ(r.err, "quorvel-scan: " + note + "\n");
    }
}

TEST_F(UsbCliTest, NoPermissionSaysWhatToCheck) {
    // Without this the unprivileged tool could not reach the fake bus at all, and the test would
    // not get as far as the node's own permissions.
    bus.admit_other_users();
    plug().lock_node();
    const std::string denied =
        "quorvel-scan: no permission to open the scanner usb:001:004; install the udev rule "
        "55-quorvel.rules with the scanner's id and plug the scanner in again, or add the user to "
        "the group scanner (the README tells how)\n";
    // Listing still succeeds and shows the scanner with a remark, because its id can be read
    // without opening the node. Asking for --info needs the node open, so the same message comes
    // with status 1.
    const Outcome list = run({"-L", "--config", conf}, true);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, emulator_line + "device 'usb:001:004' is a USB scanner (id 0x0000 0x0001) "
                                        "that this user may not open\n");
    EXPECT_EQ(list.err, denied);

    const Outcome info = run({"-d", "usb:001:004", "--config", conf, "--info"}, true);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, denied);
}

TEST_F(UsbCliTest, MistakesInTheDeviceOrTheConfigurationSayWhatToDo) {
    plug({.address = {1, 5}, .id = {0x0000, 0x0002}});
    const std::string missing = (dir / "missing.conf").string();
    // In turn: an address with no device, a device whose id the configuration does not select,
    // emulator options combined with a USB scanner, and a configuration file that does not exist.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-d", "usb:001:009", "--config", conf, "--info"},
         "no USB device at usb:001:009; check the cable and that the scanner is switched on; its "
         "address changes when it is plugged in again (quorvel-scan -L lists the scanners)"},
        {{"-d", "usb:001:005", "--config", conf, "--info"},
         "the USB device at usb:001:005 (id 0x0000 0x0002) is not a configured scanner; if it is "
         "one, add the line 'usb 0x0000 0x0002' to quorvel.conf"},
        {{"-d", "usb:001:005", "--emu-fault", "fatal", "--info"},
         "the --emu options are for the emulator; leave them out when scanning from usb:001:005"},
        {{"-L", "--config", missing},
         "the configuration file " + missing + " cannot be opened: No such file or directory; check the "
         "name and the file's permissions"},
    };
    for (const auto& [args, message] : cases) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quorvel-scan: " + message + "\n");
    }

    // A line that cannot be used is named and skipped; the others still count.
    const std::string bad = write("bad.conf", "usb 0x0000\nusb 0x0000 0x0002\n");
    // Unlike a missing file, a bad line leaves the status at 0. The message gives the file and the
    // line number, counted from 1.
    const Outcome r = run({"-L", "--config", bad});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, emulator_line + "device 'usb:001:005' is a USB scanner (id 0x0000 0x0002)\n");
    EXPECT_EQ(r.err, "quorvel-scan: " + bad + ":1: 'usb 0x0000' names no USB device (write usb "
                     "0xVVVV 0xPPPP, the vendor and product id in hex that lsusb shows; usb "
                     "/dev/bus/usb/BBB/DDD; or usb BBB:DDD); line ignored\n");
}

}  // namespace
}  // namespace quorvel::usbtest
