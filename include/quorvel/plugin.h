/* quorvel scanner interpreter plug-in: the interface a host back-end compiles against.
 *
 * The host loads libquorvel.so.2, hands int_init() two device callbacks and then drives
 * the scanner with int_write() / int_read() in the order of the host command protocol.
 * The library holds one device at a time and is not re-entrant. */
#ifndef QUORVEL_PLUGIN_H
#define QUORVEL_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* The library is built with hidden visibility; these are the only symbols it exports. */
#define QUORVEL_EXPORT __attribute__((visibility("default")))

/* Device callback: reads `length` bytes from the device into `buffer`, or writes
 * `length` bytes from `buffer` to it. 0 means failure; any other result success. */
typedef ssize_t io_callback(void* buffer, size_t length);

/* Optional host callback asked before a block of raw lines is read; false cancels. */
typedef int PreBufferRead(long lines);

QUORVEL_EXPORT bool int_init(int fd, io_callback* read, io_callback* write);
QUORVEL_EXPORT void int_fini(void);
QUORVEL_EXPORT int int_write(void* buffer, size_t length);
QUORVEL_EXPORT int int_read(void* buffer, size_t length);
QUORVEL_EXPORT void int_power_saving_mode(void);

/* One-line sharpening filter; `table` holds one coefficient per pixel (0: unfiltered). */
QUORVEL_EXPORT int function_s_0(unsigned int offset, unsigned int width,
                                unsigned int resolution, unsigned int opt_resolution,
                                double* table);
QUORVEL_EXPORT void function_s_1(uint8_t* in_buf, uint8_t* out_buf, unsigned int width,
                                 bool color, double* table);

#ifdef __cplusplus
}
#endif

#endif
