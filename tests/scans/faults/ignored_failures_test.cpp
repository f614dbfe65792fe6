// Exchanges whose failure the plug-in once went past: the magnification read, the move to a
// whole line period, the front end read of the scan's programming, the feeder position,
// the preview's front end and the lamp of the lamp test. Each occurrence in its host call,
// failed, now fails that call.
#include <gtest/gtest.h>

#include <functional>

#include "emulated_scanner.h"
#include "quorvel/plugin.h"

void reset_plugin_globals();  // tests/unit/support

namespace quorvel::test {
namespace {

// Settings in the device's scan parameter block layout, which FS W takes too.
Bytes parameter_block(std::uint16_t dpi, std::uint8_t colour, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                      std::uint16_t lines, bool feeder, std::uint8_t scan_mode)
{
    Bytes b(42, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, dpi);
    put32(4, dpi);
    put32(8, x);
    put32(12, y);
    put32(16, width);
    put32(20, lines);
    b[24] = colour;
    b[25] = 8;
    b[26] = feeder ? 1 : 0;
    b[27] = scan_mode;
    b[29] = 4;
    b[33] = 0x80;
    b[39] = b[40] = 100;
    return b;
}

struct Case {
    const char* name;
    std::uint8_t code;       // the device command, prefix 0x1E
    std::uint8_t host_code;  // the ESC command that runs it
    std::uint16_t dpi = 300;
    std::uint8_t colour = 0x13;
    bool feeder = false;
    bool preview = false;  // scan mode 1 from the device's parameter block
    std::uint16_t y = 0;   // lines from the top
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class IgnoredFailures : public EmulatedScannerTest, public ::testing::WithParamInterface<Case> {
protected:
    IgnoredFailures()
    {
        const Case& c = GetParam();
        if (c.feeder) config.option = emu::OptionUnit::feeder;
        if (c.preview) config.scan_parameters = parameter_block(150, 0x13, 0, 0, 1274, 1755, false, 1);
    }

    // A new session on a new device, up to the host call; false when a step before it failed.
    bool prepare()
    {
        const Case& c = GetParam();
        // The last session's scan ends with it (its buffers are held by the globals).
        int_fini();
        reset_plugin_globals();
        replace_device();
        if (c.feeder) device().load_feeder({emu::Document::uniform({0.9f, 0.85f, 0.8f}, 8.5, 11.0)});
        if (!start()) return false;
        if (c.preview || c.host_code != 0x47) return true;
        return setting(0x57, parameter_block(c.dpi, c.colour, 150, c.y, 600, 300, c.feeder, 0), 0x1C) == 0x06;
    }

    // The host call: the command, then its first header, which must not carry the error bit
    // (and the lamp test's first plane, which its capture makes).
    bool host_call()
    {
        const Case& c = GetParam();
        if (!host_write({0x1B, c.host_code})) return false;
        const Bytes header = host_read(4);
        if (header.size() != 4 || (header[1] & 0x80)) return false;
        return c.host_code != kLampTest || host_read(kLampTestPlane).size() == kLampTestPlane;
    }
    static constexpr std::uint8_t kLampTest = 0xCB;
    static constexpr std::size_t kLampTestPlane = 10200;
};

TEST_P(IgnoredFailures, EachFailedExchangeFailsTheHostCall)
{
    const Case& c = GetParam();
    ASSERT_TRUE(prepare()) << traffic();
    const std::size_t from = device().log().transfers().size();
    ASSERT_TRUE(host_call()) << traffic();
    std::vector<std::uint64_t> points;  // the command's first transfer, counted from the call's
    for (const emu::Exchange& e : device().log().exchanges())
        if (e.prefix == 0x1E && e.code == c.code && e.first_transfer >= from) points.push_back(e.first_transfer - from + 1);
    ASSERT_FALSE(points.empty()) << "the host call sends no 1E " << std::hex << int(c.code) << "\n" << traffic();

    for (const std::uint64_t point : points) {
        SCOPED_TRACE("transfer " + std::to_string(point));
        ASSERT_TRUE(prepare()) << traffic();
        device().faults().fail_transfer(point);
        EXPECT_FALSE(host_call()) << "the plug-in went past the failed exchange\n" << traffic();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, IgnoredFailures,
    ::testing::Values(Case{"magnification", 0x97, 0x47},
                      Case{"move_to_a_line_period", 0x05, 0x47, 150}, Case{"front_end_read", 0x92, 0x47},
                      Case{"feeder_position", 0xF3, 0x47, 150, 0x00, true},
                      Case{"preview_front_end", 0x93, 0x47, 150, 0x13, false, true},
                      Case{"lamp_of_the_lamp_test", 0xA2, 0xCB}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvel::test
