/*
 * Runs a short check of a connected scanner and prints a line per step. self_test looks at the
 * identity first, then asks for the status and the flatbed's capabilities to pick a resolution,
 * and then scans a small area in the listed modes. Each scan goes into a fresh CheckingSink, which
 * compares the announced page with the expected one and counts lines without keeping pixels. An
 * empty fault string means success throughout, from the sink through step() to the returned
 * result.
 */
#include "self_test.h"

#include <string>

#include "host/error.h"

namespace quorvel::scan {

namespace {

struct Mode {
    const char* name;
    host::ColorCode color;
    int depth;
};

// Tried in this order, and the first failure leaves the later ones untried. Lineart is gray at a
// depth of 1.
constexpr Mode modes[] = {
    {"color, 8 bits", host::ColorCode::color, 8},  {"color, 16 bits", host::ColorCode::color, 16},
    {"gray, 8 bits", host::ColorCode::gray, 8},    {"gray, 16 bits", host::ColorCode::gray, 16},
    {"lineart", host::ColorCode::gray, 1},
};

constexpr std::uint32_t test_width = 64, test_height = 16;  // pixels

// What a scan delivered, against what was asked.
class CheckingSink : public host::PageSink {
public:
    explicit CheckingSink(const host::PageFormat& expected) : expected_(expected) {}
    void begin_page(const host::PageFormat& f) override {
        ++pages_;
        // The resolution is not compared, although the expected format holds one.
        if (f.width != expected_.width || f.height != expected_.height || f.channels != expected_.channels ||
            f.depth != expected_.depth || f.bytes_per_line != expected_.bytes_per_line) {
            fault("the page is " + describe(f) + ", not " + describe(expected_));
        }
    }
    void write_lines(const std::uint8_t*, std::size_t count) override { lines_ += count; }
    void end_page() override { ended_ = true; }

    // Meant to be asked after the scan has returned. A wrong format is reported first, since it
    // can also explain a wrong line count; then a missing, unfinished or repeated page, then the
    // count.
    std::string fault() const {
        if (!fault_.empty()) return fault_;
        if (pages_ != 1 || !ended_) return "no complete page arrived";
        if (lines_ != expected_.height) {
            return std::to_string(lines_) + " lines arrived, not " + std::to_string(expected_.height);
        }
        return "";
    }

private:
    static std::string describe(const host::PageFormat& f) {
        return std::to_string(f.width) + " x " + std::to_string(f.height) + " pixels of " + std::to_string(f.channels) +
               " x " + std::to_string(f.depth) + " bits in " + std::to_string(f.bytes_per_line) + " bytes a line";
    }
    void fault(const std::string& what) {
        // The first fault is kept, so a later page cannot hide it.
        if (fault_.empty()) fault_ = what;
    }

    host::PageFormat expected_;
    std::string fault_;
    int pages_ = 0;
    std::size_t lines_ = 0;
    bool ended_ = false;
};

// Prints the result and also returns it, so the caller can fold it into the total.
bool step(std::FILE* out, const std::string& name, const std::string& what, const std::string& fault) {
    std::fprintf(out, "%-16s %s: %s\n", (name + ":").c_str(), what.c_str(), fault.empty() ? "ok" : ("failed, " + fault).c_str());
    return fault.empty();
}

std::string message(const host::HostError& e) {
    return e.hint().empty() ? e.what() : std::string(e.what()) + "; " + e.hint();
}

}  // namespace

bool self_test(host::Client& client, const host::ScanRequest& base, std::FILE* out) {
    const host::Identity& id = client.identity();
    // The size is tested before the resolutions, so a scanner failing both is reported as having
    // no flatbed.
    bool passed = step(out, "identity",
                       id.product + " " + id.version + ", " + std::to_string(id.min_resolution) + " to " +
                           std::to_string(id.max_resolution) + " dpi",
                       id.flatbed_width == 0 || id.flatbed_length == 0 ? "the scanner reports no flatbed"
                       : id.min_resolution > id.max_resolution         ? "its resolutions run backwards"
                                                                        : "");
    // The fallback for when the capabilities cannot be read or list no main resolutions; otherwise
    // the first listed one replaces it.
    std::uint32_t resolution = id.min_resolution;
    try {
        const host::Status s = client.status();
        // A lamp still warming up passes; only a fatal status fails. The &= keeps an earlier
        // failure and still runs the step.
        passed &= step(out, "status", s.fatal() ? "fatal error" : s.warming_up() ? "lamp warming up" : "ready",
                       s.fatal() ? "switch the scanner off and on" : "");
        const host::Capabilities flatbed = client.capabilities(host::Source::flatbed);
        if (!flatbed.main_resolutions.empty()) resolution = flatbed.main_resolutions.front();
    } catch (const host::HostError& e) {
        // Reached when either query throws, so a failed capabilities call is also reported under
        // "status". The scans are still tried.
        passed &= step(out, "status", "unknown", message(e));
    }
    // A scan that failed can leave the scanner in the middle of a transfer, so the test
    // stops there.
    bool scanned = true;
    for (const Mode& m : modes) {
        const std::string what = std::to_string(test_width) + " x " + std::to_string(test_height) + " pixels at " +
                                 std::to_string(resolution) + " dpi";
        // Skipped modes need not touch the result: the failure that stopped the scans has already
        // made it false.
        if (!scanned) {
            std::fprintf(out, "%-16s %s: not tried\n", (std::string(m.name) + ":").c_str(), what.c_str());
            continue;
        }
        host::ScanRequest r = base;
        r.source = host::Source::flatbed;
        r.color = m.color;
        r.depth = m.depth;
        r.resolution_x = r.resolution_y = resolution;
        // Starts at the origin and is given in pixels, so the area on the glass shrinks as the
        // resolution grows.
        r.area = {0, 0, test_width, test_height};
        CheckingSink sink({test_width, test_height, host::channels_of(m.color), m.depth, resolution, resolution,
                           host::line_bytes(m.color, m.depth, test_width)});
        std::string fault;
        try {
            client.scan_page(r, sink);
            fault = sink.fault();
        } catch (const host::ScanCancelled&) {
            // A cancel is passed on to the caller and not counted as a failed mode.
            throw;
        } catch (const host::HostError& e) {
            fault = message(e);
        }
        scanned = step(out, m.name, what, fault);
        passed &= scanned;
    }
    return passed;
}

}  // namespace quorvel::scan
