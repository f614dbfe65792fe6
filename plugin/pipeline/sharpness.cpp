// The exported one-line sharpening filter: a three-tap unsharp mask whose strength the
// host gives per pixel. It touches no scanner state.
#include <cstddef>

#include "quorvel/plugin.h"

extern "C" {

int function_s_0(unsigned int, unsigned int, unsigned int, unsigned int, double*) { return 0; }

void function_s_1(uint8_t* in_buf, uint8_t* out_buf, unsigned int width, bool color, double* table)
{
    const std::size_t step = color ? 3 : 1;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = i * step;
        if (table[i] == 0.0) {
            for (std::size_t c = 0; c < step; ++c) out_buf[at + c] = in_buf[at + c];
            continue;
        }
        // Extended precision, in exactly this order: the results are compared bit for bit.
        const long double k = table[i];
        const std::size_t before = i == 0 ? at : at - step;
        const std::size_t after = i + 1 == width ? at : at + step;
        for (std::size_t c = 0; c < step; ++c) {
            const long double cur = in_buf[at + c];
            const long double bfr = in_buf[before + c];
            const long double aft = in_buf[after + c];
            const long double out = ((cur * ((k + k) + 1) - bfr * k) - aft * k) + 0.5L;
            // Written so that a NaN coefficient gives 0.
            out_buf[at + c] = out > 255 ? 255 : out >= 0 ? static_cast<uint8_t>(out) : 0;
        }
    }
}

}  // extern "C"
