/*
 * Obtains the tone tables for given scan settings by running a small scan on an emulated device,
 * and measures how far a scan lies from a ground-truth image. The search tries small shifts on a
 * sparse grid and then scores the best one on every pixel. Callers build the truth with those
 * tables, compare, and pass the result to expect_match().
 */
#include "truth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "host/client.h"
#include "host/emulator_transport.h"
#include "host/loader.h"

namespace quorvel::scan::testing {

std::array<std::vector<std::uint16_t>, 3> tone_tables(const std::string& plugin_path, host::ColorCode color,
                                                      host::GammaCurve gamma) {
    // The pixels are thrown away: the scan runs only to make the plug-in load its tables into the
    // device.
    struct Drop : host::PageSink {
        void begin_page(const host::PageFormat&) override {}
        void write_lines(const std::uint8_t*, std::size_t) override {}
        void end_page() override {}
    } drop;
    const host::Plugin plugin = host::Plugin::load(plugin_path);
    host::EmulatorTransport device;
    host::Client client(plugin.api(), device);
    host::ScanRequest r;
    r.color = color;
    r.gamma = gamma;
    r.area = {0, 0, 64, 8};
    client.scan_page(r, drop);
    return device.device().tone_tables();
}

Match compare(const Image& scan, const emu::Image& truth) {
    EXPECT_EQ(scan.width, truth.width);
    EXPECT_EQ(scan.height, truth.height);
    EXPECT_EQ(std::uint32_t(scan.channels), truth.channels);
    constexpr int reach = 8;
    if (scan.width != truth.width || scan.height != truth.height || scan.width <= 2 * reach ||
        scan.height <= 2 * reach) {
        // An error this large fails any sensible tolerance.
        return {0, 0, 1e9};
    }
    // 16-bit samples shrink to 8-bit steps (65535 / 257 = 255); for one bit, 1 differing pixel in
    // 200 gives 0.5 percent.
    const double scale = scan.depth == 16 ? 1.0 / 257 : scan.depth == 1 ? 100 : 1;
    const auto difference = [&](int dx, int dy, std::uint32_t step) {
        // The border of reach pixels keeps x - dx and y - dy inside the truth for every shift
        // tried.
        double sum = 0;
        long n = 0;
        for (std::uint32_t y = reach; y + reach < scan.height; y += step) {
            for (std::uint32_t x = reach; x + reach < scan.width; x += step) {
                for (int c = 0; c < scan.channels; ++c) {
                    sum += std::abs(double(scan.at(x, y, c)) - truth.sample(x - dx, y - dy, c));
                    ++n;
                }
            }
        }
        return n == 0 ? 0 : sum / n * scale;
    };
    // About a hundred thousand pixels per trial position keep the search quick on a full page.
    const auto sparse = static_cast<std::uint32_t>(
        std::max(1.0, std::ceil(std::sqrt(double(scan.width) * scan.height / 1e5))));
    // Starting from no shift, and replacing it only for a smaller error, lets ties stay at 0, 0.
    Match best{0, 0, difference(0, 0, sparse)};
    for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
            const double e = difference(dx, dy, sparse);
            if (e < best.error) best = {dx, dy, e};
        }
    }
    best.error = difference(best.dx, best.dy, 1);
    return best;
}

void expect_match(const Match& m, double tolerance) {
    EXPECT_LE(std::abs(m.dx), 1) << "registered " << m.dx << " pixels right";
    EXPECT_LE(std::abs(m.dy), 1) << "registered " << m.dy << " lines down";
    EXPECT_LE(m.error, tolerance) << "registered " << m.dx << " pixels right, " << m.dy << " lines down";
}

}  // namespace quorvel::scan::testing
