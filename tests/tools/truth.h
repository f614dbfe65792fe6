// Scans against the emulator's ground truth: the device's tone tables for a scan's
// settings, and a comparison that finds the registration first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/ground_truth.h"
#include "host/client.h"
#include "image_reader.h"

namespace quorvel::scan::testing {

// The tone tables the plug-in downloads for a colour code and gamma selection, taken
// from an emulated device after a small scan with the same settings.
std::array<std::vector<std::uint16_t>, 3> tone_tables(const std::string& plugin_path, host::ColorCode color,
                                                      host::GammaCurve gamma);

struct Match {
    int dx = 0;        // pixels the scan lies right of the ground truth
    int dy = 0;        // lines the scan lies below it
    double error = 0;  // mean absolute difference per sample, in 8-bit steps
};

// Finds the registration within a few pixels and lines, then compares every sample there;
// a one-bit image counts differing pixels (error in percent).
Match compare(const Image& scan, const emu::Image& truth);

// The scan lies where the ground truth does, to a line and a pixel, and looks like it.
void expect_match(const Match& m, double tolerance);

}  // namespace quorvel::scan::testing
