// What the device keeps: the registers and blocks the host programs, as the firmware
// decoded them from the wire. Field comments give units.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel::emu {

enum class OptionUnit : std::uint8_t { none = 0, other = 1, feeder = 2 };

// Front-end register block (ADC_WRITE_CMD / ADC_READ_CMD).
struct AfeRegisters {
    std::array<std::uint16_t, 3> offset{0x80, 0x80, 0x80};  // R, G, B offset registers (0..255 used)
    std::uint8_t config = 0;
    std::uint8_t config2 = 0;
    std::array<std::uint8_t, 3> gain{0, 0, 0};              // R, G, B gain registers 0..63
};

// CCD_CMD timing block.
struct CcdTiming {
    std::uint32_t shift_time_us = 3072;  // line time = integration time, microseconds
    std::uint8_t config = 0x2A;
    std::uint8_t other_config = 0;
};

// GRAPHIC_PROCESS_CMD block.
struct GraphicBlock {
    std::uint16_t pixel_start = 0;     // first CCD pixel, in pixels of the current clock mode
    std::uint16_t pixel_end = 0;       // pixel after the last one
    std::uint32_t line_to_read = 0;    // lines of the capture
    std::uint8_t data_format = 0;      // bits 0-1 depth (0 16, 1 8, 3 1 bit), bits 4-7 averaging code
    std::uint8_t line_no_per_read = 1; // lines per `motor_step` steps
    std::uint8_t motor_step = 1;
    std::uint8_t shading = 0;          // 0x80 | bTBC: shading on; 0x40: white reference capture
    std::uint8_t gamma = 0;            // 0x80: apply the downloaded tone tables
    std::uint8_t color = 0;            // 1: single channel
    std::uint8_t lamp = 0;
    std::uint8_t tbshc = 0;            // low nibble black shift, high nibble white shift
    std::uint8_t threshold = 0x80;     // one-bit threshold on the 8-bit value
    std::uint8_t read_mode = 0;        // 0x80 motor runs, 0x20 carriage returns home afterwards
    std::uint16_t lc = 0;              // lines per block
};

// IMAGE_OFFSET_CMD block.
struct ImageOffsets {
    std::array<std::uint16_t, 3> white{};      // white base per colour
    std::array<std::uint16_t, 6> black{};      // RA, RB, GA, GB, BA, BB
    std::uint16_t black_for(int channel, bool odd_pixel) const { return black[2 * channel + (odd_pixel ? 1 : 0)]; }
};

// LIGHT_INT_COR_CMD block (0x8000 neutral).
struct LightCorrection {
    std::array<std::uint16_t, 3> scan{0x8000, 0x8000, 0x8000};
    std::array<std::uint16_t, 3> base{0x8000, 0x8000, 0x8000};
};

// MOTOR_CONTROL_CMD block.
struct MotorControl {
    std::uint32_t constant_step = 0;  // total steps of the move
    std::uint16_t stable_step = 0;    // steps before reading starts
    std::uint16_t acc_step = 0;       // ramp length - 1 in steps, 0 constant speed
    std::uint16_t dec_step = 0;
    std::uint8_t config = 0;          // bits 1-3 micro-step code, 0x10 hold, 0x20 backward, 0x80 low speed
    std::uint8_t reserved = 0;
    int microsteps() const { return 1 << ((config >> 1) & 7); }
    bool backward() const { return config & 0x20; }
};

// Factory light calibration record (GET_ODT_STATUS_CMD).
struct LightRecord {
    std::array<std::uint8_t, 3> gain{};   // gain registers of the measurement
    std::uint16_t acc_time_us = 0;        // line time of the measurement
    std::uint8_t mode = 0;                // binning factor of the measurement's clock mode
    std::uint8_t led = 0;                 // shutter value of the measurement
    std::array<std::uint8_t, 3> level{};  // 8-bit white maxima reached
};

struct Origin {
    bool present = false;
    std::int16_t x_offset = 0;  // 1200-dpi pixels; the glass edge really lies this far right
    std::int16_t y_offset = 0;
    std::int16_t x_hole = 0;
    std::int16_t y_hole = 0;
};

// Device memory addresses.
constexpr std::uint32_t kGammaAddress[3] = {0x380000, 0x382000, 0x384000};
constexpr std::uint32_t kMotorTableAddress = 0x2010000;
constexpr std::uint32_t kShadingAddress = 0x2010800;
constexpr std::uint32_t kStepCounterAddress = 0x37F844;
constexpr std::uint32_t kSensorAddress = 0x37F822;  // bit 3: carriage away from home

// Device status bits.
namespace status {
constexpr std::uint8_t fatal = 0x80;
constexpr std::uint8_t busy_long = 0x40;
constexpr std::uint8_t firmware = 0x10;
constexpr std::uint8_t busy_short = 0x02;
constexpr std::uint8_t warming = 0x01;
constexpr std::uint8_t cover_open = 0x80;      // byte 1
constexpr std::uint8_t paper_sensor = 0x40;    // byte 1
constexpr std::uint8_t paper_not_jam = 0x20;   // byte 1
constexpr std::uint8_t paper_empty = 0x10;     // byte 1
}  // namespace status

}  // namespace quorvel::emu
