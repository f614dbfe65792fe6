// Calibrated scans through the host protocol against the emulated scanner, and the
// measurements the calibration tests make on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulated_scanner.h"
#include "emulator/ground_truth.h"

namespace quorvel::test {

struct CalibratedScan {
    std::uint32_t resolution = 300;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;  // host pixels and lines
    std::uint8_t color = 0x13;
    std::uint8_t depth = 8;
    std::uint8_t gamma = 3;     // 3 linear, 4 tone curve 1.8
    std::uint8_t shading = 0;   // host shading byte (ESC 0xCC); bit 0 turns shading off
    std::uint8_t threshold = 128;
    std::uint8_t option = 0;    // 1: the document feeder
};

// A scan as the host received it, colour planes interleaved again.
struct ScannedImage {
    std::uint32_t width = 0, height = 0, channels = 0;
    int depth = 0;
    std::vector<std::uint16_t> samples;  // width x height x channels, 0..255, 0..65535 or 0/1
    // On the 8-bit scale (a 16-bit sample / 257, a one-bit sample 0 or 255).
    double level(std::uint32_t x, std::uint32_t y, std::uint32_t c = 0) const;
};

// A scan that may fail: what went wrong, empty when it completed.
struct ScanAttempt {
    std::string failure;
    ScannedImage image;
};

class CalibrationScanTest : public EmulatedScannerTest {
protected:
    // Settings (ESC 0xCC, FS W), then ESC G block by block. Fails the test and returns an
    // empty image when the scan does not complete.
    ScannedImage scan(const CalibratedScan& settings);
    // ESC G alone, with the settings the plug-in holds; `settings` describes them.
    ScannedImage receive(const CalibratedScan& settings);
    // The same two, up to the first call that fails or the first error header.
    ScanAttempt attempt_scan(const CalibratedScan& settings);
    ScanAttempt attempt_receive(const CalibratedScan& settings);

    // The ideal scan of the placed document (or of a feeder page) for the same settings,
    // through the tone tables the plug-in downloaded.
    emu::Image truth(const CalibratedScan& settings, const emu::Document* page = nullptr) const;

    // Mean of a rectangle on the 8-bit scale.
    static double mean(const ScannedImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                       std::uint32_t y1, std::uint32_t c);
    static double mean(const emu::Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                       std::uint32_t y1, std::uint32_t c);

    // Per-column means over all lines, channel c, on the 8-bit scale.
    static std::vector<double> column_means(const ScannedImage& image, std::uint32_t c);
};

// Largest minus smallest of a profile, ignoring `margin` entries at each end.
double spread(const std::vector<double>& profile, std::size_t margin = 0);

}  // namespace quorvel::test
