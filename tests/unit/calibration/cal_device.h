// A small device for the calibration loops: it frames every command the calibration and
// the capture programming send, keeps the registers they set, and answers each capture from
// a simple sensor model. Per CCD element and channel:
//   signal = dark + lamp x sensitivity x exposure x response(x)    (lamp on, not shielded)
//   sample = (signal + 16 (offset register - 128)) x gain factor, clipped to 16 bits
// The factory light record it reports is what this model gives at the record's exposure and
// gain registers, so the loops converge on it unless the lamp is made brighter or dimmer.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

class CalDevice {
public:
    CalDevice();
    ~CalDevice();
    CalDevice(const CalDevice&) = delete;
    CalDevice& operator=(const CalDevice&) = delete;

    // Points the plug-in's callbacks here (after the fixture's scripted device).
    void connect();

    // Sensor model.
    double dark[3] = {800, 820, 780};           // 16-bit units before the front end
    double sensitivity[3] = {242, 260, 215};     // signal per exposure unit on the white strip
    double lamp = 1.0;                           // brightness against the factory record
    double flicker = 0;                          // lamp +- this fraction on alternate captures
    double response_ripple = 0.03;               // per-element response non-uniformity
    double dark_ripple = 0;                      // per-element dark signal non-uniformity, 16-bit units
    DWORD shield_end = 100;                      // elements below this see no light
    // Dust: elements dust_x .. dust_x + dust_width - 1 lose this fraction of their light on
    // lines 8-15, 24-31, ... of a capture.
    DWORD dust_x = 0;
    DWORD dust_width = 0;
    double dust_depth = 0;
    // Forced white levels (8-bit, R G B) of successive gain captures, repeated cyclically;
    // every sample of such a capture has its channel's level, whatever the registers.
    std::vector<std::array<BYTE, 3>> gain_levels;

    // Factory record: measured at this exposure, line time and mode factor, each channel at
    // the gain register that suits it best.
    DWORD record_exposure = 200;
    WORD record_acc_time = 3072;
    // The model has no binning; a factor of 2 cancels the divisor of CCD mode 2.
    BYTE record_mode = 2;
    // Overrides of the record's bytes (index 0..9), for malformed records.
    std::vector<std::pair<int, BYTE>> record_patch;

    // Fault: the n-th callback transfer (counting from 1) returns 0.
    long fail_transfer = 0;

    // What the plug-in did.
    long transfers = 0;
    int captures = 0;
    std::vector<DWORD> capture_shutters;         // shutter in force at each capture
    std::vector<BYTE> capture_types;             // graphic-block Shading byte at each capture
    std::vector<std::string> errors;
    std::array<BYTE, 12> afe{};                  // front-end registers as last written
    std::array<BYTE, 22> graphic{};
    std::array<BYTE, 18> image_offset{};
    DWORD shutter = 0;
    BYTE ccd_drive = 0;
    BYTE lamp_select = 1;
    std::vector<BYTE> last_table;                // data of the last table download
    // Every capture as the device was programmed for it.
    struct Capture {
        std::array<BYTE, 22> graphic;
        DWORD shutter;
        BYTE lamp;
        bool moved;                              // a move description came with it
        std::array<BYTE, 12> motor;
    };
    std::vector<Capture> capture_log;

    // Sample the model would deliver for channel c at element x with the current registers.
    double sample(int c, DWORD x, DWORD line = 0) const;
    double response(DWORD x) const;

    static ssize_t read_callback(void* buffer, size_t length);
    static ssize_t write_callback(void* buffer, size_t length);

private:
    ssize_t on_read(std::uint8_t* buffer, size_t length);
    ssize_t on_write(const std::uint8_t* buffer, size_t length);
    void on_byte(BYTE b);
    void finish_command();
    void capture();
    std::array<BYTE, 10> light_record() const;

    static constexpr DWORD Elements = 12000;
    // Shared by all instances: the fault sweeps make a new device for every run.
    static std::vector<double> response_;
    static std::vector<double> dark_pattern_;
    static double cached_ripple_;
    static double cached_dark_ripple_;

    std::vector<BYTE> replies_;
    size_t reply_pos_ = 0;
    // Command being received.
    int prefix_ = -1;
    int code_ = -1;
    std::vector<BYTE> payload_;
    size_t payload_len_ = 0;
    size_t reply_len_ = 0;
    std::array<BYTE, 12> motor_{};
    bool motor_sent_ = false;
    size_t gain_captures_ = 0;
};
