/*
 * Stands between the plug-in's device callbacks and the emulator, keeps a copy of the bytes that
 * pass, and later cuts that copy into exchanges along the device log's own parse. Both callbacks
 * forward to the emulator first, then hand successful transfers to the live recorder through a
 * shared pointer. Rendering walks the log with cursors into the writes, reads and host steps that
 * only move forward, so it relies on each being kept in the order it happened.
 */
#include "decoded_traffic.h"

#include "api/interpreter.h"
#include "emulator/c_adapter.h"
#include "emulator/traffic_text.h"
#include "host/trace.h"

namespace quorvel::test {

namespace {

// The callbacks take no context argument, so they find the recorder here; one recorder at a time,
// null when none lives.
TrafficRecorder* recording = nullptr;

ssize_t recording_write(void* buffer, size_t length)
{
    const ssize_t done = quorvel_emulator_write(buffer, length);
    host::trace_device_transfer(true, static_cast<const std::uint8_t*>(buffer), length, done > 0);
    if (recording && done > 0) recording->wrote(static_cast<const std::uint8_t*>(buffer), length);
    return done;
}

ssize_t recording_read(void* buffer, size_t length)
{
    // Taken before the read, which may itself add to the log, so the number is comparable with an
    // exchange's first_transfer.
    const std::uint64_t transfer = emu::current() ? emu::current()->log().transfers().size() : 0;
    const ssize_t done = quorvel_emulator_read(buffer, length);
    host::trace_device_transfer(false, static_cast<const std::uint8_t*>(buffer), length, done > 0);
    if (recording && done > 0) recording->read(transfer, static_cast<const std::uint8_t*>(buffer), length);
    return done;
}

bool is_stray(const emu::Exchange& e) { return !e.framing && e.prefix != emu::kEsc && e.prefix != emu::kCmd; }

}  // namespace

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

    // Its bytes in the write stream: the command, then the payload the device parsed.
    const std::size_t command = is_stray(e) ? 1 : 2;
    // The length test comes first and keeps the indexing in bounds. A mismatch leaves write_at
    // where it was, so text() also reports unparsed bytes at the end.
    if (write_at + command + e.out_length > written_.size() || written_[write_at] != e.prefix ||
        (command == 2 && written_[write_at + 1] != e.code))
        return emu::hex(emu::Bytes{e.prefix, e.code}) + " " +
               emu::command_name(e) + "\ntraffic error: the write stream is out of step with the device's parse";
    const std::uint8_t* payload = written_.data() + write_at + command;
    write_at += command + e.out_length;

    // Its reply: what the plug-in read before the next command went out.
    const std::uint64_t next = index + 1 < exchanges.size() ? exchanges[index + 1].first_transfer : UINT64_MAX;
    emu::Bytes reply;
    // With exchanges starting at transfers 10 and 14, reads 11 to 13 form the first one's reply;
    // the last exchange takes all that remain.
    for (; read_at < reads_.size() && reads_[read_at].transfer < next; ++read_at)
        if (reads_[read_at].transfer > e.first_transfer)
            reply.insert(reply.end(), reads_[read_at].bytes.begin(), reads_[read_at].bytes.end());
    return emu::traffic_line(e, payload, std::move(reply));
}

std::string TrafficRecorder::text() const
{
    std::string out;
    std::size_t write_at = 0, read_at = 0, step = 0;
    const auto& exchanges = device_.log().exchanges();
    // Runs one pass beyond the last exchange: a step stamped 5 when five exchanges are logged has
    // none after it and is printed there.
    for (std::size_t i = first_exchange_; i <= exchanges.size(); ++i) {
        for (; step < host_steps_.size() && host_steps_[step].before_exchange <= i; ++step)
            out += "host: " + host_steps_[step].text + "\n";
        if (i < exchanges.size()) out += exchange_line(i, write_at, read_at) + "\n";
    }
    if (write_at != written_.size()) out += "traffic error: bytes written that the device did not parse\n";
    return out;
}

}  // namespace quorvel::test
