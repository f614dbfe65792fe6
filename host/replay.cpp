/*
 * Parses a recorded trace into device transfers, host calls and exchange lines, then runs the
 * plug-in against it. replay() makes the recorded host calls in order; the transfers the plug-in
 * makes in response land in StrictDevice, which checks them against the recorded list and supplies
 * the recorded replies. The first difference, whether in a transfer, a result or a host reply,
 * ends the run and becomes the report. The device holds the parsed trace by reference, so the
 * trace has to outlive it.
 */
#include "host/replay.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "emulator/log.h"
#include "emulator/traffic_text.h"
#include "host/error.h"
#include "host/trace.h"
#include "host/transport.h"

namespace quorvel::host {

namespace f = trace_format;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Recorded bytes: in full, or only their length and checksum (with an image read's tail).
struct Content {
    // When set, length and crc describe the data and bytes holds at most its tail; otherwise bytes
    // holds all of it and length equals bytes.size().
    bool hashed = false;
    bool image = false;
    std::size_t length = 0;
    std::uint32_t crc = 0;
    Bytes bytes;  // in full, or an image read's tail

    // The length is compared first, which also keeps memcmp within bytes: for content kept in full
    // the two lengths are the same.
    bool matches(const std::uint8_t* data, std::size_t n) const
    {
        if (n != length) return false;
        if (hashed) return emu::crc32(data, n) == crc;
        return std::memcmp(bytes.data(), data, n) == 0;
    }
    std::string text() const
    {
        if (!hashed) return emu::summary(bytes.data(), bytes.size(), 48);
        char t[48];
        std::snprintf(t, sizeof t, "[%zu] crc32 %08X", length, crc);
        return t;
    }
};

struct DeviceTransfer {
    bool write = false;
    std::size_t length = 0;
    bool ok = false;
    Content content;
    std::size_t exchange = 0;  // 1-based; 0 before the first
};

struct HostCall {
    enum class Kind { init, fini, write, read, power_saving } kind = Kind::init;
    std::string line;
    Bytes bytes;  // what the host wrote
    std::size_t length = 0;
    // Stays 0 for a call line without a result, such as fini; replay() leaves its own result at 0
    // for those calls too.
    int result = 0;
    std::optional<Content> reply;  // what the host read
};

struct Recorded {
    std::vector<std::string> exchanges;
    std::vector<DeviceTransfer> transfers;
    std::vector<HostCall> calls;
};

[[noreturn]] void unreadable(std::size_t line, const std::string& why)
{
    throw HostError("line " + std::to_string(line) + " of the trace: " + why,
                    "give the file a trace recorded with QUORVEL_TRACE or --trace");
}

// Appends each two-digit cell, so "1B 40" gives 0x1B and 0x40, and stops at the first cell that is
// not exactly two characters or that strtoul does not consume whole. No cells at all is valid and
// adds nothing; after false, out may hold the cells read so far.
bool parse_hex(std::istringstream& in, Bytes& out)
{
    std::string cell;
    while (in >> cell) {
        if (cell.size() != 2) return false;
        char* end = nullptr;
        const unsigned long v = std::strtoul(cell.c_str(), &end, 16);
        if (*end != '\0') return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

// "[n] crc32 X", "image [n] crc32 X end T", "image HEX" or "HEX".
bool parse_content(const std::string& text, Content& c)
{
    std::istringstream in(text);
    std::string word;
    std::streampos start = in.tellg();
    if (in >> word && word == "image") {
        c.image = true;
        start = in.tellg();
    } else {
        // Reading the only word of the text sets eofbit, and reading from an empty text sets
        // failbit as well; both are cleared so that the seek and the next read work.
        in.clear();
        in.seekg(start);
    }
    if (in >> word && word.front() == '[') {
        c.hashed = true;
        c.length = std::strtoul(word.c_str() + 1, nullptr, 10);
        std::string crc_word, value;
        if (!(in >> crc_word >> value) || crc_word != "crc32") return false;
        c.crc = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
        // Image reads from the device carry their last bytes after "end"; host reads and long
        // writes stop at the checksum. "[9] crc32 AB end 01" yields length 9, crc 0xAB and a
        // single tail byte, so bytes.size() is not the length here.
        if (in >> word) {
            if (word != "end") return false;
            if (!parse_hex(in, c.bytes)) return false;
        }
        return true;
    }
    in.clear();
    in.seekg(start);
    if (!parse_hex(in, c.bytes)) return false;
    c.length = c.bytes.size();
    return true;
}

// Sorts each line by its prefix: transfers and host calls are parsed, and what is left is kept as
// the text of an exchange. A transfer or call line that cannot be parsed throws, before the
// plug-in has been called at all.
Recorded parse(const std::string& text)
{
    Recorded t;
    std::istringstream in(text);
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (number == 1 && line.rfind(f::header, 0) != 0) unreadable(1, "not a quorvel trace");
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind(f::transfer, 0) == 0) {
            DeviceTransfer d;
            // The words come from the whole line, prefix included, so this works only while the
            // transfer prefix is white space. The time after the result is left unread.
            std::istringstream words(line);
            std::string direction, result;
            if (!(words >> direction >> d.length >> result)) unreadable(number, "a transfer without its length");
            d.write = direction == "write";
            if (!d.write && direction != "read") unreadable(number, "a transfer that is neither read nor write");
            d.ok = result == "ok";
            // A failed read has no bytes after ": ", so only a successful transfer must have them.
            // A failed write may still carry what was sent.
            const std::size_t colon = line.find(": ");
            if (d.ok && colon == std::string::npos) unreadable(number, "a transfer without its bytes");
            if (colon != std::string::npos && !parse_content(line.substr(colon + 2), d.content))
                unreadable(number, "bytes that cannot be read");
            if (d.ok && d.content.length != d.length) unreadable(number, "bytes of another length than the transfer's");
            // The trace puts an exchange's line ahead of its transfers, so the count so far is the
            // 1-based number of the exchange this transfer belongs to.
            d.exchange = t.exchanges.size();
            t.transfers.push_back(std::move(d));
            continue;
        }
        if (line.rfind(f::host, 0) == 0) {
            // A call the traced process never returned from has nothing to compare.
            if (line.ends_with("(unfinished)")) continue;
            HostCall c;
            c.line = line;
            const std::string call = line.substr(std::strlen(f::host));
            const std::size_t arrow = call.find(" -> ");
            // Skips the four characters of " -> "; atoi then stops at the colon of a read's reply.
            // "read 4 -> 1: 80 00 00 00" gives result 1.
            if (arrow != std::string::npos) c.result = std::atoi(call.c_str() + arrow + 4);
            std::istringstream words(call.substr(0, arrow));
            std::string verb;
            words >> verb;
            if (verb == "init") {
                c.kind = HostCall::Kind::init;
            } else if (verb == "fini") {
                c.kind = HostCall::Kind::fini;
            } else if (verb == "power") {
                c.kind = HostCall::Kind::power_saving;
            } else if (verb == "write") {
                c.kind = HostCall::Kind::write;
                if (!parse_hex(words, c.bytes)) unreadable(number, "host bytes that cannot be read");
            } else if (verb == "read") {
                c.kind = HostCall::Kind::read;
                words >> c.length;
                const std::size_t colon = call.find(": ", arrow == std::string::npos ? 0 : arrow);
                if (colon != std::string::npos) {
                    Content reply;
                    if (!parse_content(call.substr(colon + 2), reply) || reply.length != c.length)
                        unreadable(number, "host bytes that cannot be read");
                    c.reply = std::move(reply);
                }
            } else {
                unreadable(number, "an unknown host call");
            }
            if ((c.kind == HostCall::Kind::write || c.kind == HostCall::Kind::read || c.kind == HostCall::Kind::init) &&
                arrow == std::string::npos)
                unreadable(number, "a host call without its result");
            t.calls.push_back(std::move(c));
            continue;
        }
        t.exchanges.push_back(line);
    }
    if (number == 0) unreadable(1, "the file is empty");
    return t;
}

// The device the trace describes, and nothing else: each transfer must be the next one
// recorded, or the replay has found its difference.
class StrictDevice : public Transport {
public:
    explicit StrictDevice(const Recorded& trace) : trace_(trace) {}

    // Accepts only a write whose length and bytes or checksum match the next transfer. at_ moves
    // only after a match, so on a difference it still points at the transfer that was expected. A
    // recorded failure is played back as one.
    bool write(const std::uint8_t* buffer, std::size_t length) override
    {
        const DeviceTransfer* t = next();
        if (t == nullptr) return differ_after("wrote", buffer, length);
        if (!t->write || !t->content.matches(buffer, length) || t->length != length) {
            differ(*t, "the plug-in wrote " + emu::summary(buffer, length, 48) + " where the trace " +
                           (t->write ? "has " + t->content.text() : "reads " + std::to_string(t->length) + " bytes"));
            return false;
        }
        ++at_;
        return t->ok;
    }

    bool read(std::uint8_t* buffer, std::size_t length) override
    {
        const DeviceTransfer* t = next();
        if (t == nullptr) return differ_after("read", nullptr, length);
        if (t->write || t->length != length) {
            differ(*t, "the plug-in reads " + std::to_string(length) + " bytes where the trace " +
                           (t->write ? "writes " + t->content.text() : "reads " + std::to_string(t->length)));
            return false;
        }
        ++at_;
        if (!t->ok) return false;
        const Content& c = t->content;
        if (c.hashed) {
            // Lines of the recorded length; the tail is the block trailer as recorded.
            std::memset(buffer, 0x80, length);
            // With length 100 and a recorded tail of 6 bytes, bytes 0 to 93 stay 0x80 and 94 to 99
            // take the tail. A read shorter than the tail would take only the tail's last bytes.
            const std::size_t tail = std::min(c.bytes.size(), length);
            std::memcpy(buffer + length - tail, c.bytes.data() + c.bytes.size() - tail, tail);
            // Stays set for the rest of the run: generated lines cannot be expected to lead to the
            // recorded image replies, so replay() no longer compares those.
            generated_ = true;
        } else {
            std::memcpy(buffer, c.bytes.data(), length);
        }
        return true;
    }

    std::string name() const override { return "trace"; }

    const std::optional<std::string>& difference() const { return difference_; }
    bool generated_image_data() const { return generated_; }
    std::size_t position() const { return at_; }
    // The exchange the device is in, for a host call that differs.
    std::string where() const
    {
        if (at_ == 0) return "before the first exchange";
        return "after " + exchange_name(trace_.transfers[at_ - 1].exchange);
    }
    std::string exchange_name(std::size_t number) const
    {
        if (number == 0) return "the start of the trace";
        std::string line = trace_.exchanges[number - 1];
        if (line.size() > 120) line = line.substr(0, 117) + "...";
        return "exchange " + std::to_string(number) + " (" + line + ")";
    }

private:
    // After a difference every further transfer gets nullptr, and differ_after then returns false
    // without touching the stored text, so the report names the first difference and not its
    // consequences.
    const DeviceTransfer* next()
    {
        if (difference_) return nullptr;
        return at_ < trace_.transfers.size() ? &trace_.transfers[at_] : nullptr;
    }
    void differ(const DeviceTransfer& t, const std::string& how)
    {
        difference_ = exchange_name(t.exchange) + " differs: " + how;
    }
    bool differ_after(const char* verb, const std::uint8_t* data, std::size_t length)
    {
        if (difference_) return false;
        difference_ = std::string("the plug-in ") + verb + " " +
                      (data ? emu::summary(data, length, 48) : std::to_string(length) + " bytes") +
                      " after the trace's last transfer (" +
                      (trace_.transfers.empty() ? std::string("there is none")
                                                : exchange_name(trace_.transfers.back().exchange)) +
                      ")";
        return false;
    }

    const Recorded& trace_;
    std::size_t at_ = 0;
    std::optional<std::string> difference_;
    bool generated_ = false;
};

std::string host_difference(const HostCall& c, std::size_t number, const std::string& how, const StrictDevice& d)
{
    return "host call " + std::to_string(number) + " (" + c.line + ") differs " + d.where() + ": " + how;
}

}  // namespace

ReplayResult replay(const std::string& text, const PluginApi& api)
{
    const Recorded trace = parse(text);
    StrictDevice device(trace);
    TransportBinding binding(device);
    bool open = false;
    std::optional<std::string> difference;
    for (std::size_t i = 0; i < trace.calls.size() && !difference; ++i) {
        const HostCall& c = trace.calls[i];
        int result = 0;
        Bytes buffer;
        switch (c.kind) {
        case HostCall::Kind::init:
            result = api.int_init(-1, TransportBinding::read_callback(), TransportBinding::write_callback());
            open = true;
            break;
        case HostCall::Kind::fini:
            api.int_fini();
            open = false;
            break;
        case HostCall::Kind::power_saving:
            api.int_power_saving_mode();
            break;
        case HostCall::Kind::write:
            buffer = c.bytes;
            result = api.int_write(buffer.data(), buffer.size());
            break;
        case HostCall::Kind::read:
            buffer.assign(c.length, 0);
            result = api.int_read(buffer.data(), buffer.size());
            break;
        }
        if (device.difference()) {
            difference = device.difference();
        } else if (result != c.result) {
            difference = host_difference(c, i + 1,
                                         "the plug-in returned " + std::to_string(result) + ", the trace has " +
                                             std::to_string(c.result),
                                         device);
        } else if (c.kind == HostCall::Kind::read && c.result != 0 && c.reply &&
                   !(c.reply->image && device.generated_image_data()) &&
                   !c.reply->matches(buffer.data(), buffer.size())) {
            // Reached only for a read with a nonzero result, the same in both runs, and a recorded
            // reply. Image replies are left out once any device data was generated, because their
            // recorded bytes or checksum came from the real image.
            difference = host_difference(c, i + 1,
                                         "the plug-in answered " + emu::summary(buffer.data(), buffer.size(), 48),
                                         device);
        }
    }
    // The trace may end without fini, or a difference may have stopped the loop in between.
    // Closing can cause transfers of its own, which is why the device is asked again for a
    // difference afterwards.
    if (open) api.int_fini();
    if (!difference && device.difference()) difference = device.difference();
    // Matching every transfer made is not enough: with 10 recorded and 8 made, position() is 8 and
    // the report names transfers[8], the ninth.
    if (!difference && device.position() < trace.transfers.size()) {
        const DeviceTransfer& t = trace.transfers[device.position()];
        difference = device.exchange_name(t.exchange) + " differs: the plug-in stopped before its transfer " +
                     (t.write ? "write " : "read ") + std::to_string(t.length);
    }
    if (difference) return {false, *difference};
    return {true, "clean replay: " + std::to_string(trace.exchanges.size()) + " exchanges, " +
                      std::to_string(trace.transfers.size()) + " device transfers, " +
                      std::to_string(trace.calls.size()) + " host calls" +
                      (device.generated_image_data() ? " (image data generated)" : "")};
}

}  // namespace quorvel::host
