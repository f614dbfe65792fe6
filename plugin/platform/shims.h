// Operating-system style calls the plug-in is written against: heap, regions, copies,
// millisecond sleep and a message box that shows nothing.
#pragma once

#include "platform/types.h"

HANDLE CreateHeap(DWORD flOption, DWORD dwInitialSize, DWORD dwMaximumSize);
BOOL DestroyHeap(HANDLE heap);
LPVOID AllocHeapBlock(HANDLE heap, DWORD dwFlag, DWORD dwSize);
BOOL FreeHeapBlock(HANDLE heap, DWORD dwFlag, LPVOID lpMem);
LPVOID AllocRegion(LPVOID lpAddress, DWORD dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL FreeRegion(LPVOID lpAddress, DWORD dwSize, DWORD dwFreeType);
void ZeroBytes(LPVOID destination, DWORD length);
void CopyBytes(LPVOID destination, const void* source, DWORD length);

void SleepMs(DWORD dwMilliseconds);
long ShowMessage(long owner, LPCSTR lpszMsg, LPCSTR lpszTitle, UINT nStyle);

// The one replaceable sleep: tests install a virtual clock here. Null restores the real sleep.
using SleepFunction = void (*)(DWORD milliseconds);
void SetSleepFunction(SleepFunction function);

// What the platform layer holds for the whole process.
struct Platform {
    SleepFunction sleep;  // the installed sleep; null for the real one
    int debug_level;      // 0 to 3, from QUORVEL_DEBUG at int_init (platform/diagnostics.h)
};
extern Platform the_platform;
