/*
 * Brackets each fuzz input with a known start and a tested end. A target first resets the plug-in,
 * then drives it through host calls whose buffers sit between guard bytes, then brings the command
 * machine to idle and compares its identity reply with one recorded from a fresh session. The
 * order matters: the reference is recorded on the first reset, while no session is open, and the
 * final check needs an idle machine. The parts share the plug-in's global pointers, the transport
 * callbacks and the current emulator. Any broken rule ends the process through fail().
 */
#include "host_side.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/interpreter.h"
#include "emulator/c_adapter.h"
#include "emulator/emulator.h"
#include "platform/shims.h"
#include "quorvel/plugin.h"

#include "sanitizer.h"
#if QUORVEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

void reset_plugin_globals();  // tests/unit/support

namespace quorvel::fuzz {

namespace {

constexpr std::uint8_t kGuardPattern = 0xA5;
// Non-zero and unlike the guard pattern, so bytes that int_read left alone stand out in a trace.
constexpr std::uint8_t kReadFill = 0xCD;
constexpr std::size_t kLargestRequestBytes = 0x10000;  // memory transfers: a 16-bit length
// 256 MiB, tested before a buffer of that size is allocated.
constexpr std::size_t kLargestBlockBytes = std::size_t{256} << 20;
// Sixteen reads are allowed; a machine still busy after the sixteenth fails the input.
constexpr int kStagesToFinish = 16;

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t FS = 0x1C;

// Stands in for sleeping: a 3 s lamp warm-up passes on the emulated clock without real waiting.
void advance_device_clock(DWORD ms)
{
    if (auto* device = emu::current()) device->advance_ms(ms);
}

bool image_command(const Scanner& s) { return (s.Command[0] == ESC || s.Command[0] == FS) && s.Command[1] == 'G'; }

struct IdentityReply {
    bool ok = false;
    Bytes header;
    Bytes data;
};

// Stops at the first refused call, so header and data mean something only when ok is set.
IdentityReply ask_identity()
{
    IdentityReply r;
    if (!host_write({ESC, 'I'})) return r;
    if (!host_read(4, r.header)) return r;
    if (!host_read(10, r.data)) return r;
    r.ok = true;
    return r;
}

// Swaps the device under a plug-in that is already open, without int_init, so the state the input
// left behind is what gets tested.
void connect(emu::Emulator& device)
{
    emu::set_current(&device);
    PmddReadProc = quorvel_emulator_read;
    PmddWriteProc = quorvel_emulator_write;
}

// The open-session test comes before the reset, so a leaked session ends the run instead of being
// reset over.
void clear_plugin_state()
{
    if (TheScanner || TheInterpreter || TheUsbDriver) fail("the previous input left the plug-in open");
    reset_plugin_globals();
    PmddReadProc = nullptr;
    PmddWriteProc = nullptr;
    SetSleepFunction(advance_device_clock);
}

// The identity a fresh plug-in reports on a healthy device: what every input must leave
// the plug-in able to say.
const Bytes& reference_identity()
{
    // Runs once per process. The emulator is local to the lambda, so the session is closed and the
    // current pointer cleared before it goes out of scope.
    static const Bytes identity = [] {
        clear_plugin_state();
        emu::Emulator device;
        emu::set_current(&device);
        if (!int_init(0, quorvel_emulator_read, quorvel_emulator_write)) fail("a fresh plug-in does not start");
        const IdentityReply r = ask_identity();
        int_fini();
        emu::set_current(nullptr);
        if (!r.ok) fail("a fresh plug-in does not answer ESC I");
        return r.data;
    }();
    return identity;
}

}  // namespace

bool tracing()
{
    static const bool trace = std::getenv("QUORVEL_FUZZ_TRACE") != nullptr;
    return trace;
}

void trace_call(const char* what, const std::uint8_t* bytes, std::size_t count, long result)
{
    if (!tracing()) return;
    std::fprintf(stderr, "%s %zu -> %ld:", what, count, result);
    for (std::size_t i = 0; i < count && i < 16; ++i) std::fprintf(stderr, " %02X", bytes[i]);
    std::fprintf(stderr, count > 16 ? " ...\n" : "\n");
}

void fail(const char* format, ...)
{
    std::fprintf(stderr, "fuzz check failed: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

// With count 10 the block is 138 bytes: guard 0-63, data 64-73, guard 74-137. Poisoning comes last
// because the fills themselves would be reported otherwise. A count of 0 leaves the two guards
// adjacent.
HostBuffer::HostBuffer(std::size_t count, std::uint8_t fill)
    : count_(count), storage_(new std::uint8_t[count + 2 * kGuard])
{
    std::memset(storage_.get(), kGuardPattern, kGuard);
    std::memset(data(), fill, count_);
    std::memset(data() + count_, kGuardPattern, kGuard);
#if QUORVEL_ASAN
    ASAN_POISON_MEMORY_REGION(storage_.get(), kGuard);
    ASAN_POISON_MEMORY_REGION(data() + count_, kGuard);
    poisoned_ = true;
#endif
}

// The body runs before storage_ is released, so the memory goes back to the allocator unpoisoned.
HostBuffer::~HostBuffer()
{
#if QUORVEL_ASAN
    if (poisoned_) ASAN_UNPOISON_MEMORY_REGION(storage_.get(), count_ + 2 * kGuard);
#endif
}

void HostBuffer::check(const char* call)
{
#if QUORVEL_ASAN
    // The loop below reads the guards itself, so they must be readable first; from here on the
    // sanitizer no longer watches them.
    ASAN_UNPOISON_MEMORY_REGION(storage_.get(), count_ + 2 * kGuard);
    poisoned_ = false;
#endif
    for (std::size_t i = 0; i < kGuard; ++i) {
        // The scan starts at the outer end: a first changed byte at index 60 is reported as 4
        // bytes before the buffer.
        if (storage_[i] != kGuardPattern)
            fail("%s with Count %zu wrote %zu bytes before the host buffer", call, count_, kGuard - i);
        if (data()[count_ + i] != kGuardPattern)
            fail("%s with Count %zu wrote past the host buffer (byte %zu)", call, count_, count_ + i);
    }
}

// The plug-in gets a copy, so the caller's bytes stay as they were. An empty vector may have a
// null pointer, hence no memcpy for a count of 0.
int host_write(const std::uint8_t* bytes, std::size_t count)
{
    HostBuffer buffer(count, 0);
    if (count) std::memcpy(buffer.data(), bytes, count);
    const int result = int_write(buffer.data(), count);
    buffer.check("int_write");
    trace_call("write", buffer.data(), count, result);
    return result;
}

int host_write(const Bytes& bytes) { return host_write(bytes.data(), bytes.size()); }

int host_read(std::size_t count, Bytes& out, std::size_t keep)
{
    HostBuffer buffer(count, kReadFill);
    const int result = int_read(buffer.data(), count);
    buffer.check("int_read");
    trace_call("read ", buffer.data(), count, result);
    // The size follows from count and keep, not from how much the plug-in delivered.
    out.assign(buffer.data(), buffer.data() + std::min(count, keep));
    return result;
}

void reset_plugin_state()
{
    reference_identity();  // from a clean session, before the input's
    clear_plugin_state();
}

void provide_firmware_file()
{
    // One directory for every fuzz process, kept: a crashed input leaves nothing behind.
    // Each process writes its copy under its own name and renames it into place, so a
    // reader never sees half a file.
    static const std::string dir = [] {
        const std::filesystem::path path = std::filesystem::temp_directory_path() / "quorvel-fuzz-firmware";
        std::error_code error;
        // An error here is not tested at once; a missing directory shows when the file below
        // cannot be written.
        std::filesystem::create_directories(path, error);
        const std::filesystem::path part = path / ("dalmex.bin." + std::to_string(getpid()));
        {
            // The inner scope closes the stream before the rename. The content is the same in
            // every process, so it does not matter whose rename comes last.
            std::ofstream file(part, std::ios::binary);
            // 256 header bytes, then an image whose last byte is the checksum slot.
            for (int i = 0; i < 256 + 600; ++i) file.put(static_cast<char>(i * 7 + 3));
            if (!file) fail("cannot write the firmware file %s", part.c_str());
        }
        std::filesystem::rename(part, path / "dalmex.bin", error);
        if (error) fail("cannot place the firmware file in %s", path.c_str());
        return path.string();
    }();
    setenv("VELTA_FW_DIR", dir.c_str(), 1);
}

void finish_host_sequence()
{
    Scanner* s = TheScanner;
    if (!s) return;
    // Progress is judged by CommandType alone; the result of each read is ignored.
    for (int i = 0; s->CommandType != 0; ++i) {
        if (i == kStagesToFinish)
            fail("the transaction machine stays in stage %u of command %02X %02X", s->CommandType,
                 s->Command[0], s->Command[1]);
        // 65536 covers any 16-bit length; only image blocks can ask for more, and then the count
        // grows to the block.
        std::size_t count = kLargestRequestBytes;
        if (image_command(*s) && (s->CommandType == 1 || s->CommandType == 2)) {
            const std::size_t block = s->Scan_Transfer_Length(s->Command[0], s->CommandType);
            if (block > kLargestBlockBytes) fail("an image transfer of %zu bytes", block);
            if (block > count) count = block;
        }
        Bytes ignored;
        host_read(count, ignored);
    }
}

namespace {

// The healthy device of the checks is kept from input to input (building one costs more than
// most inputs); one that saw a protocol error is replaced.
emu::Emulator& healthy_device()
{
    static std::unique_ptr<emu::Emulator> device;
    // Unread reply bytes or a running scan would leak into the next input's check, so such a
    // device is replaced too.
    if (!device || !device->log().errors().empty() || device->pending_reply_bytes() || device->scanning())
        device = std::make_unique<emu::Emulator>();
    device->log().clear();
    return *device;
}

}  // namespace

void check_usable_and_close()
{
    // Must already be cached by reset_plugin_state(): recording it now would fail on a plug-in
    // that is still open.
    const Bytes& expected = reference_identity();
    emu::Emulator& healthy = healthy_device();
    if (TheScanner) {
        connect(healthy);
    } else {
        emu::set_current(&healthy);
        if (!int_init(0, quorvel_emulator_read, quorvel_emulator_write))
            fail("int_init on a healthy device fails after the input");
    }
    const IdentityReply r = ask_identity();
    if (!r.ok) fail("ESC I is refused after the input");
    // The last two bytes are the data length, low byte first: 0A 00 announces the 10 bytes
    // ask_identity() reads.
    if (r.header[0] != 0x02 || !(r.header[1] & 0x02) || r.header[2] != 10 || r.header[3] != 0)
        fail("ESC I header %02X %02X %02X %02X after the input", r.header[0], r.header[1], r.header[2],
             r.header[3]);
    if (r.data != expected) fail("ESC I identity differs after the input");
    if (TheScanner->CommandType != 0) fail("ESC I leaves stage %u", TheScanner->CommandType);
    int_fini();
    emu::set_current(nullptr);
}

}  // namespace quorvel::fuzz
