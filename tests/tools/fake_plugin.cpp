// A stand-in plug-in for the host side's tests: it speaks the host command protocol with
// the shapes of the real one and delivers a known pattern, and it can misbehave on demand
// (environment variables, read at int_init) in ways the real plug-in and the emulator do
// not: a malformed header, a refused block, a lamp that never warms up.
//
//   QUORVEL_FAKE_WARMUP=n       the first n status polls report the lamp warming up
//   QUORVEL_FAKE_FATAL=1        the device reports a fatal error
//   QUORVEL_FAKE_PAGES=n        a document feeder holding n pages
//   QUORVEL_FAKE_FAIL_BLOCK=k   the k-th data block read fails
//   QUORVEL_FAKE_BAD_HEADER=k   the k-th block header announces one byte too many
//   QUORVEL_FAKE_TRAILER=k:v    FS G: block k ends with status byte v
//   QUORVEL_FAKE_COVER_OPEN=1   the feeder's cover is open
//   QUORVEL_FAKE_JAM=k          feeder page k jams once its lines are out (0: jammed already)
//   QUORVEL_FAKE_BUSY=1         the first call reads the device status and, when the device
//                               says it is busy, fails, as the real one does when its wait
//                               for the device runs out
//   QUORVEL_FAKE_BLOCK_MS=n     each data block takes n ms, as from a slow device
//   QUORVEL_FAKE_FEED_FAILS=1   the form feed (FF) is refused, as when the link breaks
//
// Every command it takes is logged; quorvel_fake_log() returns the log.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/plugin.h"

// Plays the plug-in's side of the host command protocol as a state machine held in one
// heap-allocated Fake. int_init replaces that instance, fills its Config from the environment and
// makes one status exchange through the callbacks; int_write and int_read then pass the host's
// bytes to Fake::write and Fake::read. The stage field says which call is due next: a command sets
// it, the matching read or write moves it on, and a call out of turn is logged and refused. Scans
// deliver a computed pattern block by block, and the configured faults strike by counting headers,
// blocks, polls and pages.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<std::uint8_t>;

// Blocks, headers and pages are counted from 1, so 0 in fail_block, bad_header or trailer_block
// matches nothing. jam_page needs -1 as its off value because 0 means jammed from the start.
struct Config {
    int warmup_polls = 0;
    bool fatal = false;
    int pages = -1;  // -1: no feeder
    int fail_block = 0;
    int bad_header = 0;
    int trailer_block = 0;
    int trailer_value = 0;
    bool cover_open = false;
    int jam_page = -1;
    bool busy = false;
    int block_ms = 0;
    bool feed_fails = false;
};

// An unset variable gives the fallback, but text that is no number gives 0 through atoi, so a
// switch set to "yes" stays off.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

// A setting takes four calls: the command, a read of the acknowledgement (setting_ack), a write of
// the parameters (setting_params) and a read of the verdict (setting_result). A scan goes from
// scan_header to scan_data and back to idle, where the host's ACK asks for the next block.
enum class Stage { idle, reply, setting_ack, setting_params, setting_result, scan_header, scan_data, byte };

// Settings carry over from one scan to the next, except line_counter, which the end of a scan
// clears. The block and header counters restart in start_scan; pages_left, pages_scanned and
// jammed last until the next int_init.
struct Fake {
    Config config;
    io_callback* device_read = nullptr;
    io_callback* device_write = nullptr;
    std::string log;

    Stage stage = Stage::idle;
    std::uint8_t prefix = 0, code = 0;
    Bytes reply;          // what the next read returns (Stage::reply)
    Bytes pending_reply;  // data after a reply header
    std::uint8_t byte = 0;
    std::uint8_t result = 0x06;

    // Settings.
    std::uint32_t res_x = 300, res_y = 300, ax = 0, ay = 0, aw = 2550, ah = 3510;
    std::uint8_t color = 0x13, depth = 8, option = 0, line_counter = 0, gamma = 4, threshold = 128;
    bool skip_warmup = false;
    int status_polls = 0;

    // Scan in progress.
    bool scanning = false, esc_g = true, ended = false, paper_empty = false, jammed = false;
    std::uint32_t line = 0, plane = 0, block_lines = 0;
    int blocks_read = 0, headers_read = 0, pages_left = 0, pages_scanned = 0;
    bool first_call = true;

    // A poll is counted after main_status has looked, so with warmup_polls = 2 the first two polls
    // see counts 0 and 1 and report 0x03, and the third reports 0x01.
    bool warming() { return status_polls < config.warmup_polls; }
    bool feeder() const { return config.pages >= 0; }

    void add(const std::string& entry) {
        if (!log.empty()) log += ';';
        log += entry;
    }

    static void put32(Bytes& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
    }
    static std::uint32_t le32(const std::uint8_t* p) {
        return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
    }

    // A jam stops the device with a fatal error, whose feeder byte then carries the jam.
    std::uint8_t main_status() { return config.fatal || jammed ? 0x81 : (warming() ? 0x03 : 0x01); }
    // With option 1 the bits add up: 0xE2 becomes 0xEA once no page is left, and 0xE6 after a jam
    // with pages remaining. With option 0 the cover, jam and page count stay out of the answer.
    std::uint8_t feeder_status() {
        if (!feeder()) return 0;
        if (option != 1) return 0x80;
        std::uint8_t s = config.cover_open ? 0xC0 : 0xE2;
        if (jammed) s |= 0x24;
        if (pages_left == 0) s |= 0x28;
        return s;
    }
    // The device's status, asked through the callbacks.
    bool device_busy() {
        std::uint8_t command[2] = {0x1B, 0x03};
        std::uint8_t status[2] = {};
        // A failed exchange counts as not busy, because the chain stops at the first callback that
        // returns 0.
        return device_write(command, 2) != 0 && device_read(status, 2) != 0 && (status[0] & 0x42) != 0;
    }

    bool planes() const { return color == 0x12; }
    std::uint32_t line_bytes() const {
        if (depth == 1) return aw / 8;
        return aw * ((color & 0x0F) ? 3 : 1) * (depth / 8);
    }
    // In line-sequential colour the counter counts each plane's line separately, so 30 gives 10
    // full lines; accept_settings insists on a multiple of three to keep this exact. The result is
    // cut to the page height, and a counter of 0 means one line at a time.
    std::uint32_t host_block() const {
        if (line_counter == 0) return 1;
        std::uint32_t h = planes() ? line_counter / 3 : line_counter;
        return h > ah ? ah : h;
    }

    // The pattern every scan delivers: sample (x, y, channel).
    std::uint32_t sample(std::uint32_t x, std::uint32_t y, int c) const {
        // For x = 10, y = 3, c = 2 this gives 30 + 15 + 40000 = 40045 at 16 bits and 10 + 6 + 170
        // = 186 at 8. expected_page in host_fixture.h repeats both formulas, so they must change
        // together.
        if (depth == 16) return (x * 3 + y * 5 + c * 20000) & 0xFFFF;
        return (x + 2 * y + 85 * c) & 0xFF;
    }
    void render_line(std::uint32_t y, std::uint8_t* out) const {
        const int channels = (color & 0x0F) ? 3 : 1;
        // A single-channel scan carries the values a colour scan would have in that channel; 0x00
        // uses channel 0, like 0x10.
        const int first = color == 0x10 ? 0 : color == 0x30 ? 2 : color == 0x20 ? 1 : 0;
        if (depth == 1) {
            for (std::uint32_t i = 0; i < aw / 8; ++i) {
                std::uint8_t b = 0;
                for (int j = 0; j < 8; ++j) {
                    const std::uint32_t x = i * 8 + j;
                    if (((x / 4) + (y / 4)) % 2 == 0) b |= 0x80 >> j;
                }
                out[i] = b;
            }
            return;
        }
        const int size = depth / 8;
        for (std::uint32_t x = 0; x < aw; ++x) {
            for (int c = 0; c < channels; ++c) {
                // With aw = 40 at 8 bits, channel 1 of pixel 5 lands at byte 45 when planes()
                // holds and at byte 16 otherwise.
                const std::uint32_t v = sample(x, y, channels == 1 ? first : c);
                // Line-sequential colour goes out plane by plane.
                const std::size_t at = planes() ? (c * aw + x) * size : (x * channels + c) * size;
                out[at] = v & 0xFF;
                if (size == 2) out[at + 1] = v >> 8;
            }
        }
    }

    // All checks come before the first assignment, so a refused block leaves the earlier settings
    // whole. The offsets are those of the FS S reply; keep the two in step.
    bool accept_settings(const std::uint8_t* b) {
        const std::uint8_t o = b[26], c = b[24], d = b[25], lc = b[28], z = b[29];
        const std::uint32_t rx = le32(b), ry = le32(b + 4);
        if (o > 1 || (o == 1 && !feeder())) return false;
        if (c != 0x00 && c != 0x10 && c != 0x20 && c != 0x30 && c != 0x12 && c != 0x13) return false;
        if (!(d == 8 || d == 16 || (d == 1 && (c & 0x0F) == 0))) return false;
        const std::uint32_t ok[] = {150, 225, 300, 600, 900, 1200};
        bool found = false;
        for (std::uint32_t v : ok) found |= v == rx && (o == 0 || v <= 600);
        if (!found || !(ry == 100 || ry == 200 || ry % 75 == 0) || ry == 0) return false;
        const std::uint32_t x = le32(b + 8), y = le32(b + 12), w = le32(b + 16), h = le32(b + 20);
        // At 300 this allows 300 * 850 / 100 = 2550 pixels across and 3510 lines down, or 4200
        // lines with option 1.
        const std::uint64_t max_w = rx * 850 / 100, max_h = ry * (o ? 1400 : 1170) / 100;
        if (w == 0 || h == 0 || x + w > max_w || y + h > max_h || (d == 1 && w % 8)) return false;
        if (c == 0x12 && lc % 3) return false;
        if (z != 3 && z != 4) return false;
        res_x = rx, res_y = ry, ax = x, ay = y, aw = w, ah = h;
        color = c, depth = d, option = o, line_counter = lc, gamma = z, threshold = b[33];
        return true;
    }

    void start_scan() {
        blocks_read = headers_read = 0;
        line = plane = 0;
        ended = paper_empty = false;
        scanning = false;
        // scanning stays false on this path, so command refuses an ACK that follows the error
        // header.
        if (config.fatal || jammed || warming()) return;  // the header reports it
        if (option == 1) {
            if (pages_left == 0) {
                paper_empty = true;
                return;
            }
            // The page is taken when its scan begins, so a scan cancelled halfway still uses one
            // up.
            --pages_left;
            ++pages_scanned;
        }
        scanning = true;
    }

    bool error_state() { return config.fatal || jammed || warming() || paper_empty; }

    // The real plug-in's start-up waits for a busy device on the first call, and gives up.
    bool stays_busy() {
        // The flag is cleared before the device is asked, so at most one call fails this way.
        // int_init talks to the callbacks directly and does not count as the first call.
        if (!first_call) return false;
        first_call = false;
        return config.busy && device_busy();
    }

    bool write(const std::uint8_t* b, std::size_t n) {
        if (stays_busy()) return false;
        switch (stage) {
        case Stage::idle:
            return command(b, n);
        case Stage::setting_params:
            return params(b, n);
        default:
            add("unexpected write");
            return false;
        }
    }

    bool command(const std::uint8_t* b, std::size_t n) {
        if (n == 1) {
            // code still holds the last two-byte command, which ties ACK to a G scan; after the
            // last block or a failed one, scanning is false and ACK is refused. ESC G sends a
            // header before each block, FS G a single one for the whole scan.
            if (b[0] == 0x06 && code == 'G' && scanning) {
                add("ACK");
                stage = esc_g ? Stage::scan_header : Stage::scan_data;
                return true;
            }
            // CAN needs no running scan, only that G was the last command, so the host can also
            // cancel after an error header or a failed block.
            if (b[0] == 0x18 && code == 'G') {
                add("CAN");
                scanning = false;
                stage = Stage::byte;
                byte = 0x06;
                return true;
            }
            if (b[0] == 0x0C) {
                add("FF");
                if (config.feed_fails) return false;
                // Overwriting code ends the G context, so an ACK or CAN sent after the form feed
                // is refused.
                prefix = 0x1F, code = 0x0C;
                stage = Stage::byte;
                byte = feeder() ? 0x06 : 0x15;
                return true;
            }
            add("refused single byte");
            return false;
        }
        if (n != 2) return false;
        prefix = b[0], code = b[1];
        const std::string name = std::string(prefix == 0x1B ? "ESC " : "FS ") + char(code);
        add(name);
        if (prefix == 0x1C && code == 'I') {
            reply.assign(80, 0);
            reply[0] = 'D', reply[1] = '2';
            put32(reply, 4, 1200), put32(reply, 8, 150), put32(reply, 12, 1200);
            // The extents agree with accept_settings at 1200: 1200 * 850 / 100 = 10200 across,
            // 1200 * 1170 / 100 = 14040 down, and 1200 * 1400 / 100 = 16800 down for the feeder.
            put32(reply, 16, 10200), put32(reply, 20, 10200), put32(reply, 24, 14040);
            if (feeder()) put32(reply, 28, 10200), put32(reply, 32, 16800);
            reply[44] = 1, reply[45] = feeder() ? 4 : 0;
            std::memcpy(&reply[46], "FAKESCAN        ", 16);
            std::memcpy(&reply[62], "0.01", 4);
            reply[66] = reply[67] = 0x10;
            stage = Stage::reply;
            return true;
        }
        if (prefix == 0x1C && code == 'S') {
            reply.assign(38, 0);
            put32(reply, 0, res_x), put32(reply, 4, res_y), put32(reply, 8, ax);
            put32(reply, 12, ay), put32(reply, 16, aw), put32(reply, 20, ah);
            reply[24] = color, reply[25] = depth, reply[26] = option, reply[28] = line_counter;
            reply[29] = gamma, reply[33] = threshold;
            stage = Stage::reply;
            return true;
        }
        if (prefix == 0x1B && (code == 'f' || code == 'i')) {
            if (code == 'f') {
                pending_reply.assign(42, 0x20);
                pending_reply[0] = main_status();
                pending_reply[1] = feeder_status();
                std::memset(&pending_reply[2], 0, 24);
                std::memcpy(&pending_reply[26], "FAKESCAN", 8);
                ++status_polls;
            } else {
                // The sizes follow from the two lists, each with a zero word left behind it: 14 +
                // 4 * 2 + 2 + 4 * 2 + 2 = 34 with option 1, and 14 + 6 * 2 + 2 + 8 * 2 + 2 = 46
                // otherwise.
                pending_reply.assign(option ? 34 : 46, 0);
                pending_reply[0] = 1200 & 0xFF, pending_reply[1] = 1200 >> 8, pending_reply[2] = 0xAA;
                const std::uint16_t fb_main[] = {150, 225, 300, 600, 900, 1200};
                const std::uint16_t fb_sub[] = {150, 225, 300, 600, 900, 1200, 1800, 2400};
                std::size_t at = 14;
                const int mains = option ? 4 : 6, subs = option ? 4 : 8;
                for (int i = 0; i < mains; ++i, at += 2) pending_reply[at] = fb_main[i] & 0xFF, pending_reply[at + 1] = fb_main[i] >> 8;
                at += 2;
                for (int i = 0; i < subs; ++i, at += 2) pending_reply[at] = fb_sub[i] & 0xFF, pending_reply[at + 1] = fb_sub[i] >> 8;
            }
            reply = {0x02, 0x02, std::uint8_t(pending_reply.size()), 0};
            stage = Stage::reply;
            return true;
        }
        if (prefix == 0x1B && code == 'w') {
            skip_warmup = true;
            stage = Stage::byte;
            byte = 0x06;
            return true;
        }
        // strchr also finds the terminating zero, hence the separate test that code is not 0.
        if ((prefix == 0x1C && code == 'W') ||
            (prefix == 0x1B && std::strchr("ACDRZdetz", code) != nullptr && code != 0)) {
            stage = Stage::setting_ack;
            return true;
        }
        if (code == 'G') {
            esc_g = prefix == 0x1B;
            start_scan();
            stage = Stage::scan_header;
            return true;
        }
        add("refused");
        return false;
    }

    bool params(const std::uint8_t* b, std::size_t n) {
        // Set before any check, so even a refused setting leaves a result byte that must be read
        // before the next command.
        stage = Stage::setting_result;
        result = 0x06;
        if (prefix == 0x1C) {
            if (n != 38) return add("short FS W"), result = 0x15, false;
            if (!accept_settings(b)) result = 0x15;
            // ESC w takes effect only here, and for a refused block too if its length is right.
            // Clearing the poll count ends the warm-up until the next int_init.
            if (skip_warmup) {
                add("warm-up cancelled");
                config.warmup_polls = 0;
                skip_warmup = false;
            }
            return result == 0x06;
        }
        // Of these single settings only e and C are stored. The check of R reads the option, and
        // those of D and d read the colour, so the host has to send e and C first. Apart from z, a
        // refused value still lets the write succeed and shows up as 0x15 in the result read.
        switch (code) {
        case 'z':
            if (n != 257 || std::strchr("RGBMrgbm", b[0]) == nullptr || b[0] == 0) result = 0x15;
            else add(std::string("table ") + char(b[0]));
            return result == 0x06;
        case 'e':
            if (b[0] > 1 || (b[0] == 1 && !feeder())) result = 0x15;
            else option = b[0];
            return true;
        case 'C':
            if (b[0] != 0x00 && b[0] != 0x10 && b[0] != 0x20 && b[0] != 0x30 && b[0] != 0x12 && b[0] != 0x13) result = 0x15;
            else color = b[0];
            return true;
        case 'D':
            if (!(b[0] == 8 || b[0] == 16 || (b[0] == 1 && (color & 0x0F) == 0))) result = 0x15;
            return true;
        case 'R': {
            const std::uint32_t rx = b[0] | (b[1] << 8);
            bool found = false;
            for (std::uint32_t v : {150u, 225u, 300u, 600u, 900u, 1200u}) found |= v == rx && (option == 0 || v <= 600);
            if (!found) result = 0x15;
            return true;
        }
        case 'd':
            if (color == 0x12 && b[0] % 3) result = 0x15;
            return true;
        case 'Z':
            if (b[0] != 3 && b[0] != 4) result = 0x15;
            return true;
        default:
            return true;
        }
    }

    bool read(std::uint8_t* b, std::size_t n) {
        if (stays_busy()) return false;
        switch (stage) {
        case Stage::reply:
            if (n < reply.size()) return add("short read"), false;
            std::memcpy(b, reply.data(), reply.size());
            // The stage stays at reply after the header, so the next read returns the data it
            // announced.
            if (!pending_reply.empty()) {
                reply.swap(pending_reply);
                pending_reply.clear();
            } else {
                stage = Stage::idle;
            }
            return true;
        case Stage::byte:
            if (n != 1) return add("short read"), false;
            b[0] = byte;
            stage = Stage::idle;
            return true;
        case Stage::setting_ack:
            if (n != 1) return false;
            b[0] = 0x06;
            stage = Stage::setting_params;
            return true;
        case Stage::setting_result:
            if (n != 1) return false;
            b[0] = result;
            stage = Stage::idle;
            return true;
        case Stage::scan_header:
            return header(b, n);
        case Stage::scan_data:
            return data(b, n);
        default:
            add("unexpected read");
            return false;
        }
    }

    std::uint32_t lines_in_next_block() const {
        const std::uint32_t left = ah - line;
        return left < host_block() ? left : host_block();
    }

    bool header(std::uint8_t* b, std::size_t n) {
        ++headers_read;
        const bool line_mode = line_counter == 0;
        const std::size_t size = esc_g ? (line_mode ? 4 : 6) : 14;
        if (n < size) return add("short header"), false;
        std::memset(b, 0, size);
        b[0] = 0x02;
        b[1] = 0x02;
        if (error_state()) {
            b[1] |= 0x80;
            stage = Stage::idle;
            return true;
        }
        const std::uint32_t bytes = line_bytes();
        if (!esc_g) {
            // For 10 lines of 120 bytes in blocks of 4, per is 480, count is (10 - 1) / 4 + 1 = 3
            // and is sent as 2, and the last block holds 10 % 4 = 2 lines, 240 bytes. One line at
            // a time in line-sequential colour, each plane is a block of its own.
            const std::uint32_t per = planes() && line_mode ? bytes / 3 : host_block() * bytes;
            const std::uint32_t last_lines = ah % host_block() ? ah % host_block() : host_block();
            const std::uint32_t last = planes() && line_mode ? bytes / 3 : last_lines * bytes;
            const std::uint32_t count = line_mode ? ah * (planes() ? 3 : 1) : (ah - 1) / host_block() + 1;
            for (int i = 0; i < 4; ++i) b[2 + i] = (per >> (8 * i)) & 0xFF, b[6 + i] = ((count - 1) >> (8 * i)) & 0xFF, b[10 + i] = (last >> (8 * i)) & 0xFF;
            if (headers_read == config.bad_header) b[2] += 1;
            stage = Stage::scan_data;
            return true;
        }
        if (line_mode) {
            // Sixteen bits hold the widest line accept_settings admits: 10200 pixels * 3 channels
            // * 2 bytes = 61200.
            std::uint32_t count = planes() ? bytes / 3 : bytes;
            if (planes()) b[1] |= plane == 0 ? 0x08 : plane == 1 ? 0x04 : 0x0C;
            if (line + 1 == ah && (!planes() || plane == 2)) b[1] |= 0x20;
            if (headers_read == config.bad_header) count += 1;
            b[2] = count & 0xFF, b[3] = count >> 8;
        } else {
            block_lines = lines_in_next_block();
            if ((color & 0x0F) || color == 0x10) b[1] |= 0x08;
            if (color == 0x20) b[1] |= 0x04;
            if (color == 0x30) b[1] |= 0x0C;
            if (line + block_lines == ah) b[1] |= 0x20;
            // In line-sequential colour the header counts plane lines: with aw = 40 at 8 bits and
            // 10 lines it announces 40 bytes and 30 lines, the same 1200 bytes that data delivers
            // as 10 * 120.
            std::uint32_t per_line = planes() ? bytes / 3 : bytes;
            if (headers_read == config.bad_header) per_line += 1;
            b[2] = per_line & 0xFF, b[3] = per_line >> 8;
            b[4] = planes() ? block_lines * 3 : block_lines;
        }
        stage = Stage::scan_data;
        return true;
    }

    bool data(std::uint8_t* b, std::size_t n) {
        if (config.block_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.block_ms));
        ++blocks_read;
        stage = Stage::idle;
        const bool line_mode = line_counter == 0;
        const std::uint32_t bytes = line_bytes();
        // ESC G settled this in the block's header; FS G has no header per block, so it is worked
        // out here.
        if (!esc_g) block_lines = lines_in_next_block();
        std::size_t size = line_mode ? (planes() ? bytes / 3 : bytes) : std::size_t(block_lines) * bytes;
        // FS G puts one status byte after each block, which the sizes in its header leave out.
        const std::size_t need = size + (esc_g ? 0 : 1);
        if (n < need) return add("short block"), false;
        if (blocks_read == config.fail_block) {
            // A following ACK is now refused, while CAN still works.
            scanning = false;
            add("block failed");
            return false;
        }
        Bytes work(bytes);
        if (line_mode) {
            render_line(line, work.data());
            std::memcpy(b, work.data() + (planes() ? plane * (bytes / 3) : 0), size);
            // plane moves only in line-sequential colour; the line is rendered once for each plane
            // and advances after the third.
            if (!planes() || ++plane == 3) plane = 0, ++line;
        } else {
            for (std::uint32_t i = 0; i < block_lines; ++i) {
                render_line(line + i, work.data());
                std::memcpy(b + std::size_t(i) * bytes, work.data(), bytes);
            }
            line += block_lines;
        }
        if (!esc_g) {
            std::uint8_t trailer = 0;
            if (blocks_read == config.trailer_block) trailer = std::uint8_t(config.trailer_value);
            b[size] = trailer;
            // The data has already been copied out when the status byte reports trouble. Only bit
            // 0x80 stops the scan; other values reach the host and the scan goes on.
            if (trailer & 0x80) {
                scanning = false;
                add("device error");
            }
        }
        if (line == ah && plane == 0) {
            scanning = false;
            // Unless the host sends its settings again, the next scan runs one line per block.
            line_counter = 0;  // as the real scan end leaves it
            add("scan end");
            // The jamming page is still delivered in full; the error shows in the next status poll
            // or scan header.
            if (option == 1 && pages_scanned == config.jam_page) jammed = true;
        }
        return true;
    }
};

// The one instance behind the exported functions, used without a lock. It is null before int_init
// and after int_fini, when int_write and int_read return 0.
Fake* fake = nullptr;

}  // namespace

EXPORT bool int_init(int, io_callback* read, io_callback* write) {
    delete fake;
    fake = new Fake;
    fake->device_read = read;
    fake->device_write = write;
    Config& c = fake->config;
    c.warmup_polls = env_int("QUORVEL_FAKE_WARMUP", 0);
    c.fatal = env_int("QUORVEL_FAKE_FATAL", 0) != 0;
    c.pages = env_int("QUORVEL_FAKE_PAGES", -1);
    c.fail_block = env_int("QUORVEL_FAKE_FAIL_BLOCK", 0);
    c.bad_header = env_int("QUORVEL_FAKE_BAD_HEADER", 0);
    // strtol runs with base 0, so 2:0x80 and 2:128 mean the same; without a colon the value stays
    // 0.
    if (const char* t = std::getenv("QUORVEL_FAKE_TRAILER")) {
        c.trailer_block = std::atoi(t);
        if (const char* colon = std::strchr(t, ':')) c.trailer_value = std::strtol(colon + 1, nullptr, 0);
    }
    c.cover_open = env_int("QUORVEL_FAKE_COVER_OPEN", 0) != 0;
    c.jam_page = env_int("QUORVEL_FAKE_JAM", -1);
    c.busy = env_int("QUORVEL_FAKE_BUSY", 0) != 0;
    c.block_ms = env_int("QUORVEL_FAKE_BLOCK_MS", 0);
    c.feed_fails = env_int("QUORVEL_FAKE_FEED_FAILS", 0) != 0;
    fake->pages_left = c.pages < 0 ? 0 : c.pages;
    fake->jammed = c.jam_page == 0;
    // One device exchange, so a broken transport fails here as with the real plug-in.
    std::uint8_t status_cmd[2] = {0x1B, 0x03};
    std::uint8_t status[2] = {};
    // When this fails, the instance stays allocated until int_fini or another int_init frees it.
    return write(status_cmd, 2) != 0 && read(status, 2) != 0;
}

EXPORT void int_fini(void) {
    delete fake;
    fake = nullptr;
}

EXPORT int int_write(void* buffer, size_t length) {
    return fake != nullptr && fake->write(static_cast<std::uint8_t*>(buffer), length);
}

#ifndef FAKE_OMIT_INT_READ
EXPORT int int_read(void* buffer, size_t length) {
    return fake != nullptr && fake->read(static_cast<std::uint8_t*>(buffer), length);
}
#endif

EXPORT void int_power_saving_mode(void) {}

EXPORT int function_s_0(unsigned int, unsigned int, unsigned int, unsigned int, double*) { return 0; }

EXPORT void function_s_1(uint8_t*, uint8_t*, unsigned int, bool, double*) {}

// The pointer leads into the live log string, so copy the text before the next command, int_init
// or int_fini.
EXPORT const char* quorvel_fake_log(void) { return fake != nullptr ? fake->log.c_str() : ""; }
