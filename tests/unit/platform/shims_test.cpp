/*
 * Checks the platform layer's splitting of words and dwords, its zero-filled heap blocks and
 * regions, its copy between overlapping ranges and its millisecond sleep. The tests share no
 * state, and the sleep test reads back what a VirtualClock recorded.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/endian.h"
#include "platform/shims.h"
#include "virtual_clock.h"

TEST(ByteHelpers, SplitWordsAndDwords)
{
    EXPECT_EQ(HighByte(0x1234), 0x12);
    EXPECT_EQ(LowByte(0x1234), 0x34);
    EXPECT_EQ(HighWord(0x12345678u), 0x1234);
    EXPECT_EQ(LowWord(0x12345678u), 0x5678);
}

TEST(Memory, BlocksAndRegionsComeZeroFilled)
{
    // Dirty a block, release it, and ask for one of the same size: it must be zeros.
    for (int kind = 0; kind < 2; ++kind) {
        auto* dirty = static_cast<BYTE*>(kind ? AllocRegion(nullptr, 16, 0, 0)
                                              : AllocHeapBlock(nullptr, 0, 16));
        std::memset(dirty, 0xAB, 16);
        kind ? FreeRegion(dirty, 0, 0) : FreeHeapBlock(nullptr, 0, dirty);
        auto* block = static_cast<BYTE*>(kind ? AllocRegion(nullptr, 16, 0, 0)
                                              : AllocHeapBlock(nullptr, 0, 16));
        ASSERT_NE(block, nullptr);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0) << "kind " << kind << " byte " << i;
        kind ? FreeRegion(block, 0, 0) : FreeHeapBlock(nullptr, 0, block);
    }
    // Freeing null reports success.
    EXPECT_EQ(FreeHeapBlock(nullptr, 0, nullptr), TRUE);
    HANDLE heap = CreateHeap(0, 2097152, 0);
    EXPECT_NE(heap, nullptr);
    FreeHeapBlock(nullptr, 0, heap);
}

TEST(Memory, CopyBytesHandlesOverlap)
{
    BYTE data[6] = {1, 2, 3, 4, 5, 0};
    // Source and destination share four bytes; a plain forward byte copy would smear the leading 1
    // across the array.
    CopyBytes(data + 1, data, 5);
    const BYTE expected[6] = {1, 1, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(data, expected, 6), 0);
}

TEST(Sleep, GoesThroughTheReplaceableClock)
{
    VirtualClock clock;
    SleepMs(500);
    // A zero sleep must not reach the clock: three calls leave just 500 and 50 recorded.
    SleepMs(0);
    SleepMs(50);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::uint32_t>{500, 50}));
}
