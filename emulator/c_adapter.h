/* The current emulator as the two device callbacks of include/quorvel/plugin.h:
 *
 *   quorvel::emu::set_current(&device);
 *   int_init(0, quorvel_emulator_read, quorvel_emulator_write);
 *
 * With no current emulator both callbacks fail (return 0). */
#ifndef QUORVEL_EMULATOR_C_ADAPTER_H
#define QUORVEL_EMULATOR_C_ADAPTER_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
namespace quorvel::emu {
class Emulator;
void set_current(Emulator* device);
Emulator* current();
}  // namespace quorvel::emu
extern "C" {
#endif

ssize_t quorvel_emulator_read(void* buffer, size_t length);
ssize_t quorvel_emulator_write(void* buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif
