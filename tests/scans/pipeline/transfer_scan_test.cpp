// Flatbed scans through the host protocol against the emulated scanner: every colour mode
// and depth through ESC G and FS G, the headers byte for byte, the alignment of the
// emulator's position pattern, cancel, the pre-read callback, and the ends of a scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "api/interpreter.h"
#include "host_scan.h"
#include "scan_state.h"
#include "variable.h"

namespace quorvel::test {
namespace {

// The emulator's pattern: raw capture line L, device pixel j, channel c gives the 16-bit
// sample c << 14 | (L mod 64) << 8 | (j mod 256); an 8-bit sample is its high byte. The
// plug-in's output line k takes channel c from c x R / 75 lines after raw line k (R the sub
// dpi), and where that lies a third or two thirds of the way to the next raw line (100 and
// 200 dpi), from between the two, to the nearest value.
std::uint16_t aligned_sample(std::uint32_t k, std::uint32_t j, std::uint32_t c, std::uint32_t sub,
                             std::uint8_t bits)
{
    auto raw = [&](std::uint32_t line) {
        const auto v = static_cast<std::uint16_t>((c << 14) | ((line & 63) << 8) | (j & 255));
        return bits == 16 ? std::uint32_t{v} : std::uint32_t{v} >> 8;
    };
    const std::uint32_t thirds = c * sub / 25;
    const std::uint32_t line = k + thirds / 3, part = thirds % 3;
    return static_cast<std::uint16_t>((raw(line) * (3 - part) + raw(line + 1) * part + 1) / 3);
}

// The image a host must receive for a flatbed scan of the pattern, at a resolution that
// leaves the noise filter off (300 dpi main or below).
Bytes expected_image(const ScanSettings& s)
{
    Bytes out;
    for (std::uint32_t k = 0; k < s.length; ++k) {
        auto sample = [&](std::uint32_t j, std::uint32_t c) {
            return aligned_sample(k, j, c, s.dpi_sub, s.bits == 16 ? 16 : 8);
        };
        std::vector<std::uint16_t> gray(s.width);
        for (std::uint32_t j = 0; j < s.width; ++j) {
            if (s.colour == 0x00)
                gray[j] = static_cast<std::uint16_t>(
                    (std::uint32_t{sample(j, 0)} + 3u * sample(j, 1) + sample(j, 2)) / 5);
            else
                gray[j] = sample(j, s.colour == 0x10 ? 0 : s.colour == 0x30 ? 2 : 1);
        }
        auto put = [&](std::uint16_t v) {
            if (s.bits == 16) {
                out.push_back(static_cast<std::uint8_t>(v & 0xFF));
                out.push_back(static_cast<std::uint8_t>(v >> 8));
            } else {
                out.push_back(static_cast<std::uint8_t>(v));
            }
        };
        if (s.colour == 0x13) {
            for (std::uint32_t j = 0; j < s.width; ++j)
                for (std::uint32_t c = 0; c < 3; ++c) put(sample(j, c));
        } else if (s.colour == 0x12) {
            for (std::uint32_t c = 0; c < 3; ++c)
                for (std::uint32_t j = 0; j < s.width; ++j) put(sample(j, c));
        } else if (s.bits == 1) {
            for (std::uint32_t j = 0; j < s.width; j += 8) {
                std::uint8_t byte = 0;
                for (std::uint32_t b = 0; b < 8; ++b)
                    if (gray[j + b] >= s.threshold) byte |= static_cast<std::uint8_t>(0x80 >> b);
                out.push_back(byte);
            }
        } else {
            for (std::uint16_t v : gray) put(v);
        }
    }
    return out;
}

std::uint8_t block_colour_code(std::uint8_t colour)
{
    switch (colour) {
    case 0x10:
    case 0x12:
    case 0x13: return 0x08;
    case 0x20: return 0x04;
    case 0x30: return 0x0C;
    default: return 0;
    }
}

std::string describe(const ScanSettings& s, bool fs)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s %ux%u dpi, colour 0x%02X, %u bits, %ux%u, line counter %u",
                  fs ? "FS G" : "ESC G", s.dpi_main, s.dpi_sub, s.colour, s.bits, s.width, s.length,
                  s.line_counter);
    return text;
}

class TransferScans : public HostScanTest {
protected:
    // The position pattern: every sample tells where the device took it.
    TransferScans() { config.source = emu::ImageSource::pattern; }
    void SetUp() override
    {
        HostScanTest::SetUp();
        ASSERT_TRUE(start()) << traffic();
    }
    std::size_t cancels() { return device().log().find(0x1E, 0x18).size(); }
    // ESC G with these settings, up to its first block of ten lines, which it returns.
    Bytes first_block(const ScanSettings& s)
    {
        apply(s);
        EXPECT_TRUE(host_write({0x1B, 0x47}));
        EXPECT_EQ(host_read(6).size(), 6u);
        Bytes data = host_read(10 * host_line_bytes(s));
        EXPECT_EQ(data.size(), 10 * host_line_bytes(s));
        return data;
    }
};

// Each mode and depth, in line and block mode, through both commands: exactly the bytes
// the headers announce, the pattern where it belongs, and the end of the scan marked.
TEST_F(TransferScans, EveryModeDeliversTheAnnouncedImage)
{
    struct Mode {
        std::uint8_t colour, bits;
    };
    const Mode modes[] = {{0x13, 8}, {0x13, 16}, {0x00, 8}, {0x00, 16}, {0x10, 8}, {0x20, 8},
                          {0x30, 8}, {0x30, 16}, {0x00, 1}, {0x20, 1}, {0x12, 8}, {0x12, 16}};
    for (const Mode& m : modes) {
        for (std::uint8_t counter : {0, 9}) {
            for (bool fs : {false, true}) {
                ScanSettings s;
                s.colour = m.colour;
                s.bits = m.bits;
                s.width = 48;
                s.length = 20;
                s.line_counter = counter;
                s.threshold = 0x60;
                SCOPED_TRACE(describe(s, fs));
                apply(s);
                const ScanResult r = fs ? fs_g_scan() : esc_g_scan();
                ASSERT_EQ(r.failure, "") << traffic();
                EXPECT_EQ(r.image(), expected_image(s));
                if (fs) {
                    const Bytes& h = r.blocks.front().header;
                    EXPECT_EQ(h[1], 0x02);
                    for (const Block& b : r.blocks) EXPECT_EQ(b.status, 0x00);
                    const std::size_t expected_blocks =
                        counter == 0 ? (m.colour == 0x12 ? 3 * s.length : s.length)
                                     : (m.colour == 0x12 ? 7 : 3);
                    EXPECT_EQ(r.blocks.size(), expected_blocks);
                } else {
                    EXPECT_TRUE(r.last_block_bit);
                    for (std::size_t i = 0; i < r.blocks.size(); ++i) {
                        const std::uint8_t status = r.blocks[i].header[1];
                        EXPECT_EQ(status & 0x20, i + 1 == r.blocks.size() ? 0x20 : 0)
                            << "block " << i;
                        if (counter) {
                            EXPECT_EQ(status & 0x0C, block_colour_code(m.colour)) << "block " << i;
                        }
                    }
                    if (m.colour == 0x12 && counter == 0) {
                        for (std::size_t i = 0; i < r.blocks.size(); ++i)
                            EXPECT_EQ(r.blocks[i].header[1] & 0x0C,
                                      (Bytes{0x08, 0x04, 0x0C})[i % 3]);
                    }
                }
                EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
                EXPECT_EQ(ESC_CMD.bLineCounter, 0) << "the next scan is in line mode again";
            }
        }
    }
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, AlignmentTakesEachRowFromItsOwnLine)
{
    for (std::uint16_t sub : {75, 100, 150, 200, 300, 450, 600, 1200, 2400}) {
        for (std::uint8_t bits : {8, 16}) {
            ScanSettings s;
            s.dpi_sub = sub;
            s.bits = bits;
            s.width = 16;
            s.length = 70;  // past the pattern's wrap at 64 lines
            SCOPED_TRACE(describe(s, false));
            apply(s);
            const ScanResult r = esc_g_scan();
            ASSERT_EQ(r.failure, "") << traffic();
            EXPECT_EQ(r.image(), expected_image(s));
        }
    }
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, EveryAcceptedResolutionScansToItsEnd)
{
    for (std::uint16_t main : {150, 225, 300, 600, 900, 1200}) {
        for (std::uint16_t sub : {75, 100, 150, 200, 225, 300, 525, 600, 900, 1200, 2400}) {
            for (std::uint8_t colour : {0x13, 0x00}) {
                ScanSettings s;
                s.dpi_main = main;
                s.dpi_sub = sub;
                s.colour = colour;
                s.width = 200;
                s.length = 12;
                s.line_counter = 5;
                SCOPED_TRACE(describe(s, false));
                apply(s);
                const ScanResult r = esc_g_scan();
                ASSERT_EQ(r.failure, "") << traffic();
                EXPECT_TRUE(r.last_block_bit);
                EXPECT_EQ(r.image().size(), s.length * host_line_bytes(s));
                EXPECT_EQ(r.blocks.size(), 3u);
            }
        }
    }
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, LinesTooNarrowForTheNoiseFilterPassInOrder)
{
    // Above 300 dpi the noise filter is on, but it cannot filter fewer than 5 pixels: the
    // lines must come out as they are, none lost and none twice.
    ScanSettings s;
    s.dpi_main = 600;
    s.width = 4;
    s.length = 12;
    apply(s);
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    EXPECT_EQ(Scan_Info.ImageClean2_VL, 1);
    EXPECT_EQ(r.image(), expected_image(s));
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, LongLinesAreReadInPiecesOfTheTransferSize)
{
    // 16-bit colour across the whole bed at 1200 dpi: one line is more than a transfer.
    ScanSettings s;
    s.dpi_main = s.dpi_sub = 1200;
    s.bits = 16;
    s.width = 10200;
    s.length = 3;
    apply(s);
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    EXPECT_EQ(r.image().size(), 3u * 10200 * 6);
    // The image scan is the last scan command; look at the reads from there on.
    const std::size_t from = device().log().find(0x1E, 0x47).back()->first_transfer;
    std::size_t largest = 0;
    for (std::size_t i = from; i < device().log().transfers().size(); ++i)
        if (!device().log().transfers()[i].write)
            largest = std::max(largest, device().log().transfers()[i].length);
    EXPECT_EQ(largest, 51200u);
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, BlockModeHeadersGiveLineBytesAndLinesAndMarkTheLastBlock)
{
    // 1000 lines of 2550 gray pixels in blocks of 100.
    ScanSettings s;
    s.colour = 0x00;
    s.width = 2550;
    s.length = 1000;
    s.line_counter = 100;
    apply(s);
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    ASSERT_EQ(r.blocks.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const std::uint8_t status = i == 9 ? 0x22 : 0x02;
        EXPECT_EQ(r.blocks[i].header, (Bytes{0x02, status, 0xF6, 0x09, 0x64, 0x00}))
            << "block " << i;
        EXPECT_EQ(r.blocks[i].data.size(), 255000u);
    }
}

TEST_F(TransferScans, FsGHeaderGivesBlockBytesRemainingBlocksAndLastBlockBytes)
{
    // 250 lines in blocks of 100: 100 lines, 2 more blocks, the last of 50 lines.
    ScanSettings s;
    s.colour = 0x00;
    s.width = 64;
    s.length = 250;
    s.line_counter = 100;
    apply(s);
    const ScanResult r = fs_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    EXPECT_EQ(r.blocks.front().header,
              (Bytes{0x02, 0x02, 0x00, 0x19, 0, 0, 2, 0, 0, 0, 0x80, 0x0C, 0, 0}));
    ASSERT_EQ(r.blocks.size(), 3u);
    for (const Block& b : r.blocks) EXPECT_EQ(b.status, 0x00);
    EXPECT_EQ(r.image(), expected_image(s));
}

TEST_F(TransferScans, CancelAfterABlock)
{
    ScanSettings s;
    s.length = 30;
    s.line_counter = 10;
    first_block(s);
    clock.clear();
    ASSERT_TRUE(host_write({0x18})) << traffic();
    EXPECT_EQ(cancels(), 1u);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::uint32_t>{1000}));
    EXPECT_EQ(host_read(1), Bytes{0x06});
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
    EXPECT_TRUE(scanner_buffers_released());

    // A second CAN finds no scan: acknowledged, and the device hears nothing.
    ASSERT_TRUE(host_write({0x18}));
    EXPECT_EQ(host_read(1), Bytes{0x06});
    EXPECT_EQ(cancels(), 1u);

    // The next scan runs normally.
    apply(s);
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    EXPECT_EQ(r.image(), expected_image(s));
    EXPECT_DEVICE_CLEAN();
}

// Commands while the device streams a capture: nothing reaches the device in the middle of
// it. Status comes from what the plug-in holds, the commands that need the device are refused
// until the scan ends, and the scan then goes on to its last block unharmed.
TEST_F(TransferScans, CommandsDuringACaptureLeaveTheStreamAlone)
{
    struct Case {
        const char* name;
        Bytes command;
        std::vector<std::size_t> reads;  // empty: refused
    };
    const Case cases[] = {
        {"ESC F", {0x1B, 'F'}, {4}},        {"FS F", {0x1C, 'F'}, {16}},
        {"ESC I", {0x1B, 'I'}, {4, 10}},    {"ESC f", {0x1B, 'f'}, {}},
        {"FS S", {0x1C, 'S'}, {}},          {"ESC S", {0x1B, 'S'}, {}},
        {"FS I", {0x1C, 'I'}, {}},          {"ESC ?", {0x1B, 0x3F}, {}},
        {"ESC !", {0x1B, 0x21}, {}},        {"ESC @", {0x1B, '@'}, {}},
        {"ESC 0xCB", {0x1B, 0xCB}, {}},     {"ESC 0xD1", {0x1B, 0xD1}, {}},
        {"ESC 0xD2", {0x1B, 0xD2}, {}},     {"ESC 0xD3", {0x1B, 0xD3}, {}},
        {"ESC 0xC9", {0x1B, 0xC9}, {}},     {"ESC 0xCA", {0x1B, 0xCA}, {}},
        {"ESC 0xD9", {0x1B, 0xD9}, {}},     {"ESC 0xDA", {0x1B, 0xDA}, {}},
        {"ESC 0xDE", {0x1B, 0xDE}, {}},     {"ESC 0xE1", {0x1B, 0xE1}, {}},
        {"ESC 0xE2", {0x1B, 0xE2}, {}},     {"ESC 0xE5", {0x1B, 0xE5}, {}},
        {"ESC 0xE6", {0x1B, 0xE6}, {}},
    };
    ScanSettings s;
    s.length = 30;
    s.line_counter = 10;
    const std::size_t block = 10 * host_line_bytes(s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = first_block(s);

        const std::size_t before = device().log().transfers().size();
        EXPECT_EQ(host_write(c.command), !c.reads.empty());
        for (std::size_t n : c.reads) EXPECT_EQ(host_read(n).size(), n);
        EXPECT_EQ(device().log().transfers().size(), before) << "the device heard of it";
        EXPECT_EQ(TheScanner->CommandType, 0);

        for (int b = 1; b < 3; ++b) {
            ASSERT_TRUE(host_write({0x06}));
            const Bytes header = host_read(6);
            ASSERT_EQ(header.size(), 6u);
            EXPECT_EQ(header[1] & 0x80, 0);
            const Bytes data = host_read(block);
            ASSERT_EQ(data.size(), block);
            image.insert(image.end(), data.begin(), data.end());
        }
        EXPECT_EQ(image, expected_image(s));
        EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
    }
    EXPECT_DEVICE_CLEAN();
}

// A new scan start without CAN: the running scan ends on the device first, and the new one
// runs with the settings the host gave it.
TEST_F(TransferScans, ANewScanStartEndsTheRunningScanFirst)
{
    for (bool fs : {false, true}) {
        SCOPED_TRACE(fs ? "FS G" : "ESC G");
        ScanSettings s;
        s.length = 30;
        s.line_counter = 10;
        first_block(s);

        const std::size_t cancelled = cancels();
        s.line_counter = 9;
        apply(s);
        const ScanResult r = fs ? fs_g_scan() : esc_g_scan();
        ASSERT_EQ(r.failure, "") << traffic();
        EXPECT_EQ(cancels(), cancelled + 1);
        EXPECT_EQ(r.blocks.size(), 4u) << "nine lines a block";
        EXPECT_EQ(r.image(), expected_image(s));
    }
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, FsGReportsTheDeviceCancelRequestInItsStatusByte)
{
    // Wide lines make small device blocks; the block buffer takes eleven of them at a time,
    // so a request in the sixteenth arrives with the second refill, and from then on every
    // block reports it until the scan ends.
    ScanSettings s;
    s.width = 2550;
    s.length = 120;
    s.line_counter = 10;
    apply(s);
    // Armed once calibration is over: the device clears trailer faults after each capture.
    const ScanResult r = fs_g_scan([&] { device().faults().trailer_bits(15, 0x80); });
    ASSERT_EQ(r.failure, "") << traffic();
    ASSERT_EQ(r.blocks.size(), 12u);
    EXPECT_EQ(r.blocks.front().status, 0x00);
    EXPECT_EQ(r.blocks.back().status, 0x10);
    bool reported = false;
    for (const Block& b : r.blocks) {
        if (reported) EXPECT_EQ(b.status, 0x10);
        else EXPECT_TRUE(b.status == 0x00 || b.status == 0x10);
        reported = reported || b.status == 0x10;
    }
    EXPECT_EQ(r.image(), expected_image(s));
}

int pre_read_calls = 0;
BOOL refuse_second_block(long)
{
    ++pre_read_calls;
    return 0;
}

TEST_F(TransferScans, APreReadRefusalCancelsTheScan)
{
    ScanSettings s;
    s.width = 2550;
    s.length = 40;
    apply(s);
    pre_read_calls = 0;
    SetPreBufferRead(refuse_second_block);
    ASSERT_TRUE(host_write({0x1B, 0x47}));
    ASSERT_EQ(host_read(4).size(), 4u);
    // The first device block is read without asking; the refusal of the next one cancels.
    EXPECT_TRUE(host_read(host_line_bytes(s)).empty());
    SetPreBufferRead(nullptr);
    EXPECT_EQ(pre_read_calls, 1);
    EXPECT_EQ(cancels(), 1u);
    EXPECT_EQ(GetInterpreterError(), iecCancelScan);
    EXPECT_TRUE(scanner_buffers_released());

    // The host's next header request finds the scan over.
    ASSERT_TRUE(host_write({0x06}));
    EXPECT_TRUE(host_read(4).empty());
    apply(s);
    EXPECT_EQ(esc_g_scan().failure, "");
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, RequestsAfterTheLastBlockFindNothing)
{
    ScanSettings s;
    apply(s);
    ASSERT_EQ(esc_g_scan().failure, "");
    ASSERT_TRUE(host_write({0x06}));
    EXPECT_TRUE(host_read(4).empty()) << "no header after the last block";

    s.line_counter = 10;
    apply(s);
    ASSERT_EQ(fs_g_scan().failure, "");
    ASSERT_TRUE(host_write({0x06}));
    EXPECT_TRUE(host_read(10 * host_line_bytes(s) + 1).empty()) << "no block after the last one";
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, ShortHostBuffersAreRefusedAndTheTransferGoesOn)
{
    ScanSettings s;
    s.length = 2;
    s.line_counter = 1;
    apply(s);
    const std::size_t line = host_line_bytes(s);
    ASSERT_TRUE(host_write({0x1B, 0x47}));
    EXPECT_TRUE(host_read(5).empty()) << "header of 6 bytes";
    EXPECT_EQ(host_read(6).size(), 6u);
    EXPECT_TRUE(host_read(line - 1).empty()) << "block of one line";
    const Bytes first = host_read(line);
    ASSERT_EQ(first.size(), line);
    ASSERT_TRUE(host_write({0x06}));
    EXPECT_EQ(host_read(6)[1] & 0x20, 0x20);
    const Bytes second = host_read(line);
    Bytes image = first;
    image.insert(image.end(), second.begin(), second.end());
    EXPECT_EQ(image, expected_image(s));

    apply(s);
    ASSERT_TRUE(host_write({0x1C, 0x47}));
    EXPECT_TRUE(host_read(13).empty());
    EXPECT_EQ(host_read(14).size(), 14u);
    EXPECT_TRUE(host_read(line).empty()) << "the status byte follows the block";
    EXPECT_EQ(host_read(line + 1).size(), line + 1);
    ASSERT_TRUE(host_write({0x06}));
    EXPECT_EQ(host_read(line + 1).size(), line + 1);
    EXPECT_TRUE(scanner_buffers_released());
    EXPECT_DEVICE_CLEAN();
}

TEST_F(TransferScans, AFailedStartReleasesWhatItAllocated)
{
    // Shading off: the motor is programmed twice in a start, for the skip and, last of all
    // before the scan command, for the scan; the buffers exist by then.
    ASSERT_EQ(setting(0xCC, {0x01}), 0x06);
    ScanSettings s;
    apply(s);
    nak_at(0x1E, 0x01, 2);
    EXPECT_FALSE(host_write({0x1B, 0x47}));
    const auto motor = device().log().find(0x1E, 0x01);
    ASSERT_EQ(motor.size(), 2u) << traffic();
    EXPECT_EQ(motor.back()->ack, 0x15);
    // Only the carriage, moved ahead for the skip, is sent home.
    const auto& exchanges = device().log().exchanges();
    ASSERT_GE(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[exchanges.size() - 3].code, 0x01) << traffic();
    EXPECT_EQ(exchanges[exchanges.size() - 2].code, 0x23) << "the carriage sensor";
    EXPECT_EQ(exchanges.back().code, 0xFA) << "the carriage return";
    EXPECT_TRUE(scanner_buffers_released());
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);

    ASSERT_EQ(setting(0xCC, {0x00}), 0x06);
    apply(s);
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    EXPECT_EQ(r.image(), expected_image(s));
}

TEST_F(TransferScans, AnUnservedSubScanResolutionFailsTheStartCleanly)
{
    // 6525 dpi, as a device's own parameter block may hold it (the setting refuses it): no
    // table serves it, and its ratio to the 800 steps per inch, 261 : 32, does not fit the
    // device's byte. The start refuses it before the device hears of the scan.
    ScanSettings s;
    apply(s);
    stESC_CMD settings = ESC_CMD;
    settings.dwR_Sub = 6525;
    set_host_settings(settings);
    const std::size_t before = device().log().exchanges().size();
    EXPECT_FALSE(host_write({0x1B, 0x47}));
    EXPECT_EQ(device().log().exchanges().size(), before) << traffic();
    EXPECT_TRUE(scanner_buffers_released());
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
    s.dpi_sub = 300;
    apply(s);
    EXPECT_EQ(esc_g_scan().failure, "");
}

TEST_F(TransferScans, OneBitColourIsRefusedBeforeTheDeviceIsProgrammed)
{
    // Depth 1 is accepted with a gray code; the colour code set afterwards makes a
    // combination no sample plan serves.
    ASSERT_EQ(setting(0x43, {0x00}), 0x06);
    ASSERT_EQ(setting(0x44, {0x01}), 0x06);
    ASSERT_EQ(setting(0x43, {0x13}), 0x06);
    const std::size_t from = device().log().exchanges().size();
    EXPECT_FALSE(host_write({0x1B, 0x47}));
    for (std::size_t i = from; i < device().log().exchanges().size(); ++i) {
        const auto& e = device().log().exchanges()[i];
        EXPECT_FALSE(e.prefix == 0x1E && (e.code == 0x31 || e.code == 0x41 || e.code == 0x47))
            << "no calibration, programming or scan after the refusal";
    }
    EXPECT_TRUE(scanner_buffers_released());
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
}

TEST_F(TransferScans, AWarmingLampIsReportedInTheHeader)
{
    ScanSettings s;
    apply(s);
    device().set_lamp_warmup(60000);
    const std::size_t scans = device().log().find(0x1E, 0x47).size();
    for (std::uint8_t counter : {0, 4}) {
        ASSERT_EQ(setting(0x64, {counter}), 0x06);
        ASSERT_TRUE(host_write({0x1B, 0x47}));
        const Bytes header = host_read(counter ? 6 : 4);
        ASSERT_FALSE(header.empty());
        EXPECT_EQ(header[0], 0x02);
        EXPECT_EQ(header[1] & 0x80, 0x80);
        EXPECT_TRUE(
            std::all_of(header.begin() + 2, header.end(), [](std::uint8_t b) { return b == 0; }));
        // The command is over: the next write is a new command (ESC I, 10 identity bytes).
        EXPECT_EQ(request(0x49).size(), 10u);
    }
    EXPECT_EQ(device().log().find(0x1E, 0x47).size(), scans) << "nothing was scanned";
    EXPECT_TRUE(scanner_buffers_released());
}


// The device's magnification values switch on the per-channel resampling.
class MagnifiedScans : public TransferScans {
protected:
    MagnifiedScans() { config.magnification = {10100, 10100, 10100}; }
};

TEST_F(MagnifiedScans, ResamplingKeepsTheAlignmentAndStretchesThePixelPositions)
{
    ScanSettings s;
    s.width = 64;
    s.length = 10;
    for (std::uint8_t bits : {8, 16}) {
        s.bits = bits;
        SCOPED_TRACE(describe(s, false));
        apply(s);
        const ScanResult r = esc_g_scan();
        ASSERT_EQ(r.failure, "") << traffic();
        EXPECT_EQ(Scan_Info.pixel_to_use, 65u) << "the raw line is 1 % wider than the host's";
        const Bytes image = r.image();
        ASSERT_EQ(image.size(), s.length * host_line_bytes(s));
        if (bits == 8) {
            // Each channel is flat along a pattern line: resampling changes nothing.
            EXPECT_EQ(image, expected_image(s));
            continue;
        }
        // At 16 bits the low byte is the device pixel: the host's 64 pixels cover 64.64 raw
        // pixels, so it climbs by 0, 1 or 2 and by about 64 over the line; the high byte
        // (channel and raw line) is untouched.
        for (std::uint32_t k = 0; k < s.length; ++k) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                auto at = [&](std::uint32_t j) { return &image[(k * 64 + j) * 6 + 2 * c]; };
                for (std::uint32_t j = 0; j < 64; ++j)
                    EXPECT_EQ(at(j)[1], aligned_sample(k, 0, c, s.dpi_sub, 16) >> 8)
                        << k << " " << j << " " << c;
                for (std::uint32_t j = 1; j < 64; ++j) {
                    const int step = at(j)[0] - at(j - 1)[0];
                    EXPECT_TRUE(step >= 0 && step <= 2) << k << " " << j << " " << c;
                }
                const int span = at(63)[0] - at(0)[0];
                EXPECT_TRUE(span >= 62 && span <= 65) << span;
            }
        }
    }
    EXPECT_DEVICE_CLEAN();
}

// One bit from the device's single channel with its magnification: the 256 host pixels
// come from 259 raw pixels, the last ones from the end of the raw line. Over the white lid
// every pixel is white.
class MagnifiedOneBitScans : public HostScanTest {
protected:
    MagnifiedOneBitScans()
    {
        config.magnification = {10100, 10100, 10100};
        config.scan_parameters = emu::default_scan_parameters();
        config.scan_parameters[27] = 1;  // scan mode
    }
};

TEST_F(MagnifiedOneBitScans, EveryHostPixelComesFromTheRawLine)
{
    ASSERT_TRUE(start()) << traffic();
    // FS W would clear the scan mode: the single settings keep it.
    ASSERT_EQ(setting(0x43, {0x00}), 0x06);
    ASSERT_EQ(setting(0x44, {0x01}), 0x06);
    ASSERT_EQ(setting(0x52, {0x58, 0x02, 0x58, 0x02}), 0x06);  // 600 x 600
    ASSERT_EQ(setting(0x41, {0, 0, 0, 0, 0x00, 0x01, 4, 0}), 0x06);
    applied = ScanSettings{};
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    ASSERT_EQ(Scan_Info.Mono_Discard_0, 1);
    ASSERT_EQ(Scan_Info.MSA_Correction, 1);
    EXPECT_EQ(r.image(), Bytes(4 * 256 / 8, 0xFF));
    EXPECT_DEVICE_CLEAN();
}

// Settings the host cannot send (scan mode 1) but the device's own parameter block can
// hold: a host that never sets them scans with them.
class DeviceBlockScans : public TransferScans {
protected:
    DeviceBlockScans()
    {
        config.scan_parameters = emu::default_scan_parameters();
        config.scan_parameters[27] = 1;  // scan mode
    }
};

TEST_F(DeviceBlockScans, SingleChannelScanDropsTheLinesBeforeItsRow)
{
    // Green alone, at 300 dpi: the device sends one sample per pixel, and the first four
    // raw lines lie before the green row's first sight of the area.
    ASSERT_EQ(setting(0x43, {0x20}), 0x06);
    ASSERT_EQ(setting(0x41, {0, 0, 0, 0, 64, 0, 20, 0}), 0x06);
    ASSERT_EQ(setting(0x64, {0}), 0x06);
    applied = ScanSettings{};
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    EXPECT_EQ(Scan_Info.Mono_Discard_0, 1);
    const Bytes image = r.image();
    ASSERT_EQ(image.size(), 64u * 20);
    for (std::uint32_t k = 0; k < 20; ++k)
        for (std::uint32_t j = 0; j < 64; ++j)
            EXPECT_EQ(image[k * 64 + j], 64 + ((k + 4) & 63)) << "line " << k << " pixel " << j;
    EXPECT_DEVICE_CLEAN();
}

TEST_F(DeviceBlockScans, SingleChannelLinesItDoesNotUseAreStillRead)
{
    // One bit from a colour code scans the green row: the device sends the row distance
    // more lines than the host gets, and the plug-in drops them. Every line must be read off
    // the device, even when the lines fall into a block buffer load of their own.
    ASSERT_EQ(setting(0x43, {0x00}), 0x06);
    ASSERT_EQ(setting(0x44, {0x01}), 0x06);
    ASSERT_EQ(setting(0x43, {0x13}), 0x06);
    ASSERT_EQ(setting(0x64, {0}), 0x06);
    auto area = [&](std::uint16_t lines) {
        ASSERT_EQ(setting(0x41, {0, 0, 0, 0, 0xF0, 0x09, std::uint8_t(lines), std::uint8_t(lines >> 8)}),
                  0x06);
    };
    // How many lines the block buffer holds at this width.
    area(3000);
    ASSERT_TRUE(host_write({0x1B, 0x47})) << traffic();
    ASSERT_EQ(Scan_Info.Mono_Discard_0, 1);
    ASSERT_EQ(L2L_Info.Total_L2L_Line_no, 4);
    const DWORD buffer_lines = Scan_Info.LineCanStoreInBuffer;
    ASSERT_EQ(host_read(4).size(), 4u);
    ASSERT_EQ(host_read(2544 / 8).size(), 2544u / 8);
    ASSERT_TRUE(host_write({0x18}));
    ASSERT_EQ(host_read(1), Bytes{0x06});

    area(static_cast<std::uint16_t>(buffer_lines - 1));
    applied = ScanSettings{};
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    EXPECT_EQ(r.image().size(), (buffer_lines - 1) * 2544u / 8);
    EXPECT_FALSE(device().scanning()) << "the device still has lines to send";
    EXPECT_DEVICE_CLEAN();
}

TEST_F(DeviceBlockScans, PreviewScanDeliversTheHostsWidth)
{
    // The preview's own geometry scans 2656 pixels; the host gets the 2550 it asked for.
    // The resolution resets the area to the whole bed, 2550 pixels across at 300 dpi.
    ASSERT_EQ(setting(0x52, {0x2C, 0x01, 0xE1, 0x00}), 0x06);  // 300 x 225
    ASSERT_EQ(setting(0x64, {100}), 0x06);
    applied = ScanSettings{};
    applied.line_counter = 100;
    const ScanResult r = esc_g_scan();
    ASSERT_EQ(r.failure, "") << traffic();
    EXPECT_EQ(Scan_Info.pixel_to_use, 2656u);
    EXPECT_EQ(Scan_Info.Preview, 1);
    EXPECT_FALSE(device().log().find(0x1E, 0x48).empty()) << "started with the preview command";
    // 11.70 inches plus the row distance at 225 dpi: 2632.5 + 3, truncated.
    EXPECT_EQ(r.image().size(), 2635u * 2550 * 3);
    EXPECT_TRUE(r.last_block_bit);
    EXPECT_DEVICE_CLEAN();
}

}  // namespace
}  // namespace quorvel::test
