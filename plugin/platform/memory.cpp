/*
 * Backs heap and region calls with the C allocator, ignoring handles, flags and freeing sizes.
 * Blocks arrive zeroed and survive DestroyHeap until each is freed.
 */
#include <cstdlib>
#include <cstring>

#include "platform/shims.h"

// The heap is a token only: blocks come from the general allocator, not from a pool.
HANDLE CreateHeap(DWORD, DWORD, DWORD) { return std::calloc(1, 1); }

BOOL DestroyHeap(HANDLE heap)
{
    std::free(heap);
    return TRUE;
}

// A zero size still asks for one byte, so null means only that allocation failed.
LPVOID AllocHeapBlock(HANDLE, DWORD, DWORD dwSize) { return std::calloc(dwSize ? dwSize : 1, 1); }

BOOL FreeHeapBlock(HANDLE, DWORD, LPVOID lpMem)
{
    std::free(lpMem);
    return TRUE;
}

LPVOID AllocRegion(LPVOID, DWORD dwSize, DWORD, DWORD) { return std::calloc(dwSize ? dwSize : 1, 1); }

BOOL FreeRegion(LPVOID lpAddress, DWORD, DWORD)
{
    std::free(lpAddress);
    return TRUE;
}

void ZeroBytes(LPVOID destination, DWORD length)
{
    if (length) std::memset(destination, 0, length);
}

void CopyBytes(LPVOID destination, const void* source, DWORD length)
{
    // memmove lets the two ranges overlap, as when a line is shifted within its own buffer.
    if (length) std::memmove(destination, source, length);
}
