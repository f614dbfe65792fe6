/*
 * Forwards the plug-in's C read and write callbacks to the emulator last set as current, held in
 * one shared pointer that does not own it, so the device must outlive its use here.
 */
#include "emulator/c_adapter.h"

#include "emulator/emulator.h"

namespace quorvel::emu {
namespace {
Emulator* current_device = nullptr;
}

void set_current(Emulator* device) { current_device = device; }
Emulator* current() { return current_device; }

}  // namespace quorvel::emu

extern "C" ssize_t quorvel_emulator_read(void* buffer, size_t length)
{
    auto* device = quorvel::emu::current();
    return device ? device->read(buffer, length) : 0;
}

extern "C" ssize_t quorvel_emulator_write(void* buffer, size_t length)
{
    auto* device = quorvel::emu::current();
    return device ? device->write(buffer, length) : 0;
}
