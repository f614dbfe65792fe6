// Document feeder: page repetition, carriage return and positioning, and the two
// transformations every raw feeder line needs (the feeder delivers pixels mirrored and
// the colour samples of a pixel in reverse order).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "device/commands.h"
#include "feeder/adf.h"
#include "platform/shims.h"
#include "scanner.h"

namespace {

// Bit of the sensor register that stays set while the carriage is away from home.
constexpr BYTE CARRIAGE_OUT = 0x08;

// The feeder window lies this many steps behind the home position.
constexpr DWORD FEEDER_WINDOW_STEPS = 961;

BYTE reverse_bits(BYTE value)
{
    value = static_cast<BYTE>((value & 0xF0) >> 4 | (value & 0x0F) << 4);
    value = static_cast<BYTE>((value & 0xCC) >> 2 | (value & 0x33) << 2);
    return static_cast<BYTE>((value & 0xAA) >> 1 | (value & 0x55) << 1);
}

DWORD line_bytes(DWORD pixel, BYTE data_len, BYTE discard_color)
{
    return discard_color ? pixel * data_len / 8 : pixel * 3 * data_len / 8;
}

// Reverses the order of `count` units of UNIT (1 or 2) bytes in place, keeping the bytes of
// a unit in order: eight bytes from each end at a time, then unit by unit in the middle.
template <DWORD UNIT>
void reverse_units(LPBYTE data, DWORD count)
{
    static_assert(UNIT == 1 || UNIT == 2);
    auto flip = [](std::uint64_t x) {
        x = __builtin_bswap64(x);
        constexpr std::uint64_t LOW = 0x00FF00FF00FF00FFu;
        if constexpr (UNIT == 2) x = (x >> 8 & LOW) | (x & LOW) << 8;
        return x;
    };
    LPBYTE front = data, back = data + count * UNIT;
    for (; back - front >= 16; front += 8, back -= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, front, 8);
        std::memcpy(&tail, back - 8, 8);
        head = flip(head);
        tail = flip(tail);
        std::memcpy(front, &tail, 8);
        std::memcpy(back - 8, &head, 8);
    }
    for (; back - front >= 2 * static_cast<std::ptrdiff_t>(UNIT); front += UNIT) {
        back -= UNIT;
        for (DWORD b = 0; b < UNIT; ++b) std::swap(front[b], back[b]);
    }
}

// Swaps the first and the third sample (of SAMPLE bytes) of each three-sample pixel.
template <DWORD SAMPLE>
void swap_outer_samples(LPBYTE data, DWORD pixel)
{
    for (DWORD k = 0; k < pixel; ++k, data += 3 * SAMPLE)
        for (DWORD b = 0; b < SAMPLE; ++b) std::swap(data[b], data[2 * SAMPLE + b]);
}

}  // namespace

BOOL Scanner::Is_Adf_Scan() { return Scanner_Model == 1 && ESC_CMD.bOption == 1; }

// The feeder ejects the page on its own; the form-feed request only needs a yes.
BOOL Scanner::Adf_Eject() { return 1; }

BOOL Scanner::Is_Same_Page(const stESC_CMD& Settings)
{
    BYTE sensor = 0;
    if (!ReadByteAt(ADDR_SENSOR, &sensor)) return 0;
    // A carriage that went home lost its calibration position: the page must start afresh.
    if (!(sensor & CARRIAGE_OUT)) return 0;
    if (Settings.bOption != 1 || ESC_CMD_Saved.bOption != 1) return 0;

    const stESC_CMD& s = ESC_CMD_Saved;
    const bool same = Settings.dwR_Main == s.dwR_Main && Settings.dwR_Sub == s.dwR_Sub &&
                      Settings.dwS_Main == s.dwS_Main && Settings.dwS_Sub == s.dwS_Sub &&
                      Settings.dwA_Main == s.dwA_Main && Settings.dwA_Sub == s.dwA_Sub &&
                      Settings.bC_Data == s.bC_Data && Settings.bD_Data == s.bD_Data &&
                      Settings.bG_Data == s.bG_Data && Settings.bLineCounter == s.bLineCounter &&
                      Settings.bShading == s.bShading && Settings.bThreshold == s.bThreshold &&
                      Settings.bZ_Data == s.bZ_Data;
    if (!same) return 0;
    bADFSameParam = 1;
    return 1;
}

BOOL Scanner::Adf_Return_Carriage()
{
    BYTE sensor = 0;
    if (!ReadByteAt(ADDR_SENSOR, &sensor)) return 0;
    if (!(sensor & CARRIAGE_OUT)) return 1;
    return DeviceCommand(CR_RTN_CMD, 1);
}

BOOL Scanner::Adf_Move_To_Start(DWORD step_moved)
{
    // Back over the calibration travel, then on to the feeder window. A carriage that did
    // not get there would scan the page from the wrong place: the page start fails.
    Scan_Info.StepMoved = step_moved;
    return Move_Motor(step_moved + FEEDER_WINDOW_STEPS, 1) && WaitReady();
}

// Both transformations work in place: a feeder line costs no allocation.
BOOL Adf_Mirror_Line(DWORD pixel, BYTE data_len, LPBYTE data, BYTE discard_color)
{
    const DWORD n = line_bytes(pixel, data_len, discard_color);
    if (discard_color && data_len == 8) {
        reverse_units<1>(data, pixel);
    } else if (discard_color && data_len == 16) {
        reverse_units<2>(data, pixel);
    } else if (discard_color && data_len == 1) {
        reverse_units<1>(data, n);
        for (DWORD i = 0; i < n; ++i) data[i] = reverse_bits(data[i]);
    } else if (!discard_color && data_len == 8) {
        // Reversing the samples reverses each pixel's colours too: they swap back.
        reverse_units<1>(data, 3 * pixel);
        swap_outer_samples<1>(data, pixel);
    } else if (!discard_color && data_len == 16) {
        reverse_units<2>(data, 3 * pixel);
        swap_outer_samples<2>(data, pixel);
    } else {
        // Depths that do not occur (colour at one bit, anything but 1, 8, 16) give the
        // zero-filled line the transformation has always left.
        ZeroBytes(data, n);
    }
    return 1;
}

BOOL Adf_Swap_Color(DWORD pixel, BYTE data_len, LPBYTE data, BYTE discard_color)
{
    if (discard_color) return 1;
    if (data_len == 8)
        swap_outer_samples<1>(data, pixel);
    else if (data_len == 16)
        swap_outer_samples<2>(data, pixel);
    else
        ZeroBytes(data, line_bytes(pixel, data_len, discard_color));
    return 1;
}
