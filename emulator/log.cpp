/*
 * Records the transfers and command exchanges of the emulated device, together with errors and
 * warnings, and renders them as text. Lists are trimmed just before an entry is added, and the two
 * dropped counters keep transfer and exchange numbers running on after old entries are gone. A
 * transfer must be added before the exchange it opens, because begin takes the latest transfer as
 * the first one of the new exchange. print and names walk the stored exchanges, with command_name
 * supplying the title and, in print, decode_fields the parameters.
 */
#include "emulator/log.h"

#include <cstdio>
#include <sstream>

namespace quorvel::emu {

std::string hex(ByteView bytes, std::size_t limit)
{
    std::string text;
    char cell[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
        if (i) text += ' ';
        text += cell;
    }
    // The dots mark bytes left out: three bytes 00 01 02 with a limit of 2 give "00 01 ...".
    if (bytes.size() > limit) text += " ...";
    return text;
}

template <typename T>
std::size_t ExchangeLog::trim(std::vector<T>& entries)
{
    // Waiting for twice the limit makes the costly erase at the front rare: with a limit of 100
    // nothing happens until 200 entries are stored, then the oldest 100 go at once. A limit of 0
    // keeps everything.
    if (limit_ == 0 || entries.size() < 2 * limit_) return 0;
    const std::size_t drop = entries.size() - limit_;
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
    return drop;
}

Transfer& ExchangeLog::add_transfer(bool write, const std::uint8_t* data, std::size_t length, bool ok,
                                    std::uint64_t time_us)
{
    // Trimming comes first so that the number given to the new entry counts the dropped ones
    // exactly once. The returned reference points into the vector and may dangle after the next
    // add_transfer.
    dropped_transfers_ += trim(transfers_);
    Transfer t{dropped_transfers_ + transfers_.size(), write, length, ok, time_us, {}};
    // At most kKeep bytes are copied, while the entry's length stays the full one. Null data
    // leaves the head empty.
    if (data) t.head.assign(data, data + std::min(length, kKeep));
    transfers_.push_back(std::move(t));
    return transfers_.back();
}

Exchange& ExchangeLog::begin(std::uint8_t prefix, std::uint8_t code, const CommandFraming* framing, std::uint64_t time_us)
{
    Exchange e;
    e.prefix = prefix;
    e.code = code;
    e.framing = framing;
    e.time_us = time_us;
    const std::uint64_t transfers = dropped_transfers_ + transfers_.size();
    // The number of the latest transfer, counting dropped ones: with transfers 0 to 7 recorded the
    // count is 8 and the exchange starts at 7. It is a running number, not a position in the
    // vector.
    e.first_transfer = transfers == 0 ? 0 : transfers - 1;
    dropped_exchanges_ += trim(exchanges_);
    exchanges_.push_back(std::move(e));
    return exchanges_.back();
}

void ExchangeLog::error(std::string message)
{
    // The tag is the running number of the latest exchange, dropped ones included. Before the
    // first exchange the message stays untagged.
    if (!exchanges_.empty())
        message = "[exchange " + std::to_string(dropped_exchanges_ + exchanges_.size() - 1) + "] " + message;
    // The returned count is ignored because errors carry no numbers of their own.
    trim(errors_);
    errors_.push_back(std::move(message));
}

void ExchangeLog::warning(std::string message)
{
    if (!exchanges_.empty())
        message = "[exchange " + std::to_string(dropped_exchanges_ + exchanges_.size() - 1) + "] " + message;
    trim(warnings_);
    warnings_.push_back(std::move(message));
}

void ExchangeLog::clear()
{
    // The counters go back together with the lists, so numbering restarts at 0.
    dropped_transfers_ = dropped_exchanges_ = 0;
    transfers_.clear();
    exchanges_.clear();
    errors_.clear();
    warnings_.clear();
}

std::vector<const Exchange*> ExchangeLog::find(std::uint8_t prefix, std::uint8_t code) const
{
    std::vector<const Exchange*> found;
    // Exchanges without framing are passed over even when prefix and code match. The pointers lead
    // into exchanges_, so they hold only until the next begin or clear.
    for (const auto& e : exchanges_)
        if (e.framing && e.prefix == prefix && e.code == code) found.push_back(&e);
    return found;
}

std::string command_name(const Exchange& e)
{
    // Framing wins, then the table of reserved names; the prefix alone decides only what is left.
    if (e.framing) return e.framing->name;
    if (const char* n = reserved_command_name(e.prefix, e.code)) return std::string(n) + " (not implemented)";
    return e.prefix == kEsc || e.prefix == kCmd ? "unknown command" : "stray byte";
}

namespace {

std::string fmt(const char* format, auto... args)
{
    // Longer text is cut to 255 characters, which can happen to the hex dumps. The arguments go
    // through C varargs, so strings must be passed as c_str() and types must match the format.
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

}  // namespace

std::string decode_fields(const Exchange& e)
{
    const Bytes& p = e.out;
    const Bytes& r = e.in;
    // A payload that fails its length test yields an empty string, and print then falls back to
    // the raw bytes.
    auto have = [&](std::size_t n) { return p.size() >= n; };
    if (!e.framing) return {};
    // Codes are numbered separately under each prefix: 0x21 is an address with a value here, but a
    // line time in the switch further down.
    if (e.prefix == kEsc) {
        switch (e.code) {
        case 0x03:
            return r.size() >= 2 ? fmt("status %02X %02X", r[0], r[1]) : "";
        case 0x06:
            return have(4) ? fmt("image length %u", le32(p.data())) : "";
        case 0x20: case 0x21: case 0x22: {
            if (!have(4)) return {};
            std::uint32_t v = e.code == 0x20 ? p[3] : e.code == 0x21 ? le16(&p[3]) : (have(7) ? le32(&p[3]) : 0);
            return fmt("address 0x%06X value 0x%X", le24(p.data()), v);
        }
        case 0x23: case 0x24: case 0x25:
            return have(3) ? fmt("address 0x%06X -> %s", le24(p.data()), hex(r).c_str()) : "";
        default:
            return {};
        }
    }
    switch (e.code) {
    case 0x01:
        if (!have(12)) return {};
        return fmt("constant %u stable %u acc %u dec %u config 0x%02X", le32(&p[0]), le16(&p[4]), le16(&p[6]),
                   le16(&p[8]), p[10]);
    case 0x11:
        // The low three bits are the mode and the higher ones are flags: 0x1D prints as "clock
        // mode 5 single red".
        return have(1) ? fmt("clock mode %u%s%s%s%s", p[0] & 7, p[0] & 0x08 ? " single" : "", p[0] & 0x10 ? " red" : "",
                             p[0] & 0x20 ? " green" : "", p[0] & 0x40 ? " blue" : "")
                       : "";
    case 0x21:
        return have(26) ? fmt("line time %u us config 0x%02X", le24(&p[0]), p[12]) : "";
    case 0x22:
        return have(3) ? fmt("shutter %u", le24(&p[0])) : "";
    case 0x25:
        return have(1) ? fmt("motor %s", p[0] == 1 ? "feeder" : "carriage") : "";
    case 0x31:
        return have(12) ? fmt("offsets %u %u %u config %02X %02X gains %u %u %u", le16(&p[0]), le16(&p[2]),
                              le16(&p[4]), p[6], p[7], p[8], p[9], p[10])
                        : "";
    case 0x92: case 0x93:
        return r.size() >= 12 ? fmt("offsets %u %u %u gains %u %u %u", le16(&r[0]), le16(&r[2]), le16(&r[4]), r[8],
                                    r[9], r[10])
                              : "";
    case 0x41:
        if (!have(22)) return {};
        return fmt("pixels %u..%u lines %u format 0x%02X ratio %u:%u shading 0x%02X gamma 0x%02X color %u "
                   "tbshc 0x%02X threshold %u read mode 0x%02X lc %u",
                   le16(&p[0]), le16(&p[2]), le32(&p[4]), p[8], p[9], p[10], p[11], p[12], p[13], p[15], p[16],
                   p[17], le16(&p[18]));
    case 0x42:
        if (!have(18)) return {};
        return fmt("white %u %u %u black %u %u %u %u %u %u", le16(&p[0]), le16(&p[2]), le16(&p[4]), le16(&p[6]),
                   le16(&p[8]), le16(&p[10]), le16(&p[12]), le16(&p[14]), le16(&p[16]));
    case 0x43:
        return have(12) ? fmt("scan %04X %04X %04X base %04X %04X %04X", le16(&p[0]), le16(&p[2]), le16(&p[4]),
                              le16(&p[6]), le16(&p[8]), le16(&p[10]))
                        : "";
    case 0x53: case 0x57: {
        // Both commands carry the same layout, but 0x53 has it in the reply and 0x57 in the data
        // sent.
        const Bytes& b = e.code == 0x53 ? r : p;
        if (b.size() < 42) return {};
        return fmt("R %ux%u S %u,%u A %ux%u C 0x%02X D %u option %u G %u lines %u Z %u threshold %u shading 0x%02X",
                   le32(&b[0]), le32(&b[4]), le32(&b[8]), le32(&b[12]), le32(&b[16]), le32(&b[20]), b[24], b[25],
                   b[26], b[27], b[28], b[29], b[33], b[38]);
    }
    case 0x83: case 0x84:
        return have(8) ? fmt("type %u address 0x%X length %u", p[0], le32(&p[1]), le24(&p[5])) : "";
    case 0x87:
        return have(1) ? fmt("option %u -> %s", p[0], hex(r).c_str()) : "";
    case 0x8E:
        return have(6) ? fmt("location %02X %02X value %s", p[0], p[1], hex(ByteView(p).subspan(2)).c_str()) : "";
    case 0x8F:
        return have(2) ? fmt("location %02X %02X -> %s", p[0], p[1], hex(r).c_str()) : "";
    case 0xA1:
        return r.size() >= 1 ? fmt("lamp status 0x%02X", r[0]) : "";
    case 0xA2:
        return have(1) ? fmt("lamp %s", p[0] == 0 ? "off" : p[0] == 1 ? "flatbed" : p[0] == 4 ? "film unit" : "?") : "";
    case 0xA8:
        return r.size() >= 10 ? fmt("gains %u %u %u line time %u mode %u led %u levels %u %u %u", r[0], r[1], r[2],
                                    le16(&r[3]), r[5], r[6], r[7], r[8], r[9])
                              : "";
    case 0xB2:
        return have(1) ? fmt("colour %u", p[0]) : "";
    case 0xF4:
        return have(2) ? fmt("steps %u", le16(&p[0])) : "";
    default:
        return {};
    }
}

std::string ExchangeLog::print(std::size_t from, std::size_t max_exchanges) const
{
    std::ostringstream out;
    std::size_t shown = 0;
    for (std::size_t i = from; i < exchanges_.size(); ++i) {
        // The counter is compared before it is raised, so exactly max_exchanges are printed: with
        // 10 stored, from 0 and a maximum of 3, it stops at i = 3 and reports 7 more.
        if (shown++ == max_exchanges) {
            out << "  ... " << exchanges_.size() - i << " more exchanges\n";
            break;
        }
        const Exchange& e = exchanges_[i];
        out << fmt("%5zu %02X %02X %-22s", i, e.prefix, e.code, command_name(e).c_str());
        // A negative ack prints nothing, which keeps it apart from an answer byte of 00.
        if (e.ack >= 0) out << (e.ack == kAck ? " ACK" : fmt(" answered %02X", e.ack));
        std::string fields = decode_fields(e);
        if (!fields.empty()) out << "  " << fields;
        else if (e.out_length) out << "  out[" << e.out_length << "] " << hex(e.out, 16);
        // Reply bytes are dumped only when no fields were decoded. The bracketed figure is the
        // recorded length, while the dump ends after 16 bytes.
        if (e.in_length && fields.empty()) out << "  in[" << e.in_length << "] " << hex(e.in, 16);
        if (!e.note.empty()) out << "  (" << e.note << ")";
        out << "\n";
    }
    // The stored errors and warnings are printed in full, including those of exchanges before from
    // or past the maximum.
    for (const auto& e : errors_) out << "protocol error: " << e << "\n";
    for (const auto& w : warnings_) out << "warning: " << w << "\n";
    return out.str();
}

std::string ExchangeLog::names(std::size_t from) const
{
    std::ostringstream out;
    // from is a position in the stored list, where 0 is the oldest exchange still kept; a value
    // past the end gives an empty string.
    for (std::size_t i = from; i < exchanges_.size(); ++i) {
        const Exchange& e = exchanges_[i];
        out << fmt("%02X %02X %s", e.prefix, e.code, command_name(e).c_str()) << "\n";
    }
    return out.str();
}

}  // namespace quorvel::emu
