/*
 * Drives a scanner through the plug-in's int_write and int_read calls and hands the pages to a
 * PageSink. scan_page is the main path: expect checks the request, apply_settings sends it, status
 * and wait_for_lamp see that the device is ready, start_scan reads the first header into header_,
 * and one of two transfer methods takes the image from there. The exchange goes in strict steps,
 * each command's answers being read before the next command, so failure paths drain or cancel what
 * is pending. Failures are thrown, with cancels and device conditions as types of their own.
 */
#include "host/client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/error.h"
#include "host/protocol.h"

namespace quorvel::host {

namespace p = protocol;

namespace {

std::string hint_device(const Advice& advice) {
    return "check that the scanner is connected and switched on, then try again (" + advice.state + ")";
}
const char* const hint_protocol =
    "the plug-in and this program disagree about the protocol; rebuild both from one tree";

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
// The bytes 2C 01 00 00 give 300. The top byte is widened to unsigned before the shift, because as
// an int a value of 80 or more would run into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void put32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = (v >> (8 * i)) & 0xFF;
}

// The device's text fields have a fixed width. Padding is removed at the end only, so blanks
// inside a name stay.
std::string text(const std::uint8_t* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::string hex(unsigned v) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", v & 0xFF);
    return buffer;
}

// For answers that arrived but break the protocol; an exchange that failed outright goes to
// device_failure instead, with other advice.
[[noreturn]] void protocol_error(const std::string& what) { throw HostError(what, hint_protocol); }

DeviceConditionError jam_on(int page) {
    return DeviceConditionError(DeviceCondition::paper_jam, "paper jam in the document feeder on page " + std::to_string(page),
                                "clear the jam, then scan that page and the ones after it again");
}

// The lamp poll's pace, and how often a wait looks at the cancel flag.
constexpr std::chrono::milliseconds lamp_poll{1000};
constexpr std::chrono::milliseconds cancel_look{20};

bool is_gray(ColorCode c) { return (static_cast<std::uint8_t>(c) & 0x0F) == 0; }

// The colour bits a block-mode header carries for a colour code.
std::uint8_t block_color_bits(ColorCode c) {
    // The bits transfer_esc_g expects in block mode. Both colour orders that carry three channels
    // are marked with the red bit alone; gray has no bit.
    switch (c) {
    case ColorCode::red:
    case ColorCode::planes:
    case ColorCode::color:
        return p::header_red;
    case ColorCode::green:
        return p::header_green;
    case ColorCode::blue:
        return p::header_blue;
    case ColorCode::gray:
        break;
    }
    return 0;
}

// Line-sequential colour arrives as red, green and blue planes; the sink wants pixels.
void planes_to_pixels(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width,
                      int depth) {
    // Two pixels of 8 bits arrive as R0 R1 G0 G1 B0 B1 and leave as R0 G0 B0 R1 G1 B1. A 16-bit
    // sample keeps its byte order. Input and output must not overlap, since later input would be
    // overwritten before it is read.
    const std::size_t sample = depth == 16 ? 2 : 1;
    const std::size_t plane = width * sample;
    for (std::uint32_t x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
            for (std::size_t b = 0; b < sample; ++b) {
                out[(x * 3 + c) * sample + b] = in[c * plane + x * sample + b];
            }
        }
    }
}

}  // namespace

// True when each byte of the line is 0xFF. Comparing the line with itself shifted by one byte
// shows that neighbours are equal, so the first byte's value holds for the rest. The length is
// tested first because bytes - 1 would wrap at zero; for one byte the comparison is empty and the
// first test decides.
bool past_paper(const std::uint8_t* line, std::size_t bytes) {
    return bytes != 0 && line[0] == 0xFF && std::memcmp(line, line + 1, bytes - 1) == 0;
}

std::size_t line_bytes(ColorCode color, int depth, std::uint32_t width) {
    // Exact only for widths that are multiples of 8, which expect() requires of one-bit scans.
    if (depth == 1) return width / 8;
    // 300 pixels in three channels take 900 bytes at depth 8 and 1800 at depth 16.
    return static_cast<std::size_t>(width) * channels_of(color) * (depth / 8);
}

int channels_of(ColorCode color) { return is_gray(color) ? 1 : 3; }

bool Status::fatal() const { return main & p::main_fatal; }
// A fatal error hides the warm-up bit, so callers do not wait for a lamp on a device that has
// failed.
bool Status::warming_up() const { return !fatal() && (main & p::main_warming_up); }
bool Status::feeder_attached() const { return feeder & p::feeder_attached; }
bool Status::feeder_selected() const { return feeder & p::feeder_selected; }
// This and the two tests below count only while the feeder is selected; with the flatbed selected
// they are false whatever the bits say.
bool Status::paper_out() const { return feeder_selected() && (feeder & p::feeder_paper_out); }
bool Status::jammed() const { return feeder_selected() && (feeder & p::feeder_jam); }
// The bit means closed, so its absence is what reports an open cover.
bool Status::cover_open() const { return feeder_selected() && !(feeder & p::feeder_cover_closed); }

// What a request should deliver, worked out once by expect(). The transfer methods hold the
// device's headers against it before they read the data, so a wrong announcement cannot overrun a
// buffer or the page. line_mode means one row per block and is selected by a line counter of 0.
struct Client::Expected {
    PageFormat format;
    Source source = Source::flatbed;
    bool planes = false;
    bool line_mode = false;
    std::uint8_t block_color = 0;
    std::uint8_t line_counter = 0;
    std::size_t total_bytes() const { return format.bytes_per_line * format.height; }
};

Client::Client(const PluginApi& api, Transport& transport, const std::optional<TraceOptions>& trace,
               Advice advice, ProgressCallback progress)
    : trace_(trace ? std::make_unique<Trace>(*trace, transport.name()) : nullptr),
      api_(trace_ ? trace_->record(api) : api),
      transport_(transport),
      advice_(std::move(advice)),
      binding_(transport),
      progress_(std::move(progress)),
      sleep_([this](std::chrono::milliseconds ms) { pause(ms); }) {
    // The plug-in waits out a busy scanner itself; the front end hears of it as a wait.
    binding_.on_busy([this] { report(last_.page, last_.lines_done, last_.lines_total, Wait::scanner_busy); });
    // A constructor that throws does not run the destructor, so each failure path from here on
    // calls int_fini itself.
    if (!api_.int_init(-1, TransportBinding::read_callback(), TransportBinding::write_callback())) {
        // A failed start can leave objects behind that only int_fini releases.
        api_.int_fini();
        throw HostError("the plug-in could not open the " + transport.name() +
                            " (no device answer, or its firmware could not be loaded)",
                        "check the device; the firmware file dalmex.bin is looked for in "
                        "$VELTA_FW_DIR (default /usr/share/velta)");
    }
    open_ = true;
    try {
        // The identity is read at once because the bed size and feeder checks depend on it. A
        // device condition is passed on unchanged, so that the front end can still tell which it
        // is; other errors get the start-up wording and advice.
        identity_ = read_identity();
    } catch (const DeviceConditionError&) {
        api_.int_fini();
        open_ = false;
        throw;
    } catch (const HostError& e) {
        api_.int_fini();
        open_ = false;
        throw HostError(std::string("the scanner did not start: ") + e.what(), hint_device(advice_));
    }
}

Client::~Client() {
    if (open_) api_.int_fini();
}

// Turns a failed exchange into the most telling error and throws on every path, so callers need no
// return after it. A lost connection is asked about first, then a scanner that stayed busy; what
// remains is reported with the recorded exchange, if there is one.
void Client::device_failure(const std::string& what) const {
    if (transport_.disconnected()) {
        throw HostError("the " + transport_.name() + " was disconnected",
                        "connect it again and start over; it comes back at a new address, which "
                        "quorvel-scan -L and scanimage -L list");
    }
    if (binding_.device_stayed_busy()) {
        throw DeviceConditionError(DeviceCondition::busy, "the scanner stayed busy and did not become ready",
                                   "wait until it has finished, then try again; if it stays busy, "
                                   "switch it off and on");
    }
    // The exchange behind it, as the user can tell the maintainer.
    const std::string exchange = host::device_failure();
    if (exchange.empty()) throw HostError(what, hint_device(advice_));
    // Puts the exchange inside a closing parenthesis that is already there: "failed (setup)"
    // becomes "failed (setup: exchange)" rather than gaining a second pair.
    if (what.ends_with(')')) throw HostError(what.substr(0, what.size() - 1) + ": " + exchange + ")", hint_device(advice_));
    throw HostError(what + " (" + exchange + ")", hint_device(advice_));
}

void Client::write(std::vector<std::uint8_t> bytes, const char* what) {
    // Clears what an earlier command recorded, so that a failure from here on is not explained by
    // an old exchange.
    forget_device_failure();
    if (api_.int_write(bytes.data(), bytes.size()) == 0) device_failure(std::string("the plug-in refused ") + what);
}

// Unlike write(), this leaves the recorded failure alone: one noted since the command was written
// is what explains a failed read.
void Client::read(std::uint8_t* buffer, std::size_t length, const char* what) {
    if (api_.int_read(buffer, length) == 0) device_failure(std::string("reading ") + what + " failed");
}

std::uint8_t Client::read_byte(const char* what) {
    std::uint8_t byte = 0;
    read(&byte, 1, what);
    return byte;
}

// For commands whose answer comes in two stages: a 4-byte header with the STX mark, a status byte
// and a 16-bit length, then that many data bytes. Length bytes 2A 00 announce 42. Both stages must
// be read before the next command is written.
Client::Reply Client::request(std::uint8_t prefix, std::uint8_t code, const char* what) {
    write({prefix, code}, what);
    std::uint8_t header[4] = {};
    if (api_.int_read(header, sizeof header) == 0) {
        // The plug-in moves on to the data stage even so: read it to stay in step.
        std::vector<std::uint8_t> drain(256);
        api_.int_read(drain.data(), drain.size());
        device_failure(std::string("the scanner's status could not be read for ") + what);
    }
    if (header[0] != p::stx) protocol_error(std::string("bad reply header for ") + what);
    Reply reply;
    reply.status = header[1];
    reply.data.resize(le16(header + 2));
    read(reply.data.data(), reply.data.size(), what);
    return reply;
}

std::uint8_t Client::button() {
    const Reply r = request(p::esc, p::cmd_button, "the push buttons (ESC \")");
    if (r.data.empty()) protocol_error("the push-button reply is empty");
    return r.data[0];
}

// For replies of a fixed length without a header: the caller must know the length, and nothing in
// the answer confirms it. request() is the counterpart for replies that announce their own.
std::vector<std::uint8_t> Client::single_read(std::uint8_t prefix, std::uint8_t code,
                                              std::size_t length, const char* what) {
    write({prefix, code}, what);
    std::vector<std::uint8_t> data(length);
    read(data.data(), data.size(), what);
    return data;
}

// Sends a command, awaits its ACK, sends the parameters and reads the verdict. False means the
// device answered NAK, a refusal the caller can explain; any other irregularity throws.
bool Client::setting(std::uint8_t prefix, std::uint8_t code,
                     const std::vector<std::uint8_t>& params, const char* what) {
    write({prefix, code}, what);
    if (read_byte(what) != p::ack) protocol_error(std::string("no acknowledgement for ") + what);
    std::vector<std::uint8_t> copy = params;
    const bool written = api_.int_write(copy.data(), copy.size()) != 0;
    // The verdict is read even if the parameters could not be written, which completes the
    // exchange. It also settles the meaning: NAK is an ordinary refusal, while ACK after a failed
    // write is a device failure.
    const std::uint8_t result = read_byte(what);
    if (result == p::ack && !written) device_failure(std::string("the scanner failed while taking ") + what);
    if (result != p::ack && result != p::nak) {
        protocol_error(std::string("unexpected result byte ") + hex(result) + " for " + what);
    }
    return result == p::ack;
}

// For commands without parameters: a single ACK completes them, and there is no verdict to read.
void Client::immediate(std::uint8_t code, const char* what) {
    write({p::esc, code}, what);
    if (read_byte(what) != p::ack) protocol_error(std::string("no acknowledgement for ") + what);
}

Identity Client::read_identity() {
    const auto d = single_read(p::fs, p::cmd_identity, p::identity_length, "the identity (FS I)");
    if (d[0] != 'D') protocol_error("the identity reply does not start with 'D'");
    Identity id;
    id.basic_resolution = le32(&d[4]);
    id.min_resolution = le32(&d[8]);
    id.max_resolution = le32(&d[12]);
    id.max_line_pixels = le32(&d[16]);
    id.flatbed_width = le32(&d[20]);
    id.flatbed_length = le32(&d[24]);
    id.feeder_width = le32(&d[28]);
    id.feeder_length = le32(&d[32]);
    id.product = text(&d[46], 8);
    id.version = text(&d[62], 4);
    // full_area and preview_request divide by this value, so a zero is stopped here, before an
    // identity is stored.
    if (id.basic_resolution == 0) protocol_error("the identity reply gives no basic resolution");
    return id;
}

Status Client::status() {
    const Reply r = request(p::esc, p::cmd_status, "the status (ESC f)");
    if (r.data.size() < p::status_length) protocol_error("the status reply is too short");
    Status s;
    s.main = r.data[0];
    s.feeder = r.data[1];
    s.product = text(&r.data[26], 8);
    return s;
}

// Selects the source on the device before asking, and leaves it selected. An absent or refused
// source gives empty lists and is no error.
Capabilities Client::capabilities(Source source) {
    Capabilities caps;
    if (source == Source::feeder && !identity_.has_feeder()) return caps;
    if (!setting(p::esc, p::cmd_option, {std::uint8_t(source == Source::feeder)},
                 "the source (ESC e)")) {
        return caps;
    }
    const Reply r = request(p::esc, p::cmd_capabilities, "the capabilities (ESC i)");
    const auto& d = r.data;
    if (d.size() < 14) protocol_error("the capabilities reply is too short");
    caps.basic_resolution = le16(&d[0]);
    // Two lists of 16-bit values follow byte 14, each ended by a zero. The bytes 96 00 2C 01 00 00
    // 2C 01 00 00 give 150 and 300 across, then 300 down. The size test in the loops also ends a
    // list that lacks its zero.
    std::size_t i = 14;
    for (; i + 1 < d.size() && le16(&d[i]) != 0; i += 2) caps.main_resolutions.push_back(le16(&d[i]));
    // Starts by stepping over the zero that ended the first list.
    for (i += 2; i + 1 < d.size() && le16(&d[i]) != 0; i += 2) caps.sub_resolutions.push_back(le16(&d[i]));
    return caps;
}

// Reads back the block whose layout apply_settings writes, so an offset changed in one must be
// changed in the other. Byte 27, the mode, is read here but left at zero there.
Parameters Client::parameters() {
    const auto d = single_read(p::fs, p::cmd_parameters, p::parameters_length,
                               "the scan parameters (FS S)");
    Parameters s;
    s.resolution_x = le32(&d[0]);
    s.resolution_y = le32(&d[4]);
    s.area = {le32(&d[8]), le32(&d[12]), le32(&d[16]), le32(&d[20])};
    s.color = d[24];
    s.depth = d[25];
    s.option = d[26];
    s.mode = d[27];
    s.line_counter = d[28];
    s.gamma = d[29];
    s.threshold = d[33];
    return s;
}

ScanRequest preview_request(const Identity& identity) {
    ScanRequest r;
    r.resolution_x = 300;
    r.resolution_y = 225;
    const Area bed = full_area(identity, Source::flatbed, r.resolution_x, r.resolution_y);
    // ESC R leaves the length of the bed plus the 1/75 inch between the colour rows.
    const std::uint64_t length = std::uint64_t(identity.flatbed_length) * r.resolution_y / identity.basic_resolution +
                                 r.resolution_y / 75;
    r.area = {0, 0, bed.width, static_cast<std::uint32_t>(length)};
    r.preview = true;
    return r;
}

// Rounds down, so the area does not reach past the bed: 10200 units at a basic resolution of 1200
// are 2550 pixels at 300 dpi. The products are 64-bit because size times resolution can exceed 32.
// The basic resolution must not be zero.
Area full_area(const Identity& identity, Source source, std::uint32_t resolution_x,
               std::uint32_t resolution_y) {
    const bool feeder = source == Source::feeder;
    const std::uint64_t w = feeder ? identity.feeder_width : identity.flatbed_width;
    const std::uint64_t l = feeder ? identity.feeder_length : identity.flatbed_length;
    const std::uint64_t basic = identity.basic_resolution;
    return {0, 0, static_cast<std::uint32_t>(w * resolution_x / basic),
            static_cast<std::uint32_t>(l * resolution_y / basic)};
}

bool Client::form_feed() {
    write({p::form_feed}, "the form feed (FF)");
    return read_byte("the form feed answer") == p::ack;
}

// Sends the optional warm-up skip, then the gamma tables, then the settings. Tables the caller
// does not give are replaced by the identity, so those of an earlier scan do not linger in the
// device.
void Client::apply_settings(const ScanRequest& r, std::uint8_t line_counter) {
    if (r.skip_warmup) immediate(p::cmd_skip_warmup, "the warm-up skip (ESC w)");

    GammaTable identity_table;
    for (int i = 0; i < 256; ++i) identity_table[i] = static_cast<std::uint8_t>(i);
    std::array<GammaTable, 3> tables;
    tables.fill(identity_table);
    if (r.tables) tables = *r.tables;
    // One table marked 'M' is enough for gray or when the three are equal; otherwise R, G and B
    // are sent one after the other. For gray only the first table counts.
    const bool same = is_gray(r.color) || (tables[0] == tables[1] && tables[1] == tables[2]);
    const char letters[] = {'R', 'G', 'B'};
    for (int c = 0; c < (same ? 1 : 3); ++c) {
        std::vector<std::uint8_t> params(p::gamma_table_length);
        params[0] = same ? 'M' : letters[c];
        std::copy(tables[c].begin(), tables[c].end(), params.begin() + 1);
        if (!setting(p::esc, p::cmd_gamma_table, params, "the gamma table (ESC z)")) {
            protocol_error("the scanner refused a gamma table");
        }
    }

    // Bytes not set below go out as zero, and they include byte 27, the scan mode.
    std::vector<std::uint8_t> block(p::parameters_length, 0);
    put32(&block[0], r.resolution_x);
    put32(&block[4], r.resolution_y);
    put32(&block[8], r.area.x);
    put32(&block[12], r.area.y);
    put32(&block[16], r.area.width);
    put32(&block[20], r.area.height);
    block[24] = static_cast<std::uint8_t>(r.color);
    block[25] = static_cast<std::uint8_t>(r.depth);
    block[26] = r.source == Source::feeder ? 1 : 0;
    block[28] = line_counter;
    block[29] = static_cast<std::uint8_t>(r.gamma);
    block[33] = r.threshold;
    // A preview never sends its area, so the device keeps the whole bed that the resolution
    // command leaves.
    if (r.preview) {
        apply_singly(r, line_counter);
    } else if (!setting(p::fs, p::cmd_settings, block, "the scan settings (FS W)")) {
        // Run here as a diagnosis: after a refused block it sends the settings one by one and
        // throws at the one refused. If it returns, they were all accepted, and only the area is
        // left to blame.
        apply_singly(r, line_counter);
        throw HostError("the scan area does not fit (" + std::to_string(r.area.width) + " x " +
                            std::to_string(r.area.height) + " pixels at " + std::to_string(r.area.x) + ", " +
                            std::to_string(r.area.y) + ")",
                        "keep the area inside the bed; quorvel-scan --info shows its size");
    }
}

// Every setting but the area and the scan mode as its own command: each refusal is told
// apart (FS W says only that something was refused), and the scan mode the device holds
// stays (FS W clears it). The resolution leaves the area at the whole bed.
void Client::apply_singly(const ScanRequest& r, std::uint8_t line_counter) {
    const bool feeder = r.source == Source::feeder;
    if (!setting(p::esc, p::cmd_option, {std::uint8_t(feeder)}, "the source (ESC e)")) {
        throw HostError("this scanner has no document feeder", "scan from the flatbed");
    }
    if (!setting(p::esc, p::cmd_color, {static_cast<std::uint8_t>(r.color)},
                 "the colour mode (ESC C)")) {
        throw HostError("the scanner refused colour code " + hex(static_cast<unsigned>(r.color)),
                        "choose colour, gray or lineart");
    }
    if (!setting(p::esc, p::cmd_depth, {static_cast<std::uint8_t>(r.depth)},
                 "the bit depth (ESC D)")) {
        throw HostError("the scanner refused a depth of " + std::to_string(r.depth) +
                            " bits in this mode",
                        "use depth 8 or 16, or 1 for lineart only");
    }
    // Two 16-bit values: 300 x 225 goes out as 2C 01 E1 00.
    std::vector<std::uint8_t> res;
    put16(res, r.resolution_x);
    put16(res, r.resolution_y);
    if (!setting(p::esc, p::cmd_resolution, res, "the resolution (ESC R)")) {
        // The across resolution it offers, or else the vertical one, is what to change.
        const Capabilities caps = capabilities(r.source);
        const std::vector<std::uint32_t>& across = caps.main_resolutions;
        // If 300 across is on offer but 300 x 450 was refused, the vertical value is at fault and
        // the vertical list is shown; otherwise the list of across values is.
        const bool across_offered = std::find(across.begin(), across.end(), r.resolution_x) != across.end();
        std::string list;
        for (std::uint32_t v : across_offered ? caps.sub_resolutions : across) {
            list += (list.empty() ? "" : ", ") + std::to_string(v);
        }
        throw HostError("the scanner refused a resolution of " + std::to_string(r.resolution_x) +
                            " x " + std::to_string(r.resolution_y) + " dpi" +
                            (feeder ? " from the feeder" : ""),
                        std::string(across_offered ? "use a vertical resolution of one of " : "use one of ") +
                            list + " dpi");
    }
    if (!setting(p::esc, p::cmd_line_counter, {line_counter}, "the line counter (ESC d)")) {
        throw HostError("the scanner refused " + std::to_string(line_counter) + " lines per block",
                        "in line-sequential colour use a multiple of 3");
    }
    if (!setting(p::esc, p::cmd_gamma_select, {static_cast<std::uint8_t>(r.gamma)},
                 "the gamma selection (ESC Z)")) {
        throw HostError("the scanner refused the gamma selection", "use linear or 1.8");
    }
    if (!setting(p::esc, p::cmd_threshold, {r.threshold}, "the threshold (ESC t)")) {
        protocol_error("the scanner refused a threshold");
    }
}

// Without a flag, a scan cannot be cancelled from this side.
bool Client::cancel_requested() const { return cancel_flag_ != nullptr && cancel_flag_->load(); }

// A real wait in short steps, so that a cancel ends it at once.
void Client::pause(std::chrono::milliseconds time) const {
    // Sleeps 50 ms as 20, 20 and 10, so the last step does not run past the end. It returns the
    // same way after a cancel, so the caller has to look at the flag again. The steady clock keeps
    // changes of the system time out of the wait.
    const auto end = std::chrono::steady_clock::now() + time;
    for (auto now = std::chrono::steady_clock::now(); now < end && !cancel_requested();
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(cancel_look, end - now));
    }
}

// What the status says is wrong, as the conditions front ends tell apart. The feeder's
// jam and cover bits count only for a feeder scan (the status is read with it selected).
void Client::check_conditions(const Status& s, Source source, int page) const {
    using enum DeviceCondition;
    const bool feeder = source == Source::feeder;
    // The specific causes come before the general fatal error, so that the user hears of the jam
    // when both are reported. Warm-up and missing paper are not handled here, because callers
    // treat them as states rather than errors.
    if (feeder && s.jammed()) throw jam_on(page);
    if (feeder && s.cover_open()) {
        throw DeviceConditionError(cover_open, "the document feeder's cover is open", "close it and scan again");
    }
    if (s.fatal()) {
        throw DeviceConditionError(fatal_error, "the scanner reports a fatal error",
                                   "switch the scanner off and on again; if it persists it needs service");
    }
}

// The device flagged an error during the transfer: its status says which. Without a word
// from the status, a feeder's error is the paper that stopped moving.
void Client::explain_device_error(Source source, int page, std::uint64_t done, std::uint64_t total) {
    // Throws by itself if the status names a cause; the lines below are reached only when it does
    // not. The function therefore never returns normally.
    check_conditions(status(), source, page);
    if (source == Source::feeder) throw jam_on(page);
    throw HostError("the scanner reported an error after " + std::to_string(done) + " of " +
                        std::to_string(total) + " lines",
                    "scan again; if it happens again, switch the scanner off and on");
}

void Client::report(int page, std::uint64_t done, std::uint64_t total, Wait waiting) {
    // Stored before the callback runs, because the busy handler set in the constructor repeats
    // these numbers when the plug-in reports a wait of its own.
    last_ = Progress{page, done, total, waiting};
    if (progress_) progress_(last_);
}

// Sends the scan command and reads the first header into `header_`. A header with the
// error bit is explained by the status request.
Client::Start Client::start_scan(const ScanRequest& r, bool line_mode, int page) {
    const bool esc_g = r.transfer == Transfer::esc_g;
    std::vector<std::uint8_t> command = {esc_g ? p::esc : p::fs, p::cmd_scan};
    // The last chance to stop without telling the plug-in anything, since no command has been
    // written yet.
    if (cancel_requested()) throw ScanCancelled();
    forget_device_failure();
    // Setting up can take seconds of carriage moves: a cancel ends it at the plug-in's next
    // status poll.
    binding_.stop_at_status_request(cancel_flag_);
    const bool sent = api_.int_write(command.data(), command.size()) != 0;
    // Disarmed straight after the write. The status requests made further on would otherwise be
    // subject to the same stop.
    binding_.stop_at_status_request(nullptr);
    if (!sent) {
        // A write that was stopped on purpose fails like a broken one, so this question has to
        // come before device_failure.
        if (binding_.stopped_at_status_request()) throw ScanCancelled();
        device_failure("the scanner could not start the scan (a device exchange failed while "
                       "it was being set up)");
    }
    // ESC G sends 4 bytes per header in line mode and 6 in block mode, while FS G sends 14 once
    // for the whole page. The transfer methods read header_ by these layouts.
    header_.assign(esc_g ? (line_mode ? 4 : 6) : 14, 0);
    read(header_.data(), header_.size(), "the first block header");
    if (header_[0] != p::stx) protocol_error("the first block header does not start with STX");
    if ((header_[1] & p::header_error) == 0) return Start::started;

    const Status s = status();
    // Throws for a jam, an open cover or a fatal error. Warm-up and an empty feeder are returned
    // instead: scan_page waits and tries again for the first, and ends the batch for the second.
    check_conditions(s, r.source, page);
    if (s.warming_up()) return Start::warming_up;
    if (r.source == Source::feeder && s.paper_out()) return Start::no_paper;
    throw HostError("the scanner did not start the scan (status " + hex(header_[1]) + ")",
                    hint_device(advice_));
}

// Polls the status until the lamp is ready. The time counted is the sum of the steps asked for,
// not measured time: a limit of 2500 ms is spent as 1000, 1000 and 500, with a status request
// after each, and then the wait gives up.
void Client::wait_for_lamp(const ScanRequest& r, int page) {
    std::chrono::milliseconds waited{0};
    for (;;) {
        if (cancel_requested()) throw ScanCancelled();
        if (waited >= r.warmup_limit) {
            throw DeviceConditionError(DeviceCondition::lamp_failure,
                                       "the lamp did not warm up within " +
                                           std::to_string(r.warmup_limit.count() / 1000) + " s",
                                       "wait a little and scan again, " + advice_.warmup);
        }
        report(page, 0, 0, Wait::lamp);
        const auto step = std::min(lamp_poll, r.warmup_limit - waited);
        sleep_(step);
        waited += step;
        // The sleep may have been cut short by a cancel, so the flag is checked before another
        // exchange is started.
        if (cancel_requested()) throw ScanCancelled();
        if (!status().warming_up()) return;
    }
}

// Called between blocks, when the plug-in waits for ACK or CAN. A cancel has its answer read
// before the exception leaves, so the next command starts in step. After an ACK nothing is read
// here, because what follows is the next block.
void Client::next_block() {
    if (cancel_requested()) {
        write({p::can}, "the cancel (CAN)");
        if (read_byte("the cancel answer") != p::ack) protocol_error("no acknowledgement for CAN");
        throw ScanCancelled();
    }
    write({p::ack}, "the next block (ACK)");
}

// Drops the scan after a failure on our side; the plug-in's answer no longer matters.
void Client::abandon_scan() {
    std::uint8_t byte = p::can;
    // Both results are ignored, so that the error that led here is the one the caller sees. The
    // answer is read only if the CAN was taken.
    if (api_.int_write(&byte, 1) != 0) api_.int_read(&byte, 1);
}

// Every sink call comes after a data block, when the plug-in waits for ACK or CAN, so a
// sink that fails (a full disk) can still cancel the scan.
void Client::deliver(PageSink& sink, const Expected& e, bool& begun, const std::uint8_t* lines,
                     std::size_t count) {
    try {
        // The page is opened with its first data, so a scan that fails earlier leaves no empty
        // page in the sink.
        if (!begun) {
            sink.begin_page(e.format);
            begun = true;
        }
        if (count != 0) sink.write_lines(lines, count);
    } catch (...) {
        abandon_scan();
        throw;
    }
}

void Client::read_block(std::uint8_t* buffer, std::size_t length, std::uint64_t done,
                        std::uint64_t total) {
    const ImageDataRead image;
    if (api_.int_read(buffer, length) == 0) {
        device_failure("the scanner stopped sending image data after " + std::to_string(done) + " of " +
                       std::to_string(total) + " lines");
    }
}

// Handles a scan in which each block has its own header. The first is already in header_ from
// start_scan. Each round checks the header, reads the data, delivers whole lines, acknowledges and
// reads the next header, until a block is marked last.
void Client::transfer_esc_g(const Expected& e, PageSink& sink, int page) {
    const PageFormat& f = e.format;
    const std::size_t plane_bytes = e.planes ? f.bytes_per_line / 3 : f.bytes_per_line;
    static constexpr std::uint8_t plane_color[3] = {p::header_red, p::header_green, p::header_blue};
    // In line mode the buffer holds one full row and is reused throughout; in block mode it is
    // sized for each block as its header is read.
    std::vector<std::uint8_t> block(e.line_mode ? f.bytes_per_line : 0);
    std::vector<std::uint8_t> pixels(e.planes ? f.bytes_per_line : 0);
    std::uint64_t done = 0;
    bool begun = false;
    int plane = 0;
    for (std::uint64_t number = 1;; ++number) {
        const std::uint8_t* h = header_.data();
        const std::string which = "block header " + std::to_string(number);
        if (h[0] != p::stx) protocol_error(which + " does not start with STX");
        if (h[1] & p::header_error) explain_device_error(e.source, page, done, f.height);
        std::size_t lines = 0;
        std::size_t bytes = 0;
        std::uint8_t color = 0;
        if (e.line_mode) {
            if (le16(h + 2) != plane_bytes) {
                protocol_error(which + " announces " + std::to_string(le16(h + 2)) +
                               " bytes instead of " + std::to_string(plane_bytes));
            }
            color = e.planes ? plane_color[plane] : 0;
            // In line mode with planes, a row is complete only with its third plane: red and green
            // count 0 lines and blue counts 1, so `done` stays a count of whole rows.
            lines = e.planes && plane < 2 ? 0 : 1;
            bytes = plane_bytes;
        } else {
            const std::size_t per_line = le16(h + 2);
            const std::size_t count = h[4];
            // With planes, each output line takes three plane rows, so the count must divide by 3:
            // 33 rows make 11 lines.
            if (per_line != plane_bytes || h[5] != 0 || count == 0 || (e.planes && count % 3)) {
                protocol_error(which + " announces " + std::to_string(count) + " lines of " +
                               std::to_string(per_line) + " bytes (a line has " +
                               std::to_string(plane_bytes) + ")");
            }
            lines = e.planes ? count / 3 : count;
            bytes = per_line * count;
            color = e.block_color;
            block.resize(bytes);
        }
        // Checked before the data is read, so the sink is never handed more lines than begin_page
        // announced.
        if (done + lines > f.height) protocol_error(which + " goes past the last line");
        if ((h[1] & p::header_color_mask) != color) {
            protocol_error(which + " has colour bits " + hex(h[1] & p::header_color_mask) +
                           " instead of " + hex(color));
        }
        const bool last = h[1] & p::header_last_block;
        const bool should_be_last =
            done + lines == f.height && (!(e.line_mode && e.planes) || plane == 2);
        // The mark must agree both ways. A page of 100 lines in blocks of 40 comes as 40, 40 and
        // 20 with only the third marked; an early mark would cut the page short, and a missing one
        // would leave the loop asking for more.
        if (last != should_be_last) {
            protocol_error(which + (last ? " is marked last too early" : " lacks the last-block mark"));
        }

        // In line mode each plane goes to its own third of the row buffer, where planes_to_pixels
        // finds the three side by side. Without planes the index stays 0.
        std::uint8_t* target = e.line_mode ? block.data() + plane * plane_bytes : block.data();
        read_block(target, bytes, done, f.height);
        if (e.planes) {
            for (std::size_t i = 0; i < lines; ++i) {
                planes_to_pixels(block.data() + i * f.bytes_per_line, pixels.data(), f.width, f.depth);
                deliver(sink, e, begun, pixels.data(), 1);
            }
        } else {
            deliver(sink, e, begun, block.data(), lines);
        }
        if (e.line_mode && e.planes) plane = (plane + 1) % 3;
        done += lines;
        report(page, done, f.height);
        // The last block gets no ACK: the scan ends with its data, and there is no further header
        // to read.
        if (last) break;
        next_block();
        header_.assign(e.line_mode ? 4 : 6, 0);
        read(header_.data(), header_.size(), "a block header");
    }
}

// Handles a scan in which one header describes the whole page and each block ends with a status
// byte. The sizes are therefore checked once, before the first read, and the loop runs for a known
// number of blocks.
void Client::transfer_fs_g(const Expected& e, PageSink& sink, int page) {
    const PageFormat& f = e.format;
    const std::uint8_t* h = header_.data();
    const std::uint64_t per_block = le32(h + 2);
    // The header counts the blocks before the last one, hence the extra 1. A page of 100 lines of
    // 900 bytes in blocks of 40 lines has 36000 bytes per block, a count of 2 and 18000 bytes in
    // the last: 36000 * 2 + 18000 = 90000.
    const std::uint64_t blocks = static_cast<std::uint64_t>(le32(h + 6)) + 1;
    const std::uint64_t last_bytes = le32(h + 10);
    const std::size_t plane_bytes = e.planes ? f.bytes_per_line / 3 : f.bytes_per_line;
    bool consistent;
    if (e.line_mode) {
        // In line mode each block is one row of one plane, so a page of 100 lines takes 300 blocks
        // with planes and 100 without.
        consistent = per_block == plane_bytes && last_bytes == plane_bytes &&
                     blocks == std::uint64_t(f.height) * (e.planes ? 3 : 1);
    } else {
        consistent = per_block != 0 && last_bytes != 0 && per_block % f.bytes_per_line == 0 &&
                     last_bytes % f.bytes_per_line == 0 && last_bytes <= per_block &&
                     per_block * (blocks - 1) + last_bytes == e.total_bytes();
    }
    if (!consistent) {
        protocol_error("the scan header announces " + std::to_string(blocks) + " blocks of " +
                       std::to_string(per_block) + " bytes (last " + std::to_string(last_bytes) +
                       "), which is not a page of " + std::to_string(f.height) + " lines of " +
                       std::to_string(f.bytes_per_line) + " bytes");
    }
    // The extra byte takes the status that follows the data. In line mode with planes, the status
    // after red lands where green begins and is overwritten by the next read, so only the third
    // plane needs the room.
    std::vector<std::uint8_t> block(e.line_mode ? f.bytes_per_line + 1 : per_block + 1);
    std::vector<std::uint8_t> pixels(e.planes ? f.bytes_per_line : 0);
    std::uint64_t done = 0;
    bool begun = false;
    int plane = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const bool last = b + 1 == blocks;
        const std::size_t bytes = last ? last_bytes : per_block;
        std::uint8_t* target = block.data() + (e.line_mode ? plane * plane_bytes : 0);
        read_block(target, bytes + 1, done, f.height);
        // Has to be taken before the next read, which may write over it.
        const std::uint8_t trailer = target[bytes];
        // The error bit is looked at first, whatever else is set. After that only zero or exactly
        // the cancel value is accepted.
        if (trailer & p::trailer_error) explain_device_error(e.source, page, done, f.height);
        if (trailer != 0 && trailer != p::trailer_cancel) {
            protocol_error("block " + std::to_string(b + 1) + " ends with status " + hex(trailer));
        }
        std::size_t lines = e.line_mode ? (e.planes && plane < 2 ? 0 : 1) : bytes / f.bytes_per_line;
        if (e.planes) {
            for (std::size_t i = 0; i < lines; ++i) {
                planes_to_pixels(block.data() + i * f.bytes_per_line, pixels.data(), f.width, f.depth);
                deliver(sink, e, begun, pixels.data(), 1);
            }
        } else {
            deliver(sink, e, begun, block.data(), lines);
        }
        if (e.line_mode && e.planes) plane = (plane + 1) % 3;
        done += lines;
        report(page, done, f.height);
        if (trailer == p::trailer_cancel) {
            // The plug-in still waits for an answer unless this was the last block, so the rest of
            // the scan is dropped before the error is thrown.
            if (!last) abandon_scan();
            throw HostError("the scan was cancelled at the scanner", "start it again");
        }
        if (!last) next_block();
    }
}

// The request checked, with what its scan delivers and the line counter it goes with.
Client::Expected Client::expect(const ScanRequest& r) const {
    // These checks run before anything is sent to the device, and later code depends on them: a
    // one-bit width of whole bytes and an area that is not empty keep bytes_per_line above zero,
    // which the block size below divides by.
    if (r.depth != 1 && r.depth != 8 && r.depth != 16) {
        throw HostError("a depth of " + std::to_string(r.depth) + " bits is not possible",
                        "use 1, 8 or 16");
    }
    if (r.depth == 1 && !is_gray(r.color)) {
        throw HostError("one-bit scans are black and white only", "use lineart, or depth 8");
    }
    if (r.area.width == 0 || r.area.height == 0) {
        throw HostError("the scan area is empty", "give a width and a height");
    }
    if (r.depth == 1 && r.area.width % 8 != 0) {
        throw HostError("a one-bit scan needs a width of whole bytes (a multiple of 8 pixels)",
                        "round the width down");
    }
    Expected e;
    e.format = {r.area.width, r.area.height, channels_of(r.color), r.depth,
                r.resolution_x, r.resolution_y, line_bytes(r.color, r.depth, r.area.width)};
    e.source = r.source;
    e.planes = r.color == ColorCode::planes;
    e.block_color = block_color_bits(r.color);

    if (r.line_counter) {
        e.line_counter = *r.line_counter;
    } else {
        // Aims at blocks of about 256 KiB. A line of 7650 bytes gives 34 lines, or 33 with planes,
        // where the count is rounded down to a multiple of 3. The value has to fit one byte, and
        // the lower limit of 1 keeps a very long line from choosing line mode by accident.
        const std::size_t wanted =
            std::clamp<std::size_t>((256 * 1024) / e.format.bytes_per_line, 1, 255);
        e.line_counter = static_cast<std::uint8_t>(e.planes ? std::max<std::size_t>(3, wanted / 3 * 3)
                                                            : wanted);
    }
    if (e.planes && e.line_counter % 3 != 0) {
        throw HostError("line-sequential colour needs a multiple of 3 lines per block",
                        "use a line counter that is a multiple of 3");
    }
    // Only a request that asks for a counter of 0 gets here with zero, since the computed value is
    // at least 1.
    e.line_mode = e.line_counter == 0;
    return e;
}

void Client::apply(const ScanRequest& r) { apply_settings(r, expect(r).line_counter); }

// Scans one page into the sink. False means only that the feeder had no paper; other failures
// throw. The settings are sent again for each page, so a page does not depend on what the one
// before left in the device.
bool Client::scan_page(const ScanRequest& r, PageSink& sink, int page) {
    const Expected e = expect(r);
    apply_settings(r, e.line_counter);
    // Asking first also refreshes the status the plug-in reports in the block headers,
    // which it does not read again while the scan runs.
    const Status before = status();
    check_conditions(before, r.source, page);
    if (before.warming_up()) wait_for_lamp(r, page);
    // The lamp can still be reported as warming up when the scan is started, even after an earlier
    // wait, so the start is repeated until it succeeds or the feeder proves empty.
    for (;;) {
        const Start s = start_scan(r, e.line_mode, page);
        if (s == Start::no_paper) return false;
        if (s == Start::started) break;
        wait_for_lamp(r, page);
    }
    if (r.transfer == Transfer::esc_g) {
        transfer_esc_g(e, sink, page);
    } else {
        transfer_fs_g(e, sink, page);
    }
    // A page can jam, or the cover open, after its last line left the device; only the
    // status tells, and such a page is not kept.
    if (r.source == Source::feeder) check_conditions(status(), r.source, page);
    // Reached only after the last check, so the sink can take a page without this call as one to
    // discard.
    sink.end_page();
    return true;
}

// Scans until the feeder is empty or max_pages is reached, 0 meaning no limit. The page numbers
// passed on start at 1 and appear in jam messages.
int Client::scan_feeder(const ScanRequest& request, PageSink& sink, int max_pages) {
    if (!identity_.has_feeder()) {
        throw HostError("this scanner has no document feeder", "scan from the flatbed");
    }
    ScanRequest r = request;
    r.source = Source::feeder;
    int pages = 0;
    while (max_pages == 0 || pages < max_pages) {
        if (!scan_page(r, sink, pages + 1)) break;
        ++pages;
        // Whether another page follows is settled by the next scan_page, so the answer to the form
        // feed is not used.
        form_feed();
    }
    // Running out of paper is the normal end of a batch; it is an error only when not a single
    // page was scanned.
    if (pages == 0) {
        throw DeviceConditionError(DeviceCondition::feeder_empty, "the document feeder is empty",
                                   "load the pages into the feeder and scan again");
    }
    return pages;
}

}  // namespace quorvel::host
