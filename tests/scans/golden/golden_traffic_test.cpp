// Golden traffic: the device exchange of a scan start, from ESC G to the cancel after the
// first block, for a matrix of colour modes, depths, resolutions and sources, compared with
// the text kept in data/<name>.txt. QUORVEL_REGENERATE_GOLDEN=1 rewrites the files instead
// (each test then reports itself skipped with what it wrote); read the diff before
// committing it. README.md next to this file describes the format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "decoded_traffic.h"
#include "emulator/traffic_text.h"
#include "host/trace.h"
#include "emulated_scanner.h"
#include "line_diff.h"

namespace quorvel::test {
namespace {

enum class Source { flatbed, feeder };

struct GoldenCase {
    const char* name;
    Source source;
    std::uint8_t colour;
    std::uint8_t bits;
    std::uint16_t dpi_main, dpi_sub;
    std::uint16_t x, y, width, lines;  // host pixels and lines
    std::uint8_t line_counter = 0;     // 0: line mode
    // 1: a single-channel scan for a monochrome code, a preview for the preview settings.
    // No host command stores it, so the settings then come from the device's parameter
    // block instead of FS W.
    std::uint8_t scan_mode = 0;
    std::uint8_t gamma = 4;
    std::uint8_t threshold = 0x80;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Settings in the device's scan parameter block layout (FS W takes the same).
Bytes parameter_block(const GoldenCase& c)
{
    Bytes b(42, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, c.dpi_main);
    put32(4, c.dpi_sub);
    put32(8, c.x);
    put32(12, c.y);
    put32(16, c.width);
    put32(20, c.lines);
    b[24] = c.colour;
    b[25] = c.bits;
    b[26] = c.source == Source::feeder ? 1 : 0;
    b[27] = c.scan_mode;
    b[28] = c.line_counter;
    b[29] = c.gamma;
    b[33] = c.threshold;
    b[39] = b[40] = 100;  // zoom, percent
    return b;
}

std::filesystem::path data_directory() { return std::filesystem::path(__FILE__).parent_path() / "data"; }

bool regenerating()
{
    const char* v = std::getenv("QUORVEL_REGENERATE_GOLDEN");
    return v && std::string(v) == "1";
}

class GoldenTraffic : public EmulatedScannerTest, public ::testing::WithParamInterface<GoldenCase> {
protected:
    GoldenTraffic()
    {
        const GoldenCase& c = GetParam();
        if (c.source == Source::feeder) config.option = emu::OptionUnit::feeder;
        if (c.scan_mode) config.scan_parameters = parameter_block(c);
    }

    void SetUp() override
    {
        EmulatedScannerTest::SetUp();
        if (GetParam().source == Source::feeder)
            device().load_feeder({emu::Document::uniform({0.9f, 0.85f, 0.8f}, 8.5, 11.0)});
        ASSERT_TRUE(start()) << traffic();
    }

    // "# ..." lines naming the case, then the traffic from ESC G to the reply to CAN.
    // `failure` says where the scan went wrong, empty when it did not.
    std::string run_scan(std::string& failure)
    {
        const GoldenCase& c = GetParam();
        char line[256];
        std::snprintf(line, sizeof line,
                      "# %s: %s, colour 0x%02X, %u bits, %u x %u dpi, area %u,%u %u x %u, line counter %u, scan mode %u, "
                      "gamma %u, threshold %u\n",
                      c.name, c.source == Source::feeder ? "feeder" : "flatbed", c.colour, c.bits, c.dpi_main,
                      c.dpi_sub, c.x, c.y, c.width, c.lines, c.line_counter, c.scan_mode, c.gamma, c.threshold);
        std::string text = line;
        if (c.scan_mode) {
            text += "# settings from the device's parameter block\n";
        } else if (setting(0x57, parameter_block(c), 0x1C) != 0x06) {
            failure = "FS W refused";
            return text;
        }

        TrafficRecorder recorder(device());
        auto fail = [&](const char* what) {
            failure = what;
            return text + recorder.text();
        };
        recorder.host("ESC G");
        if (!host_write({0x1B, 0x47})) return fail("ESC G refused");
        const Bytes header = host_read(c.line_counter ? 6 : 4);
        if (header.empty()) return fail("header refused");
        recorder.host("header " + emu::hex(header));
        if (header[0] != 0x02 || (header[1] & 0x80)) return fail("error header");
        const std::size_t bytes =
            static_cast<std::size_t>(header[2] | header[3] << 8) * (c.line_counter ? header[4] : 1);
        const Bytes block = host_read(bytes);
        if (block.size() != bytes) return fail("data block refused");
        std::snprintf(line, sizeof line, "block [%zu] crc32 %08X", bytes, emu::crc32(block.data(), bytes));
        recorder.host(line);
        recorder.host("CAN");
        if (!host_write({0x18})) return fail("CAN refused");
        const Bytes reply = host_read(1);
        recorder.host("reply " + emu::hex(reply));
        if (reply != Bytes{0x06}) return fail("CAN not answered with ACK");
        return text + recorder.text();
    }
};

TEST_P(GoldenTraffic, ScanStartMatchesItsFile)
{
    std::string failure;
    const std::string actual = run_scan(failure);
    ASSERT_EQ(failure, "") << actual << traffic();
    ASSERT_TRUE(device().log().errors().empty()) << traffic();
    ASSERT_EQ(actual.find("traffic error"), std::string::npos) << actual;

    const std::filesystem::path file = data_directory() / (std::string(GetParam().name) + ".txt");
    if (regenerating()) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << actual;
        out.close();
        ASSERT_TRUE(out) << "cannot write " << file.string();
        GTEST_SKIP() << "rewrote " << file.string();
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << file.string()
                    << "; create it with QUORVEL_REGENERATE_GOLDEN=1 and read it before committing";
    const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string diff = unified_diff(expected, actual, "data/" + file.filename().string(), "this run");
    EXPECT_TRUE(diff.empty()) << "the scan start's traffic differs from its golden file:\n"
                              << diff << "If the change is intended, rerun with QUORVEL_REGENERATE_GOLDEN=1 "
                              << "and read the diff of the data files before committing them.";
}

// The device exchanges of `text` without what only the emulator knows (its notes on what
// it made of each) and without the host's steps.
std::string exchange_lines(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line.rfind("host:", 0) == 0 || line.rfind("  ", 0) == 0) continue;
        const std::size_t note = line.rfind("  (");
        if (note != std::string::npos && line.back() == ')') line.erase(note);
        out += line + "\n";
    }
    return out;
}

// A trace taken of the same scan shows each exchange as its golden file does: its framing of
// the byte stream agrees with the device's parse.
TEST_P(GoldenTraffic, ATraceShowsTheExchangesOfTheFile)
{
    const std::filesystem::path file = data_directory() / (std::string(GetParam().name) + ".txt");
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << file.string();
    const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    const std::string trace_file = ::testing::TempDir() + "quorvel-golden-trace-" + std::to_string(::getpid()) + "-" +
                                   GetParam().name + ".txt";
    std::string failure;
    {
        const host::Trace trace(host::TraceOptions{trace_file}, "emulator");
        run_scan(failure);
    }
    std::ifstream traced(trace_file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(traced), std::istreambuf_iterator<char>()};
    std::filesystem::remove(trace_file);
    ASSERT_EQ(failure, "");
    const std::string diff = unified_diff(exchange_lines(golden), exchange_lines(text), "golden", "trace");
    EXPECT_TRUE(diff.empty()) << diff;
}

// Each colour path (the single-channel device path needs scan mode 1), 8 and 16 bits,
// 150 to 1200 dpi, line and block mode, the skip's shapes (shortened, fast forward, preview
// run-in), previews at both preview settings (the whole bed: 1274 pixels at 150 dpi, 2550 at
// 300; 11.7 inches), the feeder with and without its ramp.
INSTANTIATE_TEST_SUITE_P(
    Matrix, GoldenTraffic,
    ::testing::Values(
        GoldenCase{"colour13_8bit_300dpi", Source::flatbed, 0x13, 8, 300, 300, 150, 0, 600, 300},
        GoldenCase{"colour13_16bit_600dpi", Source::flatbed, 0x13, 16, 600, 600, 600, 600, 1200, 600, 16},
        GoldenCase{"colour13_8bit_1200dpi", Source::flatbed, 0x13, 8, 1200, 1200, 1200, 240, 1200, 240, 8},
        GoldenCase{"colour13_8bit_150dpi_linear", Source::flatbed, 0x13, 8, 150, 150, 0, 300, 600, 150, 0, 0, 3},
        GoldenCase{"colour12_8bit_300dpi", Source::flatbed, 0x12, 8, 300, 300, 0, 0, 600, 300},
        GoldenCase{"colour12_16bit_600dpi_block", Source::flatbed, 0x12, 16, 600, 600, 0, 60, 600, 300, 9},
        GoldenCase{"gray00_8bit_300dpi", Source::flatbed, 0x00, 8, 300, 300, 300, 1500, 600, 300},
        GoldenCase{"gray00_16bit_1200dpi", Source::flatbed, 0x00, 16, 1200, 1200, 0, 0, 2400, 240, 10},
        GoldenCase{"gray00_8bit_600x150dpi", Source::flatbed, 0x00, 8, 600, 150, 0, 0, 1200, 150, 20},
        GoldenCase{"dropout20_8bit_300dpi", Source::flatbed, 0x20, 8, 300, 300, 0, 0, 600, 300},
        GoldenCase{"dropout20_16bit_1200dpi", Source::flatbed, 0x20, 16, 1200, 1200, 600, 0, 1200, 240, 12},
        GoldenCase{"dropout30_16bit_150dpi", Source::flatbed, 0x30, 16, 150, 150, 0, 0, 600, 150},
        GoldenCase{"single20_8bit_300dpi_mode1", Source::flatbed, 0x20, 8, 300, 300, 0, 0, 640, 300, 0, 1},
        GoldenCase{"single10_16bit_600dpi_mode1", Source::flatbed, 0x10, 16, 600, 600, 0, 0, 1280, 300, 10, 1},
        GoldenCase{"lineart00_1bit_300dpi", Source::flatbed, 0x00, 1, 300, 300, 0, 0, 600, 300},
        GoldenCase{"lineart20_1bit_600dpi", Source::flatbed, 0x20, 1, 600, 600, 0, 0, 1200, 300, 40, 0, 4, 0x60},
        GoldenCase{"preview_150dpi", Source::flatbed, 0x13, 8, 150, 150, 0, 0, 1274, 1755, 0, 1},
        GoldenCase{"preview_300x225dpi_block", Source::flatbed, 0x13, 8, 300, 225, 0, 0, 2550, 2632, 30, 1},
        GoldenCase{"feeder_colour13_8bit_300dpi", Source::feeder, 0x13, 8, 300, 300, 0, 0, 600, 300},
        GoldenCase{"feeder_gray00_8bit_150dpi", Source::feeder, 0x00, 8, 150, 150, 0, 0, 600, 150, 10}),
    [](const ::testing::TestParamInfo<GoldenCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvel::test
