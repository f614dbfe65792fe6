// The SANE backend with USB scanners: scanimage runs as a child on the fake bus of this
// process, as a user runs it, and libsane drives the backend here for what only one
// process can show (the next open after an unplugged scanner).
#include <sane/sane.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "sane/option_table.h"
#include "sane_fixture.h"
#include "usb_fixture.h"

namespace quorvel::usbtest {
namespace {

namespace fs = std::filesystem;
using sane::testing::Child;
using sane::testing::Outcome;
using sane::testing::SaneFolder;
using sane::testing::slurp;

// Goes into the environment of each scanimage child, so that the backend prints its "[quorvel]"
// messages to stderr, where the tests look for them.
const std::map<std::string, std::string> debug = {{"SANE_DEBUG_QUORVEL", "1"}};

// Ties the fake bus of UsbTest to a folder with the backend's configuration. A test plugs
// scanners, may call configure again, and then starts scanimage; the inherited TearDown still
// checks each plugged scanner for unknown requests.
class UsbSaneTest : public UsbTest {
protected:
    void SetUp() override { configure({"usb 0x0000 0x0001"}); }

    // A later call has to replace the lines of an earlier one: the listing test relies on it when
    // it goes from three selected devices to none.
    void configure(const std::vector<std::string>& lines) const { folder.quorvel_conf(lines); }

    // scanimage with the given device, or listing the devices; as an unprivileged user when
    // asked (root may open any device node).
    Outcome scanimage(const std::string& device, std::vector<std::string> args, bool unprivileged = false) const {
        args.insert(args.begin(), {"-d", "quorvel:" + device});
        return run(args, unprivileged);
    }
    Outcome list(bool unprivileged = false) const { return run({"-L"}, unprivileged); }

    // Builds the command from the back: arguments first, then the program in front of them, then
    // setpriv in front of both, so that setpriv starts scanimage.
    Outcome run(std::vector<std::string> args, bool unprivileged) const {
        args.insert(args.begin(), SCANIMAGE);
        // Only root can switch to another user; a test that already runs without root starts the
        // child as it is. Clearing the groups keeps a supplementary group of root from opening the
        // device node.
        if (unprivileged && ::geteuid() == 0) {
            args.insert(args.begin(), {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        return folder.run(args, debug);
    }

    // Named after the running test, which gtest has already set when it constructs the fixture.
    SaneFolder folder{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// One line of scanimage's listing without its line end, which the callers add; the opening quote
// is a backtick and the closing one an apostrophe, as scanimage prints them.
std::string listed(const std::string& name, const std::string& model) {
    return "device `quorvel:" + name + "' is a Quorvel " + model + " flatbed scanner";
}

TEST_F(UsbSaneTest, ScanimageListsTheScannersTheConfigurationSelects) {
    plug({.address = {1, 4}, .id = {0x0000, 0x0001}});
    plug({.address = {1, 5}, .id = {0x0000, 0x0002}});
    plug({.address = {2, 3}, .id = {0x0000, 0x0003}});
    // Selects one scanner by id and one by its device node; the scanner at 1:5 matches neither
    // line. Bus 002, device 003 in the path must come out as usb:002:003.
    configure({"emulator", "usb 0x0000 0x0001", "usb /dev/bus/usb/002/003"});
    const Outcome r = list();
    EXPECT_EQ(r.status, 0);
    // Compares the whole output, so an extra device or another order fails too.
    EXPECT_EQ(r.out, listed("emulator", "emulated CCD flatbed with document feeder") + "\n" +
                         listed("usb:001:004", "USB scanner (id 0x0000 0x0001)") + "\n" +
                         listed("usb:002:003", "USB scanner (id 0x0000 0x0003)") + "\n");

    // Nothing to list: what to check, under the debug variable.
    const std::string conf = (folder.conf() / "quorvel.conf").string();
    // The first line selects an id that no plugged scanner has; the second is a setting that
    // selects no device at all. Each needs its own advice.
    const std::pair<std::string, std::string> cases[] = {
        {"usb 0x0000 0x0009", "none of the USB scanners that " + conf + " selects is attached; check the cable, that "
                              "the scanner is switched on, and the ids in the file (lsusb shows them)"},
        {"warmup-timeout 30", "no scanner is offered; add a line 'usb 0xVVVV 0xPPPP' with the scanner's vendor and "
                              "product id (lsusb shows them) to " + conf},
    };
    for (const auto& [line, message] : cases) {
        configure({line});
        const Outcome none = list();
        // An empty listing is not an error for scanimage; only the text tells it apart.
        EXPECT_EQ(none.status, 0);
        EXPECT_NE(none.out.find("No scanners were identified"), std::string::npos) << none.out;
        EXPECT_NE(none.err.find("[quorvel] " + message + "\n"), std::string::npos) << none.err;
    }
}

// The same scans from the USB scanner and from the emulator the backend runs itself.
TEST_F(UsbSaneTest, ScansMatchTheEmulatorsByteForByte) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"flatbed", {"-x", "50", "-y", "30", "--format=pnm", "-o", "page.pnm"}, {"page.pnm"}},
        {"gray16", {"--mode", "Gray", "--depth", "16", "-x", "50", "-y", "30", "--format=pnm", "-o", "page.pnm"},
         {"page.pnm"}},
        {"feeder batch", {"--source", "ADF", "-y", "30", "--batch=page%d.pnm", "--format=pnm"},
         {"page1.pnm", "page2.pnm"}},
    };
    // Scanners stay plugged until the test ends, so each case takes the next address: 4, 5, then
    // 6.
    std::uint8_t device = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // More than one expected file marks the feeder case; no separate flag is kept.
        const bool feeder = c.files.size() > 1;
        FakeUsbScanner& scanner = plug({.address = {1, device++}}, feeder_config());
        if (feeder) scanner.with_device([](emu::Emulator& d) { d.load_feeder({chart(), chart()}); });
        std::vector<std::string> conf = {"emulator", "usb 0x0000 0x0001"};
        // Gives the emulator the same two sheets as the USB scanner. The line lands right after
        // "emulator", ahead of the usb line.
        if (feeder) conf.insert(conf.begin() + 1, "option feeder chart,chart");
        configure(conf);

        // The files each device wrote, taken away before the next writes its own.
        const auto scan = [&](const std::string& device_name) {
            const Outcome r = scanimage(device_name, c.args);
            EXPECT_EQ(r.status, 0) << r.err;
            // The batch has no page count, so it runs until the feeder is empty; scanimage reports
            // that on stderr and still ends with status 0.
            if (feeder) {
                EXPECT_NE(r.err.find("Document feeder out of documents"), std::string::npos) << r.err;
            }
            EXPECT_FALSE(fs::exists(folder.dir() / "page3.pnm"));
            std::vector<std::string> images;
            for (const std::string& name : c.files) {
                images.push_back(slurp(folder.dir() / name));
                // Without this, a second scan that wrote nothing would be compared with the first
                // one's file and pass.
                fs::remove(folder.dir() / name);
            }
            return images;
        };
        const std::vector<std::string> emulated = scan("emulator");
        const std::vector<std::string> usb = scan(scanner.name());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // Keeps two empty or header-only images from counting as a match.
            EXPECT_GT(emulated[i].size(), 10000u) << c.files[i];
            // A plain true or false check, so that a mismatch does not print whole images.
            EXPECT_TRUE(usb[i] == emulated[i]) << c.files[i];
        }
        EXPECT_EQ(scanner.requests().releases, 1);
    }
}

// Each reason a scanner cannot be opened as its SANE status, with what to check.
TEST_F(UsbSaneTest, OpenFailuresEndWithTheirOwnStatus) {
    // Each scanner fails in its own way: 1:5 has an id the configuration does not select, 1:6 is
    // claimed elsewhere, and 1:7 lacks bulk endpoints. Nothing is plugged at 1:9, and usb:1:7:8
    // has one field too many for an address.
    plug({.address = {1, 5}, .id = {0x0000, 0x0002}});
    FakeUsbScanner& held = plug({.address = {1, 6}, .claimed_elsewhere = true});
    plug({.address = {1, 7}, .bulk = false});
    const std::tuple<std::string, const char*, std::string> cases[] = {
        {"usb:001:009", "Invalid argument", "no USB device at usb:001:009"},
        {"usb:001:005", "Invalid argument",
         "the USB device at usb:001:005 (id 0x0000 0x0002) is not a configured scanner; if it is one, add the line "
         "'usb 0x0000 0x0002' to quorvel.conf"},
        {"usb:001:006", "Device busy",
         "the scanner usb:001:006 is in use by another program; close the other scanning program or SANE daemon"},
        {"usb:001:007", "Invalid argument", "the USB device at usb:001:007 has no bulk endpoints in and out"},
        {"usb:1:7:8", "Invalid argument", "no scanner named 'usb:1:7:8'"},
    };
    for (const auto& [device, status, message] : cases) {
        const Outcome r = scanimage(device, {"-x", "10", "-y", "10", "--format=pnm", "-o", "out.pnm"});
        EXPECT_EQ(r.status, 1) << r.err;  // scanimage's status for a device it cannot open
        EXPECT_NE(r.err.find("open of device quorvel:" + device + " failed: " + status), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    EXPECT_EQ(held.requests().claims, 0);
}

TEST_F(UsbSaneTest, NoPermissionIsAccessDeniedAndSaysWhatToCheck) {
    // Comes before the child runs as another user, so that the locked node is what refuses it and
    // not the bus around it.
    bus.admit_other_users();
    plug().lock_node();
    // The line end is part of the text, so both searches below check the message through to its
    // end.
    const std::string denied =
        "no permission to open the scanner usb:001:004; install the udev rule 55-quorvel.rules with the scanner's "
        "id and plug the scanner in again, or add the user to the group scanner (the README tells how)\n";
    const Outcome listing = list(true);
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out, listed("usb:001:004", "USB scanner (id 0x0000 0x0001) that this user may not open") + "\n");
    EXPECT_NE(listing.err.find("[quorvel] " + denied), std::string::npos) << listing.err;

    const Outcome open = scanimage("usb:001:004", {"-x", "10", "-y", "10", "--format=pnm", "-o", "out.pnm"}, true);
    EXPECT_EQ(open.status, 1) << open.err;
    EXPECT_NE(open.err.find("open of device quorvel:usb:001:004 failed: Access to resource has been denied"),
              std::string::npos)
        << open.err;
    EXPECT_NE(open.err.find("[quorvel] open: " + denied), std::string::npos) << open.err;
}

// Unplugged while scanimage reads the page: an I/O error and no file; plugged in again, the
// scanner is listed at its new address and scans.
TEST_F(UsbSaneTest, UnpluggedMidScanIsAnIoErrorAndTheScannerScansAgain) {
    FakeUsbScanner& scanner = plug();
    // Runs beside the test, which has to pull the scanner while the scan is going. The whole bed
    // at 600 dpi makes the scan long, and -p prints the progress that the loop waits for.
    Child slow({SCANIMAGE, "-d", "quorvel:usb:001:004", "--resolution", "600", "--format=pnm", "-o", "big.pnm", "-p"},
               folder.env(debug), folder.dir());
    // Bounds the wait if no progress ever appears; the test then goes on, and the checks below
    // show the child's stderr.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (slow.err_so_far().find("Progress:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    scanner.unplug();
    const Outcome r = slow.finish();
    // scanimage exits with the SANE status of the failed read.
    EXPECT_EQ(r.status, SANE_STATUS_IO_ERROR) << r.err;
    EXPECT_NE(r.err.find("sane_read: Error during device I/O"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[quorvel] scan: the scanner usb:001:004 was disconnected; connect it again"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(folder.dir() / "big.pnm"));

    plug({.address = {1, 5}});
    EXPECT_EQ(list().out, listed("usb:001:005", "USB scanner (id 0x0000 0x0001)") + "\n");
    const Outcome again = scanimage("usb:001:005", {"-x", "20", "-y", "20", "--format=pnm", "-o", "small.pnm"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_GT(fs::file_size(folder.dir() / "small.pnm"), 10000u);
}

// In one process: after the unplugged scanner is closed, nothing of it stays open and the
// scanner opens again at its new address.
TEST_F(UsbSaneTest, ClosingAnUnpluggedScannerReleasesItForTheNextOpen) {
    FakeUsbScanner& scanner = plug();
    // Comes before sane_init, so that libsane starts with the test's folder in place.
    folder.use_in_this_process();
    ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
    // Counted after sane_init, so the comparison after sane_close covers only what the open
    // scanner held.
    const std::size_t files = open_files();
    SANE_Handle h = nullptr;
    // 100 mm down: more lines than the backend buffers, so the scanner still has some to
    // send when it is unplugged. The bytes of the page.
    const auto hundred_mm = [](SANE_Handle handle) {
        SANE_Fixed bottom = SANE_FIX(100);
        // The result is not checked here; a setting that did not take shows in the page size
        // asserted by the callers.
        sane_control_option(handle, SANE_Int(sane::Option::br_y), SANE_ACTION_SET_VALUE, &bottom, nullptr);
        SANE_Parameters p{};
        sane_get_parameters(handle, &p);
        return std::size_t(p.bytes_per_line) * std::size_t(p.lines);
    };
    ASSERT_EQ(sane_open("quorvel:usb:001:004", &h), SANE_STATUS_GOOD);
    const std::size_t page = hundred_mm(h);
    // 100 mm at 300 dpi is 1181.1 lines, cut to 1181; with 2550 pixels of 3 bytes each, the page
    // is 9,034,650 bytes.
    ASSERT_EQ(page, 2550u * 3 * 1181);

    std::vector<SANE_Byte> buffer(65536);
    std::size_t read = 0;
    SANE_Status s = sane_start(h);
    ASSERT_EQ(s, SANE_STATUS_GOOD);
    // The count is added after the body, so read is still 0 when the first data arrives and the
    // scanner is unplugged just once. The loop ends with the first status that is not good.
    for (SANE_Int n = 0; s == SANE_STATUS_GOOD; read += std::size_t(n)) {
        s = sane_read(h, buffer.data(), SANE_Int(buffer.size()), &n);
        if (read == 0 && n > 0) scanner.unplug();
    }
    EXPECT_EQ(s, SANE_STATUS_IO_ERROR);
    // Buffered lines may still arrive after the unplugging, but the error has to come before the
    // page is complete.
    EXPECT_LT(read, page);
    sane_cancel(h);
    sane_close(h);
    EXPECT_EQ(open_files(), files);

    plug({.address = {1, 5}});
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(sane_get_devices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(devices[0], nullptr);
    EXPECT_STREQ(devices[0]->name, "quorvel:usb:001:005");
    // The list ends with a null pointer, so this proves that the old address is gone and one
    // device is left.
    EXPECT_EQ(devices[1], nullptr);
    ASSERT_EQ(sane_open(devices[0]->name, &h), SANE_STATUS_GOOD);
    // Options belong to the handle, so the new one needs the length set again.
    ASSERT_EQ(hundred_mm(h), page);
    read = 0;
    s = sane_start(h);
    for (SANE_Int n = 0; s == SANE_STATUS_GOOD; read += std::size_t(n)) {
        s = sane_read(h, buffer.data(), SANE_Int(buffer.size()), &n);
    }
    // The end of the page must come as EOF, after exactly the number of bytes the parameters
    // announced.
    EXPECT_EQ(s, SANE_STATUS_EOF);
    EXPECT_EQ(read, page);
    sane_close(h);
    sane_exit();
}

}  // namespace
}  // namespace quorvel::usbtest
