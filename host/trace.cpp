/*
 * Records the host's calls into the plug-in and the device transfers beneath them as a text trace
 * that replay() can run. Trace::record wraps the plug-in's functions, and trace_device_transfer
 * feeds in the transfers; both reach the one active Recorder, which groups transfers into
 * exchanges by framing the byte stream. Lines are queued in the order their calls or exchanges
 * began and written when complete. Separately, with or without a trace, a watch follows the same
 * transfers to describe the latest device failure.
 */
#include "host/trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "emulator/commands.h"
#include "emulator/traffic_text.h"
#include "host/device_framing.h"
#include "host/error.h"

namespace quorvel::host {

namespace f = trace_format;

namespace {

// The wrapped functions take no context argument, so they find the recorder here. Null while no
// trace is being taken.
std::atomic<Trace::Recorder*> active{nullptr};
std::atomic<bool> image_read{false};

std::string hex_of(const std::uint8_t* data, std::size_t length)
{
    return emu::hex(emu::ByteView(data, length), length);
}

std::string hashed(const std::uint8_t* data, std::size_t length)
{
    char text[48];
    std::snprintf(text, sizeof text, "[%zu] crc32 %08X", length, emu::crc32(data, length));
    return text;
}

// An image read as the trace keeps it by default: its length and checksum, and the tail
// where a device block's trailer would be.
std::string image_summary(const std::uint8_t* data, std::size_t length)
{
    // Device reads carry the tail because replay has to reproduce the trailer; the host's own
    // image reads are stored without it. A read shorter than the tail is kept whole.
    const std::size_t tail = std::min(length, f::image_tail);
    return f::image + hashed(data, length) + " end " + hex_of(data + length - tail, tail);
}

// A line of the trace, written once it and every line before it are finished.
struct TraceItem {
    std::string text;
    bool done = false;
};
// The exchange the device is in, as far as the byte stream tells.
struct TracedExchange {
    emu::Exchange e;
    std::size_t item = 0;
    bool image = false;  // its reply holds image data, summarised below
    std::uint64_t image_bytes = 0;
    std::uint32_t image_crc = 0;
    std::string transfers;
};

}  // namespace

struct Trace::Recorder {
    using Item = TraceItem;
    using Exchange = TracedExchange;

    Recorder(const TraceOptions& chosen, std::FILE* opened) : options(chosen), file(opened) {}

    TraceOptions options;
    std::FILE* file;
    PluginApi real;
    std::mutex mutex;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::deque<Item> items;
    std::size_t first_item = 0;  // the number of items[0]
    std::optional<Exchange> current;
    DeviceFraming framing;

    // Returns a running number, not an index, so it stays valid when flush() drops items from the
    // front. With first_item 5, number 7 is items[2]. An item may be looked up only until it has
    // been flushed.
    std::size_t add_item(std::string text = {}, bool done = false)
    {
        items.push_back({std::move(text), done});
        return first_item + items.size() - 1;
    }
    Item& item(std::size_t number) { return items[number - first_item]; }

    // Items go out in the order they began, each once it is finished.
    void flush()
    {
        while (!items.empty() && items.front().done) {
            std::fputs(items.front().text.c_str(), file);
            items.pop_front();
            ++first_item;
        }
        std::fflush(file);
    }

    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // An exchange has no end mark of its own; it ends when the next one begins or the trace
    // closes. Its line goes ahead of its transfers, which the parser in replay relies on to number
    // them. x refers into current, so current is reset only after the last use.
    void finish_exchange()
    {
        if (!current) return;
        Exchange& x = *current;
        std::string line;
        if (x.image) {
            line = emu::traffic_line(x.e, x.e.out.data(), {});
            char text[64];
            std::snprintf(text, sizeof text, "  -> image [%llu] crc32 %08X",
                          static_cast<unsigned long long>(x.image_bytes), x.image_crc);
            line += text;
        } else {
            line = emu::traffic_line(x.e, x.e.out.data(), x.e.in);
        }
        Item& slot = item(x.item);
        slot.text = line + "\n" + x.transfers;
        slot.done = true;
        current.reset();
        flush();
    }

    void begin_exchange(std::uint8_t prefix)
    {
        finish_exchange();
        current.emplace();
        current->e.prefix = prefix;
        current->item = add_item();
    }

    void frame_write(const std::uint8_t* data, std::size_t length)
    {
        framing.write(data, length, [&](DeviceFraming::Piece piece, const std::uint8_t* bytes, std::size_t n) {
            // A command piece opens a new exchange; a payload piece is added to the open one, so
            // current has to exist by then. x is taken after begin_exchange, which replaces
            // current.
            if (piece == DeviceFraming::Piece::command) begin_exchange(framing.prefix());
            Exchange& x = *current;
            x.e.code = framing.code();
            x.e.framing = framing.framing();
            if (piece == DeviceFraming::Piece::payload) {
                x.e.out.insert(x.e.out.end(), bytes, bytes + n);
                x.e.out_length = x.e.out.size();
            }
        });
    }

    void frame_read(const std::uint8_t* data, std::size_t length, bool image)
    {
        if (!current) {
            begin_exchange(0);
            current->e.note = "read before any command";
        }
        Exchange& x = *current;
        framing.read(data, length);
        // The first byte of the first nonempty read is the acknowledgement, for commands whose
        // framing has one; in_length is still 0 only then.
        if (x.e.ack < 0 && framing.framing() && framing.framing()->ack && x.e.in_length == 0 && length > 0)
            x.e.ack = data[0];
        if (image) {
            x.image = true;
            x.image_bytes += length;
            // Carries the checksum on from the previous read, so it covers the exchange's
            // summarised image bytes as one run.
            x.image_crc = emu::crc32(data, length, x.image_crc);
        } else {
            x.e.in.insert(x.e.in.end(), data, data + length);
        }
        x.e.in_length += length;
    }

    void device(bool write, const std::uint8_t* data, std::size_t length, bool ok)
    {
        std::lock_guard lock(mutex);
        // Only a read inside an ImageDataRead scope that answers a scan start counts as image
        // data; other replies in that scope are kept in full.
        const bool image = !write && image_read && current && current->e.framing &&
                           current->e.framing->flow == emu::Flow::scan_start;
        if (write) frame_write(data, length);
        else if (ok) frame_read(data, length, image && !options.image_data);
        if (!ok && current) {
            if (!current->e.note.empty()) current->e.note += "; ";
            current->e.note += write ? "write failed" : "read failed";
        }
        // A failed read before any command gets here too; without an exchange its line would have
        // nowhere to go.
        if (!current) begin_exchange(0);  // an empty write
        char head[64];
        // The replay parser takes the direction, length and result from this line and ignores the
        // seconds.
        std::snprintf(head, sizeof head, "%s%s %zu %s %.6f", f::transfer, write ? "write" : "read", length,
                      ok ? "ok" : "failed", seconds());
        std::string line = head;
        if (write) {
            line += ": " + (length > f::write_in_full ? hashed(data, length) : hex_of(data, length));
        } else if (ok) {
            line += ": " + (image && !options.image_data ? image_summary(data, length)
                                                          : (image ? f::image : "") + hex_of(data, length));
        }
        current->transfers += line + "\n";
    }

    // The lock is released before the real call runs: device() takes the same mutex for transfers
    // reported during the call, and one thread cannot lock a std::mutex twice.
    std::size_t host_begin(std::string text)
    {
        std::lock_guard lock(mutex);
        return add_item(f::host + std::move(text));
    }

    void host_end(std::size_t number, const std::string& text)
    {
        std::lock_guard lock(mutex);
        Item& slot = item(number);
        slot.text += text + "\n";
        slot.done = true;
        flush();
    }

    void close()
    {
        std::lock_guard lock(mutex);
        finish_exchange();
        // finish_exchange() has completed the open exchange, so what is still unfinished here are
        // host calls that have not returned. The replay parser skips host lines with this ending.
        for (Item& i : items) {
            if (!i.done) i.text += " (unfinished)\n";
            i.done = true;
        }
        flush();
        std::fclose(file);
    }
};

namespace {

// Needs an active trace, so the wrapped functions may be called only while the Trace lives.
Trace::Recorder& recorder() { return *active.load(); }

bool traced_init(int fd, io_callback* read, io_callback* write)
{
    const std::size_t call = recorder().host_begin("init");
    const bool ok = recorder().real.int_init(fd, read, write);
    recorder().host_end(call, ok ? " -> 1" : " -> 0");
    return ok;
}

void traced_fini()
{
    const std::size_t call = recorder().host_begin("fini");
    recorder().real.int_fini();
    recorder().host_end(call, "");
}

int traced_write(void* buffer, size_t length)
{
    const std::size_t call =
        recorder().host_begin("write " + hex_of(static_cast<const std::uint8_t*>(buffer), length));
    const int result = recorder().real.int_write(buffer, length);
    recorder().host_end(call, " -> " + std::to_string(result));
    return result;
}

int traced_read(void* buffer, size_t length)
{
    const bool image = image_read;
    const std::size_t call = recorder().host_begin("read " + std::to_string(length));
    const int result = recorder().real.int_read(buffer, length);
    std::string text = " -> " + std::to_string(result);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (result != 0) {
        text += ": ";
        if (image) text += f::image + (recorder().options.image_data ? hex_of(bytes, length) : hashed(bytes, length));
        else text += hex_of(bytes, length);
    }
    recorder().host_end(call, text);
    return result;
}

void traced_power_saving()
{
    const std::size_t call = recorder().host_begin("power saving");
    recorder().real.int_power_saving_mode();
    recorder().host_end(call, "");
}

}  // namespace

std::optional<TraceOptions> trace_options(const std::string& configured_file)
{
    TraceOptions options;
    const char* variable = std::getenv("QUORVEL_TRACE");
    // The configured file wins over QUORVEL_TRACE, and an empty value of either counts as not set.
    options.file = !configured_file.empty() ? configured_file : variable != nullptr ? variable : "";
    if (options.file.empty()) return std::nullopt;
    const char* images = std::getenv("QUORVEL_TRACE_IMAGES");
    options.image_data = images != nullptr && std::string(images) == "1";
    return options;
}

Trace::Trace(const TraceOptions& options, const std::string& device)
{
    std::FILE* file = std::fopen(options.file.c_str(), "w");
    if (file == nullptr) {
        throw HostError("cannot write the trace file " + options.file, "give a file in a folder you can write to");
    }
    recorder_ = std::make_unique<Recorder>(options, file);
    Recorder* expected = nullptr;
    // Only one recorder can hold the slot. The file is closed by hand, since a constructor that
    // throws gets no destructor call and Recorder closes it only in close().
    if (!active.compare_exchange_strong(expected, recorder_.get())) {
        std::fclose(file);
        throw HostError("a trace is already being taken in this process", "take one trace at a time");
    }
    std::fprintf(file, "%s: device %s; image data %s\n", f::header, device.c_str(),
                 options.image_data ? "kept" : "as length and crc32");
    std::fflush(file);
}

Trace::~Trace()
{
    recorder_->close();
    active.store(nullptr);
}

PluginApi Trace::record(const PluginApi& api)
{
    recorder_->real = api;
    PluginApi traced = api;
    traced.int_init = traced_init;
    traced.int_fini = traced_fini;
    traced.int_write = traced_write;
    traced.int_read = traced_read;
    traced.int_power_saving_mode = traced_power_saving;
    return traced;
}

// A plain flag and not a count: the end of an inner scope would also end an outer one, so scopes
// must not nest.
ImageDataRead::ImageDataRead() { image_read = true; }
ImageDataRead::~ImageDataRead() { image_read = false; }

namespace {

// Watched whether a trace is taken or not: the framing costs a few comparisons a transfer.
struct FailureWatch {
    DeviceFraming framing;
    std::string failure;

    // "the device answered NAK to 1E 57 SET_SCAN_PARAM_CMD"
    void failed(const std::string& how, const char* to)
    {
        const char* name = framing.framing() ? framing.framing()->name : "an unknown command";
        char command[8];
        std::snprintf(command, sizeof command, "%02X %02X", framing.prefix(), framing.code());
        // The command is named only while the framing has one open; otherwise the text is just
        // how.
        failure = framing.open() ? how + " " + to + " " + command + " " + name : how;
    }
};
FailureWatch watch;

}  // namespace

void trace_device_transfer(bool write, const std::uint8_t* data, std::size_t length, bool ok)
{
    if (Trace::Recorder* r = active.load()) r->device(write, data, length, ok);
    if (write && ok) {
        watch.framing.write(data, length, [](DeviceFraming::Piece, const std::uint8_t*, std::size_t) {});
    } else if (ok) {
        // Only the read that turns the exchange into a refused one sets the text, so further reads
        // of that refused exchange do not replace it. An answer of 0x18 gives "the device answered
        // 18 to ...".
        const bool was_refused = watch.framing.refused();
        watch.framing.read(data, length);
        if (watch.framing.refused() && !was_refused) {
            char answer[8];
            std::snprintf(answer, sizeof answer, "%02X", watch.framing.answer());
            watch.failed(watch.framing.answer() == emu::kNak ? "the device answered NAK"
                                                              : std::string("the device answered ") + answer,
                         "to");
        }
    } else {
        watch.failed(std::string("a device ") + (write ? "write" : "read") + " of " + std::to_string(length) +
                         (length == 1 ? " byte failed" : " bytes failed"),
                     "in");
    }
}

// Holds the latest failure. A later success does not clear it, so forget_device_failure() has to
// come before an operation that is to be judged by it.
std::string device_failure() { return watch.failure; }

void forget_device_failure() { watch.failure.clear(); }

}  // namespace quorvel::host
