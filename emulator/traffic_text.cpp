/*
 * Renders one recorded device exchange as text. traffic_line checks and strips the
 * acknowledgement, then adds the decoded fields and, as far as those do not cover them, the
 * payload and reply bytes. Byte strings over a limit shrink to a length and checksum in summary,
 * which relies on crc32.
 */
#include "emulator/traffic_text.h"

#include <array>
#include <cstdio>

namespace quorvel::emu {

namespace {

// Command payloads up to this length are shown byte by byte (the scan parameter block is 42).
constexpr std::size_t kPayloadInFull = 48;

std::string format(const char* pattern, auto... args)
{
    char text[128];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

bool is_table_download(const Exchange& e) { return e.framing && e.framing->flow == Flow::table_download; }

// Whether the decoded fields change with every bit of the payload, so that they alone
// show it.
bool shows_every_bit(const Exchange& e, const std::string& fields)
{
    // At most 64 x 8 = 512 decodes, one flipped bit each. A longer payload, or one not held whole
    // in e.out, counts as not shown, so traffic_line prints its bytes.
    if (fields.empty() || e.out.size() != e.out_length || e.out_length > 64) return false;
    Exchange flipped = e;
    for (std::size_t i = 0; i < e.out.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            flipped.out[i] = static_cast<std::uint8_t>(e.out[i] ^ (1u << bit));
            if (decode_fields(flipped) == fields) return false;
            flipped.out[i] = e.out[i];
        }
    return true;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t length, std::uint32_t previous)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Undoes the final inversion of the earlier call, so crc32(b, m, crc32(a, n)) equals the
    // checksum of a followed by b; 0 gives the usual start value 0xFFFFFFFF.
    std::uint32_t c = previous ^ 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string summary(const std::uint8_t* data, std::size_t length, std::size_t limit)
{
    if (length <= limit) return hex(ByteView(data, length), limit);
    return format("[%zu] crc32 %08X", length, crc32(data, length));
}

std::string traffic_line(const Exchange& e, const std::uint8_t* payload, Bytes reply)
{
    std::string line = format("%02X %02X %s", e.prefix, e.code, command_name(e).c_str());
    if (e.ack >= 0) {
        if (reply.empty() || reply.front() != e.ack) return line + "\ntraffic error: acknowledgement not read";
        reply.erase(reply.begin());
        line += e.ack == kAck ? " ACK" : e.ack == kNak ? " NAK" : format(" answered %02X", e.ack);
    }

    // The log's decoder names the fields; a payload it does not show in full is added as bytes.
    const std::string fields = decode_fields(e);
    if (!fields.empty()) line += "  " + fields;
    // The first 8 bytes stay out of the summary: an out_length of 520 prints [512]. The length
    // test keeps the unsigned subtraction from wrapping.
    if (is_table_download(e) && e.out_length >= 8)
        line += "  data " + summary(payload + 8, e.out_length - 8);
    else if (e.out_length && !shows_every_bit(e, fields))
        line += "  out " + summary(payload, e.out_length, kPayloadInFull);
    Exchange without = e;
    without.in.clear();
    // If the fields change once the reply is gone, they were drawn from it, and its bytes are not
    // repeated.
    const bool reply_decoded = !fields.empty() && decode_fields(without) != fields;
    if (!reply.empty() && !reply_decoded) line += "  -> " + summary(reply.data(), reply.size());
    if (!e.note.empty()) line += "  (" + e.note + ")";
    return line;
}

}  // namespace quorvel::emu
