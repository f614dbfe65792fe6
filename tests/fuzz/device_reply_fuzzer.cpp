// Device reply streams: a fixed host sequence (start-up, requests, settings, a scan of a
// small area through ESC G or FS G with its blocks, a cancel and a second scan) against a
// device whose every reply comes from the input.
//
// Input: a variant byte, a failure list, then the reply stream.
//   variant   bits 0-1 colour 8 bits, gray 16 bits, line art, line-sequential colour;
//             bit 2 block mode (a line counter); bit 3 FS G; bit 4 the feeder as source;
//             bit 5 600 dpi (else 300); bit 6 shading off; bit 7 cancel the first scan
//             after two blocks and scan again
//   failures  a count byte (low 2 bits), then that many words: callback transfers (0 =
//             the first read or write) that return 0
//   replies   what the device answers, as support/reply_device.h reads them
//
// Checked as for the host streams: no crash or sanitizer report, no byte outside a host
// call's Count, the machine back to idle and answering ESC I; and the plug-in does not
// write to the device without end.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/interpreter.h"
#include "quorvel/plugin.h"
#include "support/host_side.h"
#include "support/input.h"
#include "support/reply_device.h"

namespace quorvel::fuzz {
namespace {

constexpr std::size_t kMaxBlocks = 48;
constexpr std::size_t kMaxBlockBytes = std::size_t{8} << 20;

// ---- the host ----

constexpr std::uint8_t ESC = 0x1B, FS = 0x1C, ACK = 0x06, CAN = 0x18;

struct Variant {
    std::uint8_t colour, bits, counter;
    bool fs_g, feeder, high_dpi, no_shading, cancel_and_again;

    explicit Variant(std::uint8_t v)
    {
        static constexpr std::uint8_t colours[4] = {0x13, 0x00, 0x00, 0x12};
        static constexpr std::uint8_t depths[4] = {8, 16, 1, 8};
        colour = colours[v & 3];
        bits = depths[v & 3];
        counter = (v & 4) ? (colour == 0x12 ? 3 : 4) : 0;
        fs_g = v & 8;
        feeder = v & 16;
        high_dpi = v & 32;
        no_shading = v & 64;
        cancel_and_again = v & 128;
    }
};

std::size_t word(const Bytes& b, std::size_t at) { return b[at] | std::size_t{b[at + 1]} << 8; }
std::size_t dword(const Bytes& b, std::size_t at) { return word(b, at) | word(b, at + 2) << 16; }

// A setting: command, ACK, parameters, result byte.
void setting(std::uint8_t prefix, std::uint8_t code, const Bytes& parameters)
{
    Bytes reply;
    if (!host_write({prefix, code}) || !host_read(1, reply)) return;
    host_write(parameters);
    host_read(1, reply);
}

void request(std::uint8_t prefix, std::uint8_t code)
{
    Bytes header, data;
    if (!host_write({prefix, code}) || !host_read(4, header) || header[0] != 0x02) return;
    host_read(word(header, 2), data);
}

void single_read(std::uint8_t prefix, std::uint8_t code, std::size_t bytes)
{
    Bytes reply;
    if (host_write({prefix, code})) host_read(bytes, reply);
}

Bytes settings_block(const Variant& v)
{
    const std::uint32_t dpi = v.high_dpi ? 600 : 300;
    const std::uint32_t values[6] = {dpi, dpi, 16, 8, 64, 16};
    Bytes block(38, 0);
    for (int i = 0; i < 6; ++i)
        for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<std::uint8_t>(values[i] >> (8 * b));
    block[24] = v.colour;
    block[25] = v.bits;
    block[26] = v.feeder ? 1 : 0;
    block[28] = v.counter;
    block[29] = 4;     // tone curve
    block[33] = 0x80;  // threshold
    return block;
}

// Blocks until the last, an error header, a refusal, or `cancel_after` blocks.
void esc_g_scan(const Variant& v, std::size_t cancel_after)
{
    if (!host_write({ESC, 'G'})) return;
    for (std::size_t n = 0; n < kMaxBlocks; ++n) {
        Bytes header, data;
        if (!host_read(v.counter ? 6 : 4, header) || header[0] != 0x02 || (header[1] & 0x80)) return;
        std::size_t bytes = word(header, 2);
        if (v.counter) bytes *= header[4];
        if (bytes > kMaxBlockBytes || !host_read(bytes, data) || (header[1] & 0x20)) return;
        if (n + 1 == cancel_after || n + 1 == kMaxBlocks) break;
        if (!host_write({ACK})) return;
    }
    Bytes ack;
    if (host_write({CAN})) host_read(1, ack);
}

void fs_g_scan(std::size_t cancel_after)
{
    Bytes header;
    if (!host_write({FS, 'G'}) || !host_read(14, header) || header[0] != 0x02 || (header[1] & 0x80)) return;
    const std::size_t per_block = dword(header, 2);
    const std::size_t blocks = dword(header, 6) + 1;
    const std::size_t last = dword(header, 10);
    for (std::size_t n = 0; n < blocks && n < kMaxBlocks; ++n) {
        const std::size_t bytes = (n + 1 == blocks ? last : per_block) + 1;
        Bytes data;
        if (bytes > kMaxBlockBytes || !host_read(bytes, data) || n + 1 == blocks) return;
        if (n + 1 == cancel_after || n + 1 == kMaxBlocks) break;
        if (!host_write({ACK})) return;
    }
    Bytes ack;
    if (host_write({CAN})) host_read(1, ack);
}

void scan(const Variant& v, std::size_t cancel_after)
{
    v.fs_g ? fs_g_scan(cancel_after) : esc_g_scan(v, cancel_after);
}

void host_sequence(const Variant& v)
{
    Bytes reply;
    single_read(ESC, 'F', 4);  // the first call also starts the device up
    request(ESC, 'I');
    request(ESC, 'f');
    setting(FS, 'W', settings_block(v));
    if (v.no_shading) setting(ESC, 0xCC, {0x01});
    scan(v, v.cancel_and_again ? 2 : 0);
    if (v.cancel_and_again) scan(v, 0);
    single_read(FS, 'S', 38);
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::fuzz;

    Input in(data, size);
    reset_plugin_state();
    provide_firmware_file();
    const Variant variant(in.byte());
    std::vector<std::uint64_t> failing;
    for (int n = in.byte() & 3; n > 0; --n) failing.push_back(in.word());
    ReplyDevice::start(in, failing);

    if (int_init(0, ReplyDevice::read, ReplyDevice::write)) {
        host_sequence(variant);
        finish_host_sequence();
    }
    ReplyDevice::unplug();  // the checks run on a healthy device
    check_usable_and_close();
    return 0;
}

#ifdef QUORVEL_FUZZ_RECORD_REPLIES
// The seed writer: each variant's host sequence against the emulated scanner, with every
// reply written down in the input's encoding, so the fuzzer starts from whole scans.
//   quorvel_fuzz_record_replies <corpus directory>
#include <cstdio>
#include <fstream>
#include <string>

#include "emulator/c_adapter.h"
#include "emulator/emulator.h"

namespace quorvel::fuzz {
namespace {

struct Recording {
    Bytes replies;
    std::vector<std::uint16_t> failed;
    std::uint64_t transfers = 0;
} recording;

// Image data would make seeds of megabytes: a long read is recorded, and handed to the
// plug-in, as one level with its trailer. The level is the mean of the odd bytes, the high
// bytes of 16-bit samples, so that calibration still sees what its settings produce.
constexpr std::size_t kLongRead = 1024;

void record_bulk(std::uint8_t* p, std::size_t n)
{
    Bytes& r = recording.replies;
    if (n < kLongRead) {
        r.push_back(2);
        r.insert(r.end(), p, p + n);
        return;
    }
    const std::size_t body = n - ReplyDevice::kTrailer;
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i < body; i += 2) sum += p[i];
    const auto level = static_cast<std::uint8_t>(sum / (body / 2));
    std::memset(p, level, body);
    r.insert(r.end(), {std::uint8_t{0x04}, level});
    r.insert(r.end(), p + body, p + n);
}

ssize_t recording_read(void* buffer, size_t length)
{
    const std::uint64_t t = recording.transfers++;
    const ssize_t result = quorvel_emulator_read(buffer, length);
    auto* p = static_cast<std::uint8_t*>(buffer);
    if (!result) {
        if (length > ReplyDevice::kSmallRead) recording.replies.push_back(3);
        else recording.failed.push_back(static_cast<std::uint16_t>(t));
    } else if (length <= ReplyDevice::kSmallRead) {
        recording.replies.insert(recording.replies.end(), p, p + length);
    } else {
        record_bulk(p, length);
    }
    return result;
}

ssize_t recording_write(void* buffer, size_t length)
{
    const std::uint64_t t = recording.transfers++;
    const ssize_t result = quorvel_emulator_write(buffer, length);
    if (!result) recording.failed.push_back(static_cast<std::uint16_t>(t));
    return result;
}

Bytes record(std::uint8_t variant_byte)
{
    const Variant v(variant_byte);
    reset_plugin_state();
    emu::DeviceConfig config;
    config.source = emu::ImageSource::pattern;
    if (v.feeder) config.option = emu::OptionUnit::feeder;
    emu::Emulator emulator(config);
    if (v.feeder)
        emulator.load_feeder({emu::Document::uniform({0.5f, 0.5f, 0.5f}, 8.5, 0.5),
                              emu::Document::uniform({0.5f, 0.5f, 0.5f}, 8.5, 0.5)});
    emu::set_current(&emulator);
    recording = {};
    if (int_init(0, recording_read, recording_write)) host_sequence(v);
    finish_host_sequence();
    int_fini();
    emu::set_current(nullptr);
    if (recording.failed.size() > 3) fail("variant %02X: %zu failed transfers", variant_byte, recording.failed.size());
    Bytes seed{variant_byte, static_cast<std::uint8_t>(recording.failed.size())};
    for (std::uint16_t t : recording.failed) seed.insert(seed.end(), {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8)});
    seed.insert(seed.end(), recording.replies.begin(), recording.replies.end());
    return seed;
}

}  // namespace
}  // namespace quorvel::fuzz

int main(int argc, char** argv)
{
    using namespace quorvel::fuzz;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    // Every format once in each transfer, then the paths around them.
    const std::uint8_t variants[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0C, 0x0F,
                                     0x10, 0x18, 0x20, 0x2C, 0x40, 0x48, 0x80, 0x88, 0xC4, 0x98};
    for (std::uint8_t v : variants) {
        const Bytes seed = record(v);
        char name[32];
        std::snprintf(name, sizeof name, "/seed-variant-%02x", v);
        std::ofstream(std::string(argv[1]) + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        std::printf("variant %02X: %zu bytes\n", v, seed.size());
    }
    return 0;
}
#endif
