// quorvel.conf as the host library reads it: what each line sets, and the message and
// skip for each line it cannot use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/config.h"

namespace quorvel::host::testing {
namespace {

namespace fs = std::filesystem;

// Feeds configuration text to parse_config and checks the resulting Config together with the exact
// warnings. Text comes from a string stream, so file_name names no file that has to exist: it
// prefixes the messages and gives the folder against which relative document names are resolved.
// Warnings are appended to the caller's vector, or to a local one when none is passed. The tests
// go from accepted lines, through line order and line ends, to rejected lines, and last to the
// search for the file itself, which depends on SANE_CONFIG_DIR.
Config parse(const std::string& text, std::vector<std::string>* warnings = nullptr,
             const std::string& file_name = "quorvel.conf") {
    std::istringstream in(text);
    std::vector<std::string> ignored;
    std::vector<std::string>& w = warnings != nullptr ? *warnings : ignored;
    return parse_config(in, file_name, [&](const std::string& m) { w.push_back(m); });
}

// A folder with a quorvel.conf's documents in it (their contents are read at open only).
class Documents {
public:
    // The process id keeps test processes running at the same time out of each other's folder.
    Documents() : dir_(fs::temp_directory_path() / ("quorvel-config-docs-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_ / "pages");
        // The files must exist because a document that cannot be read costs its line, as the
        // missing.png case below shows. Each temporary stream closes at the end of its statement,
        // so the bytes are on disk before any parse.
        for (const char* name : {"page.png", "pages/a.png", "pages/b.png"}) std::ofstream(dir_ / name) << "png";
    }
    // Runs on an early return from a failed ASSERT too, so the folder does not outlive the test.
    ~Documents() { fs::remove_all(dir_); }
    // No such file is created; parse needs the name for its folder.
    std::string conf() const { return (dir_ / "quorvel.conf").string(); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

TEST(Config, EmulatorIsOfferedOnlyWhenEnabledAndTakesItsOptions) {
    EXPECT_FALSE(parse("# emulator\n\n").emulator.has_value());
    const Documents docs;
    std::vector<std::string> warnings;
    // Also covers a trailing comment, indentation and a space after the comma. The document is
    // given by absolute path and the feeder pages by relative ones, so both kinds of name are
    // tried.
    const Config c = parse("plugin /opt/q/libquorvel.so.2  # ours\n"
                           "warmup-timeout 2.5\n"
                           "trace /var/tmp/session.txt\n"
                           "emulator\n"
                           "  option document " + docs.path("page.png") + "\n"
                           "option feeder chart, pages/a.png\n"
                           "option feeder pages/b.png\n"
                           "option lamp-ageing 0.8\n"
                           "option fault jam:3\n"
                           "option fault button:1:2\n"
                           "option cold\n"
                           "option realtime\n",
                           &warnings, docs.conf());
    // front() on an empty vector would be undefined, but gtest evaluates the streamed message when
    // the check fails, and then there is a warning to show.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(c.plugin, "/opt/q/libquorvel.so.2");
    // The file gives seconds and may use a fraction; the limit counts milliseconds, so 2.5 becomes
    // 2500.
    EXPECT_EQ(c.warmup_limit.count(), 2500);
    EXPECT_EQ(c.trace, "/var/tmp/session.txt");
    ASSERT_TRUE(c.emulator.has_value());
    EXPECT_EQ(c.emulator->document, docs.path("page.png"));
    // Relative names are found beside the file.
    EXPECT_EQ(c.emulator->feeder, (std::vector<std::string>{"chart", docs.path("pages/a.png"), docs.path("pages/b.png")}));
    EXPECT_TRUE(c.emulator->feeder_unit);
    EXPECT_EQ(c.emulator->lamp_ageing, 0.8);
    // Faults also accumulate, and keep the text of the line, values included.
    EXPECT_EQ(c.emulator->faults, (std::vector<std::string>{"jam:3", "button:1:2"}));
    EXPECT_TRUE(c.emulator->cold);
    EXPECT_TRUE(c.emulator->realtime);
}

TEST(Config, UsbLinesSelectTheScanners) {
    std::vector<std::string> warnings;
    const Config c = parse("usb 0x0000 0x0001\n"
                           "  usb /dev/bus/usb/002/003   # the one at the back\n"
                           "emulator\n"
                           "usb 1:7\n",
                           &warnings);
    // Two hex numbers select by id; a device path or a bus:device pair selects by address, where
    // 002/003 reads as 2 and 3. The last entry shows that a usb line after the emulator line still
    // counts.
    EXPECT_EQ(c.usb, (std::vector<UsbSelector>{UsbId{0x0000, 0x0001}, UsbAddress{2, 3}, UsbAddress{1, 7}}));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// The sample's lines uncommented in any order, as `echo emulator >> quorvel.conf` leaves
// them, and with the line ends another system writes: one configuration.
TEST(Config, LinesInAnyOrderAndWithAnyLineEndConfigureTheSame) {
    // No setting is spread over two lines here, so reversing the order cannot change a list that
    // accumulates, such as feeder or faults.
    const std::vector<std::string> lines = {"plugin /opt/q/libquorvel.so.2", "warmup-timeout 5",
                                            "option feeder chart,chart",     "option lamp-ageing 0.8",
                                            "option fault jam:3",            "usb 0x04b8 0x0001",
                                            "emulator"};
    const auto text = [&](const std::vector<std::string>& order, const char* end) {
        std::string t;
        for (const std::string& l : order) t += l + end;
        return t;
    };
    std::vector<std::string> reversed(lines.rbegin(), lines.rend());
    // A carriage return left on a line would become part of its last word, such as the plugin
    // path. The last variant puts a comment between the value and the line end.
    for (const auto& [name, file] : {std::pair{"options first", text(lines, "\n")},
                                     std::pair{"emulator first", text(reversed, "\n")},
                                     std::pair{"CRLF", text(lines, "\r\n")},
                                     std::pair{"CRLF, comments", "# sample\r\n" + text(reversed, "  # on\r\n")}}) {
        SCOPED_TRACE(name);
        std::vector<std::string> warnings;
        const Config c = parse(file, &warnings);
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        EXPECT_EQ(c.plugin, "/opt/q/libquorvel.so.2");
        EXPECT_EQ(c.warmup_limit.count(), 5000);
        EXPECT_EQ(c.usb, (std::vector<UsbSelector>{UsbId{0x04b8, 0x0001}}));
        ASSERT_TRUE(c.emulator.has_value());
        // A page named twice is fed twice; duplicates are not merged.
        EXPECT_EQ(c.emulator->feeder, (std::vector<std::string>{"chart", "chart"}));
        EXPECT_EQ(c.emulator->lamp_ageing, 0.8);
        EXPECT_EQ(c.emulator->faults, (std::vector<std::string>{"jam:3"}));
    }
}

TEST(Config, UnusableLinesAreNamedAndSkipped) {
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"usb-thing 3", "quorvel.conf:2: unknown keyword 'usb-thing'; line ignored"},
        {"option lamp-ageing 2", "quorvel.conf:2: the lamp ageing '2' is not a number from 0.05 to 1; line ignored"},
        {"option fault melt", "quorvel.conf:2: unknown fault 'melt'; line ignored"},
        {"option fault jam", "quorvel.conf:2: the fault 'jam' has the wrong number of values; line ignored"},
        {"option shine bright", "quorvel.conf:2: the emulator has no option 'shine'; line ignored"},
        {"option feeder chart,,chart", "quorvel.conf:2: 'option feeder' has an empty page name; line ignored"},
        {"option cold please", "quorvel.conf:2: 'option cold' takes no value; line ignored"},
        {"option realtime 2", "quorvel.conf:2: 'option realtime' takes no value; line ignored"},
        {"warmup-timeout soon", "quorvel.conf:2: the warm-up timeout 'soon' is not a number from 0 to 3600; line ignored"},
        {"plugin", "quorvel.conf:2: 'plugin' needs a value; line ignored"},
        {"trace", "quorvel.conf:2: 'trace' needs a value; line ignored"},
        {"option document missing.png",
         "quorvel.conf:2: the document missing.png cannot be read: No such file or directory; line ignored"},
        {"option feeder chart,gone.png", "quorvel.conf:2: the document gone.png cannot be read: No such file or "
                                         "directory; line ignored"},
        {"emulator", "quorvel.conf:2: the emulator is enabled on line 1 already; line ignored"},
        {"usb 0x0000", "quorvel.conf:2: 'usb 0x0000' names no USB device (write usb 0xVVVV 0xPPPP, "
                       "the vendor and product id in hex that lsusb shows; usb /dev/bus/usb/BBB/DDD; "
                       "or usb BBB:DDD); line ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> warnings;
        const Config config = parse(std::string("emulator\n") + c.line + "\noption document chart\n", &warnings);
        // ASSERT, because the next line indexes the first warning.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], c.message);
        // The lines around it still count.
        ASSERT_TRUE(config.emulator.has_value());
        EXPECT_EQ(config.emulator->document, "chart");
        // In the case chart,gone.png the first page is usable, yet the feeder stays empty: one bad
        // name drops the whole line.
        EXPECT_TRUE(config.emulator->feeder.empty());
        EXPECT_TRUE(config.emulator->faults.empty());
        // No case sets a valid timeout, so this is the default, and it must survive
        // 'warmup-timeout soon' as well.
        EXPECT_EQ(config.warmup_limit.count(), 60000);
    }
    std::vector<std::string> warnings;
    EXPECT_FALSE(parse("option fault jam:3\nusb 1:2\n", &warnings).emulator.has_value());
    // Comparing the whole list also proves that the usb line needs no emulator line, since it adds
    // no warning.
    EXPECT_EQ(warnings, (std::vector<std::string>{"quorvel.conf:1: 'option' configures the emulated scanner, which "
                                                  "no 'emulator' line enables; line ignored"}));
}

TEST(Config, FoldersFollowSanesConfigDirConvention) {
    const char* saved = std::getenv("SANE_CONFIG_DIR");
    // Copied because setenv and unsetenv may invalidate the text getenv returned. Afterwards saved
    // serves just to tell unset from empty.
    const std::string restore = saved != nullptr ? saved : "";
    struct Case {
        const char* env;  // null: unset
        std::vector<std::string> folders;
    };
    // A set variable replaces the default folders, while a trailing colon appends them: "/a:"
    // gives /a, then the current folder, then the folder passed in.
    const Case cases[] = {
        {nullptr, {".", "/etc/sane.d"}},
        {"/a", {"/a"}},
        {"/a:/b", {"/a", "/b"}},
        {"/a:", {"/a", ".", "/etc/sane.d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env != nullptr ? c.env : "(unset)");
        if (c.env != nullptr) {
            setenv("SANE_CONFIG_DIR", c.env, 1);
        } else {
            unsetenv("SANE_CONFIG_DIR");
        }
        EXPECT_EQ(config_folders("/etc/sane.d"), c.folders);
    }
    // The environment belongs to the whole process, so later tests would see the last case. The
    // loop uses EXPECT, which does not return, so a mismatch still gets here.
    if (saved != nullptr) {
        setenv("SANE_CONFIG_DIR", restore.c_str(), 1);
    } else {
        unsetenv("SANE_CONFIG_DIR");
    }

    const fs::path dir = fs::temp_directory_path() / ("quorvel-config-" + std::to_string(::getpid()));
    fs::create_directories(dir / "second");
    std::ofstream(dir / "second" / "quorvel.conf") << "emulator\n";
    // The folder "first" is not created, so the search has to pass over a missing folder and go on
    // to the next.
    EXPECT_EQ(find_config_file({(dir / "first").string(), (dir / "second").string()}, "quorvel.conf"),
              (dir / "second" / "quorvel.conf").string());
    // Finding nothing is reported as an empty path.
    EXPECT_EQ(find_config_file({(dir / "first").string()}, "quorvel.conf"), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::host::testing
