// One capture as the firmware runs it after SCAN_IMAGE_CMD / SCAN_PRE_IMAGE_CMD: the
// programmed blocks frozen at the start command, the line layout they give, and the stream
// of blocks (LC lines each, the last one the rest of Line_To_Read), each followed by the
// 8-byte trailer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "emulator/bytes.h"
#include "emulator/motion.h"
#include "emulator/state.h"

namespace quorvel::emu {

// Device averaging code of the graphic block (Data_Format bits 4-7): `den` CCD pixels
// make `num` output pixels, each the area mean of the CCD pixels it covers.
struct Averaging {
    int num = 1;
    int den = 1;
    bool known = true;
};
Averaging averaging_for_code(std::uint8_t code);

struct ScanSetup {
    // Programmed state at the start command.
    GraphicBlock graphic;
    CcdTiming timing;
    AfeRegisters afe;
    ImageOffsets offsets;
    MotorControl motor;
    std::uint8_t ccd_drive = 1;
    std::uint32_t shutter = 0;
    bool preview = false;
    bool motor_runs = false;
    bool feeder_motor = false;   // the feeder motor is selected: the paper moves, not the carriage
    std::uint32_t serial = 0;    // capture number since power-on (noise seed)
    std::uint64_t start_us = 0;  // device time of the start command

    // Line layout derived from it.
    int clock_mode = 1;          // 1, 2, 3
    int binning = 1;             // 1200-dpi elements per CCD pixel: 1, 2, 4
    bool single = false;         // one sample per pixel
    int channel = 1;             // the single channel: 0 red, 1 green, 2 blue
    int depth = 16;              // 16, 8 or 1 bits per sample
    Averaging averaging;
    std::uint32_t ccd_pixels = 0;   // CCD pixels in the window
    std::uint32_t out_pixels = 0;   // pixels per line after averaging
    std::uint32_t channels = 3;
    std::uint32_t bytes_per_line = 0;
    std::uint32_t lines = 0;
    std::uint32_t lc = 0;

    // Motion: the move the capture runs and where the carriage starts.
    MotorProfile profile;
    double start_position = 0;   // carriage (or paper) position in steps at the start command
    double read_start_steps = 0; // steps of the move before the first line begins
    double read_start_us = 0;    // microseconds after the start until the first line begins
};

// Where one line is taken: the carriage (or paper) position in motor steps at the start and
// end of its integration, and its index in the capture.
struct LinePlace {
    std::uint32_t index = 0;
    double from_steps = 0;
    double to_steps = 0;
    double start_us = 0;  // device time the integration starts
};

// Produces the front end's 16-bit output for the CCD pixels of the window, `channels`
// samples per pixel (the single channel only when `single`). The firmware's own
// processing (white reference, shading, averaging, tone tables, depth) follows in the stream.
class LineRenderer {
public:
    virtual ~LineRenderer() = default;
    virtual void begin(const ScanSetup& setup) = 0;
    virtual void render(const ScanSetup& setup, const LinePlace& place, std::uint16_t* ccd_samples) = 0;
};

// The firmware's per-sample processing and the block stream.
class ScanStream {
public:
    // Trailer flags for t1 (0x80 cancel request, 0x40 page end, 0x20 error) and the step
    // count, given the block number and the steps travelled since the first line.
    struct Trailer {
        std::uint8_t bits = 0;
        std::uint32_t steps = 0;
    };
    struct Hooks {
        std::function<Trailer(std::uint32_t block, double travelled)> trailer;
    };

    ScanStream(ScanSetup setup, LineRenderer* renderer, bool pattern, Hooks hooks);
    const ScanSetup& setup() const { return setup_; }
    bool done() const { return next_line_ >= setup_.lines; }
    std::uint32_t blocks_sent() const { return block_; }
    std::uint32_t lines_sent() const { return next_line_; }
    // Appends the next block with its trailer; returns the device time at its last line's end.
    double next_block(Bytes& out);
    LinePlace place(std::uint32_t line) const;
    // Carriage travel in steps (from the start position) at a device time.
    double steps_at(double device_us) const;

    // Tone tables and shading table as the device holds them at the start command.
    std::array<std::vector<std::uint16_t>, 3> gamma;
    std::vector<std::uint16_t> shading_table;
    double white_target = 65535.0;  // what the white reference maps to
    // A preview is shaded with the black and white levels the device measured for it (per
    // sample of the window), not with the host's table.
    std::vector<float> preview_black, preview_white;

    // The pattern source: 16-bit sample = channel << 14 | (line mod 64) << 8 | (pixel mod 256),
    // so an 8-bit sample is 64 x channel + line mod 64.
    static std::uint16_t pattern_sample(std::uint32_t line, std::uint32_t pixel, std::uint32_t channel);

private:
    void prepare_shading();
    void prepare_tone();
    void process(std::uint32_t line, std::uint8_t* out);

    ScanSetup setup_;
    LineRenderer* renderer_;
    bool pattern_;
    Hooks hooks_;
    std::uint32_t next_line_ = 0;
    std::uint32_t block_ = 0;
    std::vector<std::uint16_t> ccd_;
    std::vector<float> work_;
    std::vector<float> avg_;
    std::vector<float> shade_black_;
    std::vector<float> shade_scale_;
    std::vector<float> white_black_;       // white reference: the black level of each sample
    std::vector<std::uint16_t> tone_;      // per sample slot: 4096 entries of the 16-bit toned value
    std::vector<std::uint16_t> v16_;
};

}  // namespace quorvel::emu
