// What every fuzz target does around its input: a fresh plug-in, host calls through
// guarded buffers of exactly the Count they pass, and after the input the host finishes the
// sequence it left open and checks that the plug-in still answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::fuzz {

using Bytes = std::vector<std::uint8_t>;

// QUORVEL_FUZZ_TRACE set: every host call (and every device transfer of the targets that
// say so) on stderr, to see what an input does.
bool tracing();
void trace_call(const char* what, const std::uint8_t* bytes, std::size_t count, long result);

// Ends the run with a message: libFuzzer keeps the input as a crash, a replay fails.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A host buffer of exactly `count` bytes between two guard regions. Under AddressSanitizer
// the guards are poisoned, so the plug-in touching them is reported at the access; without
// it they hold a pattern that release() verifies.
class HostBuffer {
public:
    static constexpr std::size_t kGuard = 64;

    HostBuffer(std::size_t count, std::uint8_t fill);
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    ~HostBuffer();

    std::uint8_t* data() { return storage_.get() + kGuard; }
    std::size_t size() const { return count_; }
    // Fails when the plug-in wrote into a guard; `call` names the call for the message.
    void check(const char* call);

private:
    std::size_t count_;
    std::unique_ptr<std::uint8_t[]> storage_;
    bool poisoned_ = false;
};

// int_write with exactly these bytes, and int_read of `count` bytes into `out` (out holds
// the buffer after the call, whatever the result; its first `keep` bytes at most).
int host_write(const std::uint8_t* bytes, std::size_t count);
int host_write(const Bytes& bytes);
int host_read(std::size_t count, Bytes& out, std::size_t keep = SIZE_MAX);

// Globals as after loading the library, no pre-read callback, and sleeps that return at
// once (they advance the current emulator's clock, if there is one).
void reset_plugin_state();

// A firmware file the plug-in can upload to a cold device; VELTA_FW_DIR points at it.
void provide_firmware_file();

// Completes the host sequence in progress (the reads and writes its stage still expects,
// with zero-filled buffers); fails when the machine does not return to idle. A scan left
// running stays so: int_fini must release it.
void finish_host_sequence();

// ESC I against a healthy emulated device must give the identity a fresh plug-in gives;
// then int_fini. A plug-in whose int_init failed must start again on a healthy device.
void check_usable_and_close();

}  // namespace quorvel::fuzz
