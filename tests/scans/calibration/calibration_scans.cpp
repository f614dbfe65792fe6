/*
 * Runs a scan over the host protocol and turns the received bytes into samples that tests can
 * compare with the emulator's ideal image. Control goes from the shading byte and the 64-byte
 * parameter block to the transfer loop, which gathers raw blocks until the last one and only then
 * unpacks them. The attempt functions report a failure as text; scan and receive turn that text
 * into a test failure. Both mean overloads work on the 8-bit scale, so scans and truths of
 * different depths compare directly.
 */
#include "calibration_scans.h"

#include <algorithm>

#include "api/interpreter.h"

namespace quorvel::test {
namespace {

// Stores the value low byte first: 300 (0x12C) becomes 2C 01 00 00. The block must already reach
// to at + 4.
void put32(Bytes& block, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

emu::TruthMode truth_mode(std::uint8_t color)
{
    switch (color) {
    case 0x00: return emu::TruthMode::gray;
    case 0x10: return emu::TruthMode::red;
    case 0x20: return emu::TruthMode::green;
    case 0x30: return emu::TruthMode::blue;
    // Both three-channel codes, 0x12 and 0x13, end here, since plane order matters only on the
    // wire.
    default: return emu::TruthMode::color;
    }
}

}  // namespace

double ScannedImage::level(std::uint32_t x, std::uint32_t y, std::uint32_t c) const
{
    const std::uint16_t v = samples[(static_cast<std::size_t>(y) * width + x) * channels + c];
    // Dividing by 257 maps 65535 to exactly 255.
    return depth == 16 ? v / 257.0 : depth == 1 ? v * 255.0 : v;
}

ScannedImage CalibrationScanTest::scan(const CalibratedScan& s)
{
    ScanAttempt a = attempt_scan(s);
    // ADD_FAILURE does not stop the test, so the caller goes on with an image of height 0 and has
    // to check the height before measuring.
    if (!a.failure.empty()) ADD_FAILURE() << a.failure << "\n" << traffic();
    return a.image;
}

ScannedImage CalibrationScanTest::receive(const CalibratedScan& s)
{
    ScanAttempt a = attempt_receive(s);
    if (!a.failure.empty()) ADD_FAILURE() << a.failure << "\n" << traffic();
    return a.image;
}

ScanAttempt CalibrationScanTest::attempt_scan(const CalibratedScan& s)
{
    if (setting(0xCC, {s.shading}) != 0x06) return {"ESC 0xCC refused", {}};
    // Bytes not set below stay zero, among them byte 27, the scan mode.
    Bytes block(64, 0);
    put32(block, 0, s.resolution);
    put32(block, 4, s.resolution);
    put32(block, 8, s.x);
    put32(block, 12, s.y);
    put32(block, 16, s.width);
    put32(block, 20, s.height);
    block[24] = s.color;
    block[25] = s.depth;
    block[26] = s.option;
    block[28] = 15;  // lines per block; line-sequential colour needs a multiple of 3
    block[29] = s.gamma;
    block[33] = s.threshold;
    if (setting(0x57, block, 0x1C) != 0x06) return {"FS W refused", {}};
    return attempt_receive(s);
}

ScanAttempt CalibrationScanTest::attempt_receive(const CalibratedScan& s)
{
    ScanAttempt attempt;
    auto failed = [&](std::string what) {
        attempt.failure = std::move(what);
        // Drops the width and channels already filled in, so a failed attempt never carries a
        // half-described image.
        attempt.image = {};
        return attempt;
    };
    ScannedImage& image = attempt.image;
    const bool planes = s.color == 0x12;
    const bool gray = s.color != 0x12 && s.color != 0x13;
    image.width = s.width;
    image.channels = gray ? 1 : 3;
    image.depth = s.depth;
    // One-bit lines are padded to whole bytes: 10 pixels take 2 bytes.
    const std::size_t line_bytes = s.depth == 1 ? (s.width + 7) / 8 : s.width * image.channels * (s.depth / 8);
    Bytes raw;
    if (!host_write({0x1B, 0x47})) return failed("ESC G refused");
    for (;;) {
        const Bytes header = host_read(6);
        if (header.size() != 6 || header[0] != 0x02 || (header[1] & 0x80))
            return failed("bad block header after " + std::to_string(raw.size()) + " bytes");
        // Bytes 2 and 3 are low byte first: 50 19 is 6480, and with 15 in byte 4 the block holds
        // 97200 bytes.
        const std::size_t bytes = static_cast<std::size_t>(header[2] | header[3] << 8) * header[4];
        const Bytes data = host_read(bytes);
        if (data.size() != bytes) return failed("short data block");
        raw.insert(raw.end(), data.begin(), data.end());
        // Bit 0x20 marks the last block, which is left without an ACK.
        if (header[1] & 0x20) break;
        if (!host_write({0x06})) return failed("ACK refused");
    }
    // The unpacking below indexes raw without bounds checks, so the total must match exactly.
    if (raw.size() != line_bytes * s.height)
        return failed("scan delivered " + std::to_string(raw.size()) + " bytes, expected " +
                      std::to_string(line_bytes * s.height));

    image.height = s.height;
    image.samples.resize(static_cast<std::size_t>(s.width) * s.height * image.channels);
    const std::size_t bytes_per_sample = s.depth == 16 ? 2 : 1;
    for (std::uint32_t y = 0; y < s.height; ++y) {
        const std::uint8_t* line = raw.data() + y * line_bytes;
        for (std::uint32_t x = 0; x < s.width; ++x) {
            for (std::uint32_t c = 0; c < image.channels; ++c) {
                std::uint16_t v;
                if (s.depth == 1) {
                    // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
                    v = (line[x / 8] >> (7 - x % 8)) & 1;
                } else {
                    // Line-sequential colour: the red, green and blue planes one after another.
                    const std::size_t index = planes ? c * s.width + x : x * image.channels + c;
                    // With width 100, x = 10 and c = 2, the index is 210 for planes and 32 for
                    // interleaved pixels.
                    const std::uint8_t* p = line + index * bytes_per_sample;
                    v = bytes_per_sample == 2 ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : p[0];
                }
                image.samples[(static_cast<std::size_t>(y) * s.width + x) * image.channels + c] = v;
            }
        }
    }
    return attempt;
}

emu::Image CalibrationScanTest::truth(const CalibratedScan& s, const emu::Document* page) const
{
    // The gamma setting is not passed on; the tone comes from the tables held at the time of the
    // call, so scan first.
    emu::TruthRequest request;
    request.res_main = request.res_sub = s.resolution;
    request.s_main = s.x;
    request.s_sub = s.y;
    request.a_main = s.width;
    request.a_sub = s.height;
    request.mode = truth_mode(s.color);
    request.depth = s.depth;
    request.threshold = s.threshold;
    for (int c = 0; c < 3; ++c)
        request.tone[c].assign(TheScanner->GammaTable_4096[c], TheScanner->GammaTable_4096[c] + 4096);
    return const_cast<CalibrationScanTest*>(this)->device().ground_truth(request, page);
}

double CalibrationScanTest::mean(const ScannedImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                                 std::uint32_t y1, std::uint32_t c)
{
    // The right and bottom edges are exclusive, and the rectangle must not be empty, as its area
    // is the divisor.
    double sum = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) sum += image.level(x, y, c);
    return sum / ((x1 - x0) * static_cast<double>(y1 - y0));
}

double CalibrationScanTest::mean(const emu::Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                                 std::uint32_t y1, std::uint32_t c)
{
    const double scale = image.depth == 16 ? 1 / 257.0 : image.depth == 1 ? 255.0 : 1.0;
    double sum = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) sum += image.sample(x, y, c) * scale;
    return sum / ((x1 - x0) * static_cast<double>(y1 - y0));
}

std::vector<double> CalibrationScanTest::column_means(const ScannedImage& image, std::uint32_t c)
{
    std::vector<double> profile(image.width);
    for (std::uint32_t x = 0; x < image.width; ++x) profile[x] = mean(image, x, 0, x + 1, image.height, c);
    return profile;
}

double spread(const std::vector<double>& profile, std::size_t margin)
{
    // The margins must leave at least one entry: 1275 entries with margin 10 compare entries 10 to
    // 1264.
    const auto [lo, hi] = std::minmax_element(profile.begin() + margin, profile.end() - margin);
    return *hi - *lo;
}

}  // namespace quorvel::test
