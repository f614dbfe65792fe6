#include "decoded_traffic.h"

#include <array>
#include <cstdio>

#include "api/interpreter.h"
#include "emulator/c_adapter.h"

namespace quorvel::test {

namespace {

TrafficRecorder* recording = nullptr;

// Command payloads up to this length are shown byte by byte (the scan parameter block is 42).
constexpr std::size_t kPayloadInFull = 48;

ssize_t recording_write(void* buffer, size_t length)
{
    const ssize_t done = quorvel_emulator_write(buffer, length);
    if (recording && done > 0) recording->wrote(static_cast<const std::uint8_t*>(buffer), length);
    return done;
}

ssize_t recording_read(void* buffer, size_t length)
{
    const std::uint64_t transfer = emu::current() ? emu::current()->log().transfers().size() : 0;
    const ssize_t done = quorvel_emulator_read(buffer, length);
    if (recording && done > 0) recording->read(transfer, static_cast<const std::uint8_t*>(buffer), length);
    return done;
}

std::string format(const char* pattern, auto... args)
{
    char text[128];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// Byte strings up to `limit` in full, longer ones by length and checksum.
std::string summary(const std::uint8_t* data, std::size_t length, std::size_t limit = 16)
{
    if (length <= limit) return emu::hex(emu::ByteView(data, length), limit);
    return format("[%zu] crc32 %08X", length, crc32(data, length));
}

std::string name_of(const emu::Exchange& e)
{
    if (e.framing) return e.framing->name;
    if (const char* name = emu::reserved_command_name(e.prefix, e.code)) return std::string(name) + " (not implemented)";
    return e.prefix == emu::kEsc || e.prefix == emu::kCmd ? "unknown command" : "stray byte";
}

bool is_stray(const emu::Exchange& e) { return !e.framing && e.prefix != emu::kEsc && e.prefix != emu::kCmd; }

bool is_table_download(const emu::Exchange& e) { return e.framing && e.framing->flow == emu::Flow::table_download; }

// Whether the decoded fields change with every bit of the payload, so that they alone
// show it.
bool shows_every_bit(const emu::Exchange& e, const std::string& fields)
{
    if (fields.empty() || e.out.size() != e.out_length || e.out_length > 64) return false;
    emu::Exchange flipped = e;
    for (std::size_t i = 0; i < e.out.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            flipped.out[i] = static_cast<std::uint8_t>(e.out[i] ^ (1u << bit));
            if (emu::decode_fields(flipped) == fields) return false;
            flipped.out[i] = e.out[i];
        }
    return true;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t length)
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
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

TrafficRecorder::TrafficRecorder(emu::Emulator& device)
    : device_(device), first_exchange_(device.log().exchanges().size())
{
    recording = this;
    PmddWriteProc = recording_write;
    PmddReadProc = recording_read;
}

TrafficRecorder::~TrafficRecorder()
{
    recording = nullptr;
    PmddWriteProc = quorvel_emulator_write;
    PmddReadProc = quorvel_emulator_read;
}

void TrafficRecorder::wrote(const std::uint8_t* data, std::size_t length)
{
    written_.insert(written_.end(), data, data + length);
}

void TrafficRecorder::read(std::uint64_t transfer, const std::uint8_t* data, std::size_t length)
{
    reads_.push_back({transfer, std::vector<std::uint8_t>(data, data + length)});
}

void TrafficRecorder::host(std::string text)
{
    host_steps_.push_back({device_.log().exchanges().size(), std::move(text)});
}

std::string TrafficRecorder::exchange_line(std::size_t index, std::size_t& write_at, std::size_t& read_at) const
{
    const auto& exchanges = device_.log().exchanges();
    const emu::Exchange& e = exchanges[index];
    std::string line = format("%02X %02X %s", e.prefix, e.code, name_of(e).c_str());

    // Its bytes in the write stream: the command, then the payload the device parsed.
    const std::size_t command = is_stray(e) ? 1 : 2;
    if (write_at + command + e.out_length > written_.size() || written_[write_at] != e.prefix ||
        (command == 2 && written_[write_at + 1] != e.code))
        return line + "\ntraffic error: the write stream is out of step with the device's parse";
    const std::uint8_t* payload = written_.data() + write_at + command;
    write_at += command + e.out_length;

    // Its reply: what the plug-in read before the next command went out.
    const std::uint64_t next = index + 1 < exchanges.size() ? exchanges[index + 1].first_transfer : UINT64_MAX;
    std::vector<std::uint8_t> reply;
    for (; read_at < reads_.size() && reads_[read_at].transfer < next; ++read_at)
        if (reads_[read_at].transfer > e.first_transfer)
            reply.insert(reply.end(), reads_[read_at].bytes.begin(), reads_[read_at].bytes.end());
    if (e.ack >= 0) {
        if (reply.empty() || reply.front() != e.ack) return line + "\ntraffic error: acknowledgement not read";
        reply.erase(reply.begin());
        line += e.ack == emu::kAck ? " ACK" : e.ack == emu::kNak ? " NAK" : format(" answered %02X", e.ack);
    }

    // The log's decoder names the fields; a payload it does not show in full is added as bytes.
    const std::string fields = emu::decode_fields(e);
    if (!fields.empty()) line += "  " + fields;
    if (is_table_download(e) && e.out_length >= 8)
        line += "  data " + summary(payload + 8, e.out_length - 8);
    else if (e.out_length && !shows_every_bit(e, fields))
        line += "  out " + summary(payload, e.out_length, kPayloadInFull);
    emu::Exchange without = e;
    without.in.clear();
    const bool reply_decoded = !fields.empty() && emu::decode_fields(without) != fields;
    if (!reply.empty() && !reply_decoded) line += "  -> " + summary(reply.data(), reply.size());
    if (!e.note.empty()) line += "  (" + e.note + ")";
    return line;
}

std::string TrafficRecorder::text() const
{
    std::string out;
    std::size_t write_at = 0, read_at = 0, step = 0;
    const auto& exchanges = device_.log().exchanges();
    for (std::size_t i = first_exchange_; i <= exchanges.size(); ++i) {
        for (; step < host_steps_.size() && host_steps_[step].before_exchange <= i; ++step)
            out += "host: " + host_steps_[step].text + "\n";
        if (i < exchanges.size()) out += exchange_line(i, write_at, read_at) + "\n";
    }
    if (write_at != written_.size()) out += "traffic error: bytes written that the device did not parse\n";
    return out;
}

}  // namespace quorvel::test
