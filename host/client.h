// The protocol client: what a scanner back-end does with the plug-in, from start-up to the
// last block of the last feeder page.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/loader.h"
#include "host/trace.h"
#include "host/transport.h"

namespace quorvel::host {

enum class Source { flatbed, feeder };

// The colour codes of the host protocol.
enum class ColorCode : std::uint8_t {
    gray = 0x00,    // merged from the three colours
    red = 0x10,     // gray from one colour (drop-out)
    green = 0x20,
    blue = 0x30,
    planes = 0x12,  // colour, each line sent as its red, green and blue planes
    color = 0x13,   // colour, pixel-interleaved
};

enum class GammaCurve : std::uint8_t { linear = 3, gamma_18 = 4 };

enum class Transfer { esc_g, fs_g };

using GammaTable = std::array<std::uint8_t, 256>;

// A scan area in pixels at the scan resolution.
struct Area {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ScanRequest {
    Source source = Source::flatbed;
    ColorCode color = ColorCode::color;
    int depth = 8;  // 1, 8 or 16; 1 only with a gray code
    std::uint32_t resolution_x = 300;
    std::uint32_t resolution_y = 300;
    Area area;  // required; Client::full_area gives the whole bed or page
    std::uint8_t threshold = 128;
    GammaCurve gamma = GammaCurve::gamma_18;
    // User tables red, green, blue; identity when absent. Gray scans use the first.
    std::optional<std::array<GammaTable, 3>> tables;
    Transfer transfer = Transfer::esc_g;
    // Lines per host block; 0 asks for line mode. Absent: the client picks a block size.
    std::optional<std::uint8_t> line_counter;
    bool skip_warmup = false;
    std::chrono::milliseconds warmup_limit{60000};
    // The plug-in's quick preview (see preview_request): the settings go as single
    // commands, which keep the scan mode the device holds, and the area is the one the
    // resolution leaves.
    bool preview = false;
};

// One finished page as the sink receives it.
struct PageFormat {
    std::uint32_t width = 0;   // pixels
    std::uint32_t height = 0;  // lines
    int channels = 0;          // 3 colour, 1 gray
    int depth = 0;             // 1, 8, 16
    std::uint32_t resolution_x = 0;
    std::uint32_t resolution_y = 0;
    std::size_t bytes_per_line = 0;
};

// Receives the lines of each page: colour interleaved red-green-blue, 16-bit samples
// little-endian, one-bit lines 8 pixels a byte with the first in bit 7 and 1 meaning white.
class PageSink {
public:
    virtual ~PageSink() = default;
    virtual void begin_page(const PageFormat& format) = 0;
    virtual void write_lines(const std::uint8_t* lines, std::size_t count) = 0;
    virtual void end_page() = 0;
};

// The scanner paints every line of a feeder page after its paper white, every byte 0xFF:
// the paper ends after the last line that is not.
bool past_paper(const std::uint8_t* line, std::size_t bytes);

// What a scan waits for while no lines come.
enum class Wait { none, lamp, scanner_busy };

struct Progress {
    int page = 1;
    std::uint64_t lines_done = 0;
    std::uint64_t lines_total = 0;
    Wait waiting = Wait::none;
};
using ProgressCallback = std::function<void(const Progress&)>;

// FS I.
struct Identity {
    std::string product;
    std::string version;
    std::uint32_t basic_resolution = 0;
    std::uint32_t min_resolution = 0;
    std::uint32_t max_resolution = 0;
    std::uint32_t max_line_pixels = 0;
    std::uint32_t flatbed_width = 0;   // pixels at the basic resolution
    std::uint32_t flatbed_length = 0;
    std::uint32_t feeder_width = 0;    // 0 without a document feeder
    std::uint32_t feeder_length = 0;
    bool has_feeder() const { return feeder_width != 0 && feeder_length != 0; }
};

// ESC f.
struct Status {
    std::uint8_t main = 0;
    std::uint8_t feeder = 0;
    std::string product;
    bool fatal() const;
    bool warming_up() const;
    bool feeder_attached() const;
    bool feeder_selected() const;
    bool paper_out() const;
    bool jammed() const;
    bool cover_open() const;
};

// ESC i, for the source currently selected.
struct Capabilities {
    std::uint32_t basic_resolution = 0;
    std::vector<std::uint32_t> main_resolutions;
    std::vector<std::uint32_t> sub_resolutions;
};

// FS S: the scan parameter block as the device holds it.
struct Parameters {
    std::uint32_t resolution_x = 0, resolution_y = 0;
    Area area;
    std::uint8_t color = 0, depth = 0, option = 0, line_counter = 0, gamma = 0, threshold = 0;
    std::uint8_t mode = 0;  // 1: the scan mode the quick preview needs
};

class Client {
public:
    // Binds the transport, starts the plug-in (int_init) and the device (the first call).
    // With a trace, everything from int_init to int_fini goes into its file. Hints name the
    // front end's settings as `advice` does; `progress` hears of the waits from the start on
    // (set_progress replaces it).
    Client(const PluginApi& api, Transport& transport, const std::optional<TraceOptions>& trace = std::nullopt,
           Advice advice = {}, ProgressCallback progress = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Identity& identity() const { return identity_; }
    Status status();
    Capabilities capabilities(Source source);
    Parameters parameters();
    // The push button pressed since the last call (1 to 5), 0 for none.
    std::uint8_t button();

    // Sends the request's settings without scanning; throws HostError for what the scanner
    // refuses.
    void apply(const ScanRequest& request);
    // Scans one page into the sink. False when the feeder had no paper (nothing was
    // delivered); throws HostError for every failure, DeviceConditionError for what the
    // scanner reports (a page it spoiled is never ended), and ScanCancelled after a cancel.
    bool scan_page(const ScanRequest& request, PageSink& sink, int page = 1);
    // Feeder pages until the feeder reports no paper or `max_pages` (0: no limit) are
    // done; each page is followed by a form feed. Returns the number of pages; a feeder
    // without paper for the first is DeviceConditionError feeder_empty.
    int scan_feeder(const ScanRequest& request, PageSink& sink, int max_pages = 0);
    // FF: true when the scanner has a feeder to eject from.
    bool form_feed();

    // Polled between blocks and while waiting for the lamp: when it becomes true the scan
    // is cancelled on the device and ScanCancelled is thrown. The wait for the lamp looks
    // at it every few milliseconds.
    void set_cancel_flag(const std::atomic<bool>* flag) { cancel_flag_ = flag; }
    void set_progress(ProgressCallback progress) { progress_ = std::move(progress); }
    // The wait between lamp polls; replaceable so tests do not wait for real. It may return
    // early once the cancel flag is set.
    void set_sleep(std::function<void(std::chrono::milliseconds)> sleep) { sleep_ = std::move(sleep); }

private:
    struct Reply {
        std::uint8_t status = 0;
        std::vector<std::uint8_t> data;
    };
    struct Expected;
    enum class Start { started, warming_up, no_paper };

    void write(std::vector<std::uint8_t> bytes, const char* what);
    void read(std::uint8_t* buffer, std::size_t length, const char* what);
    std::uint8_t read_byte(const char* what);
    Reply request(std::uint8_t prefix, std::uint8_t code, const char* what);
    std::vector<std::uint8_t> single_read(std::uint8_t prefix, std::uint8_t code,
                                          std::size_t length, const char* what);
    bool setting(std::uint8_t prefix, std::uint8_t code, const std::vector<std::uint8_t>& params,
                 const char* what);
    void immediate(std::uint8_t code, const char* what);

    Identity read_identity();
    Expected expect(const ScanRequest& request) const;
    void apply_settings(const ScanRequest& request, std::uint8_t line_counter);
    void apply_singly(const ScanRequest& request, std::uint8_t line_counter);
    Start start_scan(const ScanRequest& request, bool line_mode, int page);
    void wait_for_lamp(const ScanRequest& request, int page);
    void transfer_esc_g(const Expected& expected, PageSink& sink, int page);
    void transfer_fs_g(const Expected& expected, PageSink& sink, int page);
    void read_block(std::uint8_t* buffer, std::size_t length, std::uint64_t done,
                    std::uint64_t total);
    void deliver(PageSink& sink, const Expected& expected, bool& begun,
                 const std::uint8_t* lines, std::size_t count);
    void next_block();
    void abandon_scan();
    [[noreturn]] void device_failure(const std::string& what) const;
    void check_conditions(const Status& status, Source source, int page) const;
    [[noreturn]] void explain_device_error(Source source, int page, std::uint64_t done,
                                           std::uint64_t total);
    void pause(std::chrono::milliseconds time) const;
    bool cancel_requested() const;
    void report(int page, std::uint64_t done, std::uint64_t total, Wait waiting = Wait::none);

    std::unique_ptr<Trace> trace_;
    PluginApi api_;
    const Transport& transport_;
    const Advice advice_;
    TransportBinding binding_;
    Identity identity_;
    std::vector<std::uint8_t> header_;  // the block header just read
    const std::atomic<bool>* cancel_flag_ = nullptr;
    ProgressCallback progress_;
    Progress last_;  // as last reported
    std::function<void(std::chrono::milliseconds)> sleep_;
    bool open_ = false;
};

// The plug-in previews colour at 8 bits with the 1.8 curve, 300 x 225 dpi, over the whole
// glass; where the device holds scan mode 1 it scans with the device's preview command and
// settings, and calibrates only while it has sent the device no shading yet.
ScanRequest preview_request(const Identity& identity);

// The largest area of a source at the given resolution.
Area full_area(const Identity& identity, Source source, std::uint32_t resolution_x,
               std::uint32_t resolution_y);

// Bytes of one delivered line for a colour code, depth and width.
std::size_t line_bytes(ColorCode color, int depth, std::uint32_t width);
int channels_of(ColorCode color);

}  // namespace quorvel::host
