// The seven functions a host sees. Everything else in the library is hidden.
#include <cstdint>

#include "api/interpreter.h"
#include "quorvel/plugin.h"

// Supplied by the process that loads the library, if at all.
extern "C" __attribute__((weak)) int INTPowerSavingMode(void);

namespace {

// Before int_init, after int_fini or after a start-up that stopped half-way there is no
// complete set of objects to take the call.
bool ready() { return TheInterpreter && TheScanner && TheUsbDriver; }

bool host_call_fits(const void* buffer, size_t length) { return buffer && length <= UINT32_MAX; }

}  // namespace

extern "C" {

bool int_init(int fd, io_callback* read, io_callback* write)
{
    // A second int_init without int_fini starts afresh instead of leaking the first objects.
    EndInterpreter();
    Device_Fd = fd;
    return InitInterpreter(read, write) != 0;
}

void int_fini(void) { EndInterpreter(); }

int int_write(void* buffer, size_t length)
{
    if (!ready() || !host_call_fits(buffer, length)) return 0;
    return InterpreterWrite(static_cast<LPBYTE>(buffer), static_cast<DWORD>(length)) ? 1 : 0;
}

int int_read(void* buffer, size_t length)
{
    if (!ready() || !host_call_fits(buffer, length)) return 0;
    return InterpreterRead(static_cast<LPBYTE>(buffer), static_cast<DWORD>(length)) ? 1 : 0;
}

void int_power_saving_mode(void)
{
    if (INTPowerSavingMode) INTPowerSavingMode();
}

}  // extern "C"
