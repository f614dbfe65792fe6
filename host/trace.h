// A trace a user can send with a bug report: every call of the host into the plug-in and
// every device transfer (direction, bytes, result, time), grouped under the device
// exchanges they belong to, each exchange a line as the golden traffic files show it.
// The document's image data is kept as its length and a checksum unless asked for.
//
//   host: write 1B 47 -> 1
//   1E 57 SET_SCAN_PARAM_CMD ACK  R 300x300 ...  -> 06
//     write 2 ok 0.012301: 1E 57
//     read 1 ok 0.012340: 06
//   host: read 1800 -> 1: image [1800] crc32 0E8E1CDB
//
// A line that starts with two spaces is a transfer of the exchange above it; "write" and
// "read" are seen from the plug-in, the time is in seconds from the trace's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/loader.h"

namespace quorvel::host {

struct TraceOptions {
    std::string file;
    bool image_data = false;  // the scanned lines themselves, not their length and checksum
};

// The file the configuration names, else $QUORVEL_TRACE; QUORVEL_TRACE_IMAGES=1 keeps the
// image data. Nothing when neither names a file.
std::optional<TraceOptions> trace_options(const std::string& configured_file = {});

class Trace {
public:
    // Records from now on, into a new file (throws HostError when it cannot be written);
    // one trace at a time in a process.
    Trace(const TraceOptions& options, const std::string& device);
    // Writes what is still pending (an exchange the device never finished) and closes.
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // The plug-in's entry points, each call recorded before it goes to `api`. The result
    // is valid while this trace lives.
    PluginApi record(const PluginApi& api);

    struct Recorder;

private:
    std::unique_ptr<Recorder> recorder_;
};

// While one lives, the host is reading image data from the plug-in: that call, and the
// device stream it makes the plug-in read, are the document's lines.
class ImageDataRead {
public:
    ImageDataRead();
    ~ImageDataRead();
    ImageDataRead(const ImageDataRead&) = delete;
    ImageDataRead& operator=(const ImageDataRead&) = delete;
};

// Every device transfer of the transport binding: recorded while a trace is taken, and
// watched for the exchange that fails.
void trace_device_transfer(bool write, const std::uint8_t* data, std::size_t length, bool ok);

// The last device exchange that failed since forget_device_failure(), for the message the
// user sees: "the device answered NAK to 1E 41 GRAPHIC_PROCESS_CMD". Empty for none.
std::string device_failure();
void forget_device_failure();

// Host-call lines and transfer lines, as trace files hold them and the replay reads them.
namespace trace_format {
inline constexpr const char* header = "# quorvel trace 1";
inline constexpr const char* host = "host: ";
inline constexpr const char* transfer = "  ";
inline constexpr const char* image = "image ";
// Device writes longer than this are kept as their length and checksum (a firmware image).
inline constexpr std::size_t write_in_full = 4096;
// The last bytes of each image read stay in full: a device block ends with its trailer.
inline constexpr std::size_t image_tail = 8;
}  // namespace trace_format

}  // namespace quorvel::host
