// Feeder pages held to their end: where the paper ended, and how much ink a page holds.
#include <gtest/gtest.h>

#include <cstring>

#include "held_page.h"
#include "host/error.h"

namespace quorvel::scan::testing {
namespace {

// A writer that keeps the lines it is given.
struct Lines : ImageWriter {
    void begin_page(const host::PageFormat&) override {}
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        bytes.insert(bytes.end(), lines, lines + count * line);
    }
    void end_page() override {}
    void close() override {}
    std::size_t line = 0;
    std::vector<std::uint8_t> bytes;
};

host::PageFormat page(int channels, int depth, std::uint32_t width, std::uint32_t height) {
    const host::ColorCode code = channels == 3 ? host::ColorCode::color : host::ColorCode::gray;
    return {width, height, channels, depth, 300, 300, host::line_bytes(code, depth, width)};
}

TEST(HeldPage, ThePaperEndsAtTheLastLineThatIsNotAllWhite) {
    struct Case {
        const char* name;
        std::vector<int> lines;  // the value of every byte of each line
        std::uint32_t paper;
    };
    const Case cases[] = {
        {"white tail", {10, 254, 0xFF, 0xFF}, 2},
        {"white inside the paper stays", {10, 0xFF, 30, 0xFF}, 3},
        {"no tail", {10, 20, 30, 40}, 4},
        // The area lies wholly after the paper: nothing tells where it ended.
        {"all white", {0xFF, 0xFF, 0xFF}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldPage held;
        const host::PageFormat f = page(3, 8, 4, static_cast<std::uint32_t>(c.lines.size()));
        held.begin(f);
        for (int v : c.lines) {
            std::vector<std::uint8_t> line(f.bytes_per_line, static_cast<std::uint8_t>(v));
            held.add(line.data(), 1);
        }
        EXPECT_EQ(held.paper_lines(), c.paper);
    }
    // One byte short of white in a line is paper.
    HeldPage held;
    const host::PageFormat f = page(1, 16, 8, 3);
    held.begin(f);
    std::vector<std::uint8_t> lines(3 * f.bytes_per_line, 0xFF);
    lines[f.bytes_per_line + 5] = 0xFE;
    held.add(lines.data(), 3);
    EXPECT_EQ(held.paper_lines(), 2u);
}

// 40 x 20 pixels: the inner part without a tenth at each edge is 32 x 16 = 512 pixels.
TEST(HeldPage, InkCountsDarkPixelsInsideTheMargins) {
    struct Case {
        const char* name;
        int channels, depth;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> dark;  // x, y
        double ink;                                                // per cent
    };
    const Case cases[] = {
        {"gray", 1, 8, {{5, 5}, {6, 5}}, 200.0 / 512},
        {"the margins do not count", 1, 8, {{3, 5}, {36, 5}, {5, 1}, {5, 18}}, 0},
        {"colour: one dark channel is ink", 3, 8, {{10, 10}}, 100.0 / 512},
        {"16 bits by the high byte", 1, 16, {{4, 2}, {35, 17}}, 200.0 / 512},
        {"lineart: black", 1, 1, {{4, 2}, {5, 2}, {6, 2}}, 300.0 / 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::PageFormat f = page(c.channels, c.depth, 40, 20);
        std::vector<std::uint8_t> bytes(f.bytes_per_line * f.height, 0xFF);
        for (const auto& [x, y] : c.dark) {
            std::uint8_t* line = bytes.data() + y * f.bytes_per_line;
            if (c.depth == 1) {
                line[x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
            } else if (c.depth == 16) {
                line[2 * x + 1] = 0xBF;  // just below 3/4; the low byte stays 0xFF
            } else {
                line[x * c.channels + c.channels - 1] = 191;  // the last channel only
            }
        }
        // A light gray that is not ink everywhere else.
        if (c.depth == 8) {
            for (std::uint32_t x = 11; x < 14; ++x) bytes[12 * f.bytes_per_line + x * c.channels] = 192;
        }
        HeldPage held;
        held.begin(f);
        held.add(bytes.data(), f.height);
        EXPECT_DOUBLE_EQ(held.ink(f.height), c.ink);
    }
}

TEST(HeldPage, InkIsMeasuredOnTheLinesKept) {
    // Dark lines 1 and 2 of 20; kept to 10 lines, the margins are a line each.
    const host::PageFormat f = page(1, 8, 20, 20);
    std::vector<std::uint8_t> bytes(f.bytes_per_line * f.height, 0xFF);
    std::memset(bytes.data() + 1 * f.bytes_per_line, 0, 2 * f.bytes_per_line);
    HeldPage held;
    held.begin(f);
    held.add(bytes.data(), f.height);
    EXPECT_DOUBLE_EQ(held.ink(20), 100.0 * 16 / (16 * 16));  // line 1 is in the top margin
    EXPECT_DOUBLE_EQ(held.ink(10), 100.0 * 32 / (16 * 8));
}

TEST(HeldPage, ReplaysTheLinesKeptAndCanBeUsedAgain) {
    for (std::uint32_t height : {7u, 3000u}) {  // one piece, and several
        SCOPED_TRACE(height);
        const host::PageFormat f = page(3, 16, 200, height);
        std::vector<std::uint8_t> bytes(f.bytes_per_line * height);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 1201);
        HeldPage held;
        for (int round = 0; round < 2; ++round) {
            held.begin(f);
            held.add(bytes.data(), height / 2);
            held.add(bytes.data() + height / 2 * f.bytes_per_line, height - height / 2);
            Lines out;
            out.line = f.bytes_per_line;
            held.replay(height - 1, out);
            EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), bytes.begin()));
            EXPECT_EQ(out.bytes.size(), (height - 1) * f.bytes_per_line);
        }
    }
}

TEST(HeldPage, MoreLinesThanThePageHasAreRefused) {
    const host::PageFormat f = page(1, 8, 8, 2);
    const std::vector<std::uint8_t> bytes(3 * f.bytes_per_line, 0);
    HeldPage held;
    held.begin(f);
    EXPECT_THROW(held.add(bytes.data(), 3), host::HostError);
}

}  // namespace
}  // namespace quorvel::scan::testing
