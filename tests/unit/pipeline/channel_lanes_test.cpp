// The colour lines' channel moves and the merged gray with byte shuffles and blends against
// the scalar loops, at 8 and 16 bits, at widths around the 48- and 96-byte blocks and with
// the feeder's channel order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "pipeline/channel_lanes.h"

namespace {

// Runs the vector kernels and the scalar kernels over the same random lines and requires equal
// bytes, so the scalar loops act as the reference. For each sample size and width it extracts the
// three channels, then on 8-bit lines merges to gray and thresholds, and last interleaves three
// lines into one. Except for the gray merge, the separate outputs end in a spare 0xEE byte, so a
// write past the end by one side alone shows as a difference.
TEST(ChannelLanes, ShufflesMoveTheSamplesTheLoopsMove)
{
    const Channel_Kernels* lanes = avx2_channel_kernels();
    // The kernel table is a null pointer when it cannot be used, so the test has to leave before
    // the first dereference of lanes.
    if (!lanes) GTEST_SKIP() << "no AVX2 on this processor";
    const Channel_Kernels& scalar = scalar_channel_kernels();
    // The fixed seed yields the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937 random(3);
    for (DWORD bytes : {1u, 2u}) {
        const Channel_Moves& ours_moves = bytes == 1 ? lanes->samples_8 : lanes->samples_16;
        const Channel_Moves& loops = bytes == 1 ? scalar.samples_8 : scalar.samples_16;
        for (DWORD pixels : {1u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u,
                             64u, 95u, 96u, 97u, 100u, 2550u}) {
            SCOPED_TRACE(::testing::Message() << 8 * bytes << " bits, " << pixels << " pixels");
            std::vector<BYTE> line(3 * bytes * pixels), oldest(3 * bytes * pixels),
                middle(3 * bytes * pixels);
            for (BYTE& b : line) b = static_cast<BYTE>(random());
            for (BYTE& b : oldest) b = static_cast<BYTE>(random());
            for (BYTE& b : middle) b = static_cast<BYTE>(random());
            for (DWORD channel = 0; channel < 3; ++channel) {
                std::vector<BYTE> ours(bytes * pixels + 1, 0xEE), expected = ours;
                ours_moves.extract(line.data(), ours.data(), pixels, channel);
                loops.extract(line.data(), expected.data(), pixels, channel);
                EXPECT_EQ(ours, expected) << "channel " << channel;
                // In place, as a gray line taken out of a colour line.
                std::vector<BYTE> in_place = line;
                ours_moves.extract(in_place.data(), in_place.data(), pixels, channel);
                // The last byte of expected is the 0xEE guard, while in_place still holds colour
                // data at that offset, so the comparison stops one byte short.
                EXPECT_TRUE(std::equal(expected.begin(), expected.end() - 1, in_place.begin()))
                    << "channel " << channel << " in place";
            }
            if (bytes == 1) {
                std::vector<BYTE> ours = line, expected(pixels);
                lanes->merge_gray_8(ours.data(), ours.data(), pixels);
                scalar.merge_gray_8(line.data(), expected.data(), pixels);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ours.begin())) << "gray";
                // 0 and 255 are the ends of the byte range, and 128 is where a comparison on
                // signed bytes would change its result.
                for (BYTE threshold : {0, 1, 128, 200, 255}) {
                    std::vector<BYTE> in_place = line, bits(pixels / 8 + 1, 0xEE);
                    std::vector<BYTE> loops_bits = bits;
                    lanes->threshold_bits(line.data(), bits.data(), pixels, threshold);
                    scalar.threshold_bits(line.data(), loops_bits.data(), pixels, threshold);
                    EXPECT_EQ(bits, loops_bits) << "threshold " << int(threshold);
                    lanes->threshold_bits(in_place.data(), in_place.data(), pixels, threshold);
                    EXPECT_TRUE(std::equal(loops_bits.begin(), loops_bits.end() - 1,
                                           in_place.begin()))
                        << "threshold " << int(threshold) << " in place";
                }
            }
            for (DWORD first : {0u, 2u}) {
                // The three source lines hold unrelated random bytes, so a channel taken from the
                // wrong line gives a mismatch.
                std::vector<BYTE> ours(3 * bytes * pixels + 1, 0xEE), expected = ours;
                ours_moves.interleave(oldest.data(), middle.data(), line.data(), ours.data(),
                                      pixels, first);
                loops.interleave(oldest.data(), middle.data(), line.data(), expected.data(),
                                 pixels, first);
                EXPECT_EQ(ours, expected) << "first " << first;
            }
        }
    }
}

}  // namespace
