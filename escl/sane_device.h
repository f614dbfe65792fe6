// The scanners of SANE's own API: what each offers, found once at start-up, and a scan of
// one page at a time with settings applied by standard option names. libsane is called
// from several threads, one call at a time: every call here holds one process-wide lock,
// so a cancel can come between two reads.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "escl/scan_settings.h"
#include "host/client.h"

namespace quorvel::escl {

// What a source (the glass or the feeder) offers.
struct SourceCaps {
    InputSource source = InputSource::platen;
    std::string sane_name;               // the value of SANE's "source" option; empty: none
    std::uint32_t max_width = 0;         // 1/300 inch
    std::uint32_t max_height = 0;        // 1/300 inch
    std::vector<int> resolutions;        // dpi, ascending
    std::vector<ColorMode> color_modes;  // what the modes and depths give
};

struct ScannerInfo {
    std::string sane_name;  // quorvel:emulator
    std::string vendor, model;
    std::string uuid;  // stable for the same device name
    std::vector<SourceCaps> sources;
    const SourceCaps* find(InputSource s) const;
};

// The conditions a scan can end in, as the scanner reports them.
enum class Condition { none, feeder_empty, jammed, cover_open, busy, cancelled, error };
Condition condition_of(SANE_Status status);

// One page's lines as SANE delivered them, converted to the image writers' order:
// one-bit lines with 1 for white, 16-bit samples little-endian.
struct Page {
    host::PageFormat format;
    std::vector<std::uint8_t> data;
};

// libsane for the life of the program.
class Sane {
public:
    Sane();
    ~Sane();
    Sane(const Sane&) = delete;
    Sane& operator=(const Sane&) = delete;

    // The local scanners (or those named), with what they offer. Those that cannot be
    // opened now are left out, with a message on stderr.
    std::vector<ScannerInfo> discover(const std::vector<std::string>& only);
};

// An open scanner with the settings of one job.
class SaneSession {
public:
    // Opens the scanner; Condition::busy when another program has it.
    static std::optional<SaneSession> open(const std::string& name, Condition& why);
    SaneSession(SaneSession&& other) noexcept;
    SaneSession& operator=(SaneSession&&) = delete;
    ~SaneSession();

    // What each source offers (the source option is left changed).
    std::vector<SourceCaps> sources();
    // False with a message when the scanner refuses the settings.
    bool apply(const ScanSettings& settings, const SourceCaps& caps, std::string& message);

    // Scans the next page; `progress` gets the fraction read (when the length is known).
    // Condition::none with the page, or why there was none. Closing ends the batch.
    Condition scan_page(Page& page, const std::atomic<bool>& cancel,
                        const std::function<void(double)>& progress);
    // Stops the scan in progress (the next read reports it cancelled) or ends a batch.
    void cancel();

private:
    explicit SaneSession(SANE_Handle handle) : handle_(handle) {}
    SANE_Handle handle_ = nullptr;
};

}  // namespace quorvel::escl
