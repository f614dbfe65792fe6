// The seven functions a host sees. Everything else in the library is hidden.
#include <cstdint>
#include <cstdio>

#include "api/interpreter.h"
#include "device/diagnostics.h"
#include "platform/diagnostics.h"
#include "process_state.h"
#include "quorvel/plugin.h"

// Supplied by the process that loads the library, if at all.
extern "C" __attribute__((weak)) int INTPowerSavingMode(void);

namespace {

// Before int_init, after int_fini or after a start-up that stopped half-way there is no
// complete set of objects to take the call.
bool ready() { return TheInterpreter && TheScanner && TheUsbDriver; }

bool host_call_fits(const void* buffer, size_t length) { return buffer && length <= UINT32_MAX; }

// The host call in progress, for the diagnostics: "ESC G", "CAN", "parameters of FS W".
constexpr auto& host_call = Diagnostics.host_call;
constexpr auto& last_command = Diagnostics.last_command;

void name_write(const BYTE* b, DWORD n)
{
    char* name = host_call;
    const size_t size = sizeof host_call;
    if (n >= 2 && (b[0] == 0x1B || b[0] == 0x1C)) {
        const char* prefix = b[0] == 0x1B ? "ESC" : "FS";
        if (b[1] > 0x20 && b[1] < 0x7F) std::snprintf(name, size, "%s %c", prefix, b[1]);
        else std::snprintf(name, size, "%s 0x%02X", prefix, b[1]);
        std::snprintf(last_command, sizeof last_command, "%.23s", name);
        return;
    }
    const char* control = n != 1 ? nullptr : b[0] == 0x06 ? "ACK" : b[0] == 0x18 ? "CAN" : b[0] == 0x0C ? "FF" : nullptr;
    if (control) std::snprintf(name, size, "%s", control);
    else std::snprintf(name, size, "parameters of %.17s", last_command);
}

void begin_call()
{
    Forget_Device_Failure();
    if (Debugging(2)) Diagnostics.host_start = MicrosecondsNow();
}

// Level 1 tells a failed call with the device exchange behind it, level 2 every call.
void end_call(const char* verb, const BYTE* bytes, DWORD count, int result)
{
    Diagnose_End();
    if (result == 0) {
        const char* device = Device_Failure();
        if (device) {
            DebugLine("%s %s failed: %s", verb, host_call, device);
        } else {
            DebugLine("%s %s failed: interpreter error %d, no device exchange failed", verb, host_call,
                      static_cast<int>(Interpreter_Error));
        }
    }
    if (!Debugging(2)) return;
    char data[3 * 48 + 5] = "";
    if (Debugging(3) && bytes) HexBytes(data, bytes, count, 48);
    DebugLine("host %s %s [%u] -> %d, %.3f ms%s%s", verb, host_call, static_cast<unsigned>(count), result,
              (MicrosecondsNow() - Diagnostics.host_start) / 1000.0, *data ? ": " : "", data);
}

}  // namespace

extern "C" {

bool int_init(int fd, io_callback* read, io_callback* write)
{
    // A second int_init without int_fini starts afresh instead of leaking the first objects.
    EndInterpreter();
    ReadDebugLevel();
    Device_Fd = fd;
    if (Debugging(1)) {
        std::snprintf(host_call, sizeof host_call, "start-up");
        begin_call();
    }
    const bool started = InitInterpreter(read, write) != 0;
    if (Debugging(1)) end_call("int_init", nullptr, 0, started);
    return started;
}

void int_fini(void) { EndInterpreter(); }

int int_write(void* buffer, size_t length)
{
    if (!ready() || !host_call_fits(buffer, length)) return 0;
    const auto bytes = static_cast<LPBYTE>(buffer);
    const auto count = static_cast<DWORD>(length);
    if (!Debugging(1)) return InterpreterWrite(bytes, count) ? 1 : 0;
    name_write(bytes, count);
    begin_call();
    const int result = InterpreterWrite(bytes, count) ? 1 : 0;
    end_call("write", bytes, count, result);
    return result;
}

int int_read(void* buffer, size_t length)
{
    if (!ready() || !host_call_fits(buffer, length)) return 0;
    const auto bytes = static_cast<LPBYTE>(buffer);
    const auto count = static_cast<DWORD>(length);
    if (!Debugging(1)) return InterpreterRead(bytes, count) ? 1 : 0;
    std::snprintf(host_call, sizeof host_call, "after %.25s", last_command);
    begin_call();
    const int result = InterpreterRead(bytes, count) ? 1 : 0;
    end_call("read", bytes, count, result);
    return result;
}

void int_power_saving_mode(void)
{
    if (INTPowerSavingMode) INTPowerSavingMode();
}

}  // extern "C"
