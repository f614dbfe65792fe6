// Whether AddressSanitizer instruments this build (g++ and clang say so differently), and the
// heap in use as the build's allocator counts it.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ASAN 1
#endif
#endif
#ifndef QUORVEL_ASAN
#define QUORVEL_ASAN 0
#endif

#if QUORVEL_ASAN
// From the sanitizer runtime; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

// Bytes the process holds from the allocator.
inline std::size_t heap_in_use()
{
#if QUORVEL_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}
