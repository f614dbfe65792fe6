// The line statistics of the calibration and the lamp test on lines small enough to read.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "calibration/line_statistics.h"

namespace {

using Line = std::vector<BYTE>;

// Stores each value low byte first, so 0x100 becomes the bytes 00 01; bits above the sixteenth
// would be lost.
Line le16(std::initializer_list<unsigned> values)
{
    Line out;
    for (unsigned v : values) {
        out.push_back(static_cast<BYTE>(v & 0xFF));
        out.push_back(static_cast<BYTE>(v >> 8));
    }
    return out;
}

TEST(LineStatistics, SumsMaximaAndMeansWrapAtTheirWidths)
{
    Line words = le16({1, 0x100, 0xFFFF});
    // The total is 65792, which a 16-bit accumulator would cut to 256.
    EXPECT_EQ(Sum_Words(words.data(), 3), 1u + 0x100 + 0xFFFF);
    EXPECT_EQ(Sum_Words(words.data(), 0), 0u);

    Line bytes = {3, 200, 7};
    EXPECT_EQ(Max_Byte(bytes.data(), 3), 200);
    // A count of 1 must stop before the 200.
    EXPECT_EQ(Max_Byte(bytes.data(), 1), 3);
    EXPECT_EQ(Max_Byte(bytes.data(), 0), 0);

    WORD acc16[3] = {65535, 10, 0};
    Add_Bytes_To_Words(acc16, bytes.data(), 3);
    EXPECT_EQ(acc16[0], 2);  // wraps in 16 bits
    EXPECT_EQ(acc16[1], 210);
    EXPECT_EQ(acc16[2], 7);

    DWORD acc32[3] = {0xFFFF, 1, 2};
    // Byte order shows here but not in the sum above: with swapped bytes 1 and 0x100 trade places,
    // and the second total would be 2, not 0x101.
    Add_Words_To_Dwords(acc32, words.data(), 3);
    EXPECT_EQ(acc32[0], 0x10000u);
    EXPECT_EQ(acc32[1], 0x101u);
    EXPECT_EQ(acc32[2], 0x10001u);

    const WORD sums[3] = {600, 7, 255};
    BYTE means[3];
    // Quotients are truncated, not rounded: 7 / 2 gives 3 and 255 / 2 gives 127.
    Divide_Words_To_Bytes(means, sums, 3, 2);
    EXPECT_EQ(means[0], 44);  // 300, low 8 bits
    EXPECT_EQ(means[1], 3);
    EXPECT_EQ(means[2], 127);

    const DWORD big[2] = {0x30000, 9};
    WORD wmeans[2];
    // The division precedes the narrowing: 0x30000 / 2 is 0x18000, which keeps 0x8000, whereas
    // narrowing first would give 0.
    Divide_Dwords_To_Words(wmeans, big, 2, 2);
    EXPECT_EQ(wmeans[0], 0x8000);
    EXPECT_EQ(wmeans[1], 4);
    Divide_Dwords_To_Words(wmeans, big, 1, 1);
    EXPECT_EQ(wmeans[0], 0);  // 0x30000, low 16 bits

    WORD wmax[3] = {5, 50, 500};
    const WORD wsrc[3] = {6, 40, 500};
    // The first array is updated in place, covering a larger, a smaller and an equal source value.
    Max_Words(wmax, wsrc, 3);
    EXPECT_EQ(wmax[0], 6);
    EXPECT_EQ(wmax[1], 50);
    EXPECT_EQ(wmax[2], 500);

    BYTE bmax[2] = {1, 9};
    const BYTE bsrc[2] = {2, 8};
    Max_Bytes(bmax, bsrc, 2);
    EXPECT_EQ(bmax[0], 2);
    EXPECT_EQ(bmax[1], 9);
}

}  // namespace
