// The physical model behind every captured line: what lies under the three colour rows of
// the CCD, how the lamp lights it, what each element collects, and the analog front end.
// README.md derives the numbers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/document.h"
#include "emulator/scan.h"
#include "emulator/state.h"

namespace quorvel::emu {

// Mechanics and optics, in 1200-dpi CCD elements, motor steps and inches.
namespace geometry {
constexpr double kStepsPerInch = 800;         // carriage motor
constexpr double kFeederStepsPerInch = 300;   // feeder motor
constexpr double kRowPitchSteps = 800.0 / 75; // colour rows 1/75 inch apart
constexpr double kGlassStartSteps = 435;      // from home to the top edge of the glass
constexpr double kFeederWindowSteps = -961;   // the feeder scan window, behind home
constexpr double kStripFrom = -40, kStripTo = 60;  // the white calibration strip around home
constexpr double kWindowReach = 40;           // the carriage sees the feeder window within this
constexpr int kShieldFirst = 24, kShieldLast = 72;  // light-shielded elements [24, 72)
constexpr int kGlassFirst = 316;              // first element over the glass (before origin correction)
constexpr int kGlassElements = 10200;         // 8.5 inches
constexpr int kSensorElements = 10800;
constexpr double kLineMiddle = 4.25;          // the lens magnifies around the middle of the line
}  // namespace geometry

// The AFE's gain characteristic: factor x 1000 of each 6-bit gain register.
extern const std::array<std::uint16_t, 64> kAfeGain;

struct OpticsConfig {
    double strip = 0.92;    // reflectance of the calibration strip; the shading white target
    double lid = 0.88;      // the lid over an uncovered glass
    double backing = 0.85;  // the feeder's backing behind the window
    double frame = 0.03;    // housing beside and before the glass
    double prnu = 0.04;     // element response non-uniformity, +- fraction
    double fall_off = 0.25; // lamp output lost at the lamp's ends (the glass edges see ~82 %)
    bool noise = true;
    std::uint64_t seed = 1;
};

// What the capture sees besides its own programming.
struct Scene {
    const Document* flatbed = nullptr;  // on the glass, top left corner at the glass origin
    const Document* page = nullptr;     // passing the feeder window
    double lamp = 1.0;                  // lamp brightness relative to the factory calibration
    double origin_shift = 0;            // elements: where the glass edge really is beyond element 316
    double magnification = 1.0;         // of the lens, around the middle of the line
    double page_stage_steps = 0;        // feeder: paper steps before the leading edge reaches the first row
    bool feeder_view = false;           // the carriage is at the feeder window
};

class Optics : public LineRenderer {
public:
    explicit Optics(OpticsConfig config = {});

    void set_scene(const Scene& scene) { scene_ = scene; }
    void begin(const ScanSetup& setup) override;
    void render(const ScanSetup& setup, const LinePlace& place, std::uint16_t* ccd_samples) override;

    const OpticsConfig& config() const { return config_; }
    // The factory light record: what this model gives at its own measurement settings.
    LightRecord factory_record() const { return factory_; }
    // Offsets and gains that suit the preview settings (shutter 100, 300 dpi, 1536 us) with
    // the lamp at this brightness, as the device sets them up before a preview.
    AfeRegisters preview_registers(double lamp) const;
    // The black and the strip's white level of each sample of the capture's window at the
    // preview settings and the capture's registers, as the device measures them for a
    // preview: the references a preview capture is shaded with.
    void preview_references(const ScanSetup& setup, std::vector<float>& black, std::vector<float>& white);
    // Relative response of an element (lamp fall-off x element non-uniformity), for tests.
    double element_response(int element, int channel) const;

private:
    struct Prepared;
    void prepare(const ScanSetup& setup, bool noise, double lamp);
    // Reflectance of every window pixel in the three colours (one plane each) over an interval
    // of carriage (or paper) steps; cached, since each colour row sees what the row ahead
    // of it saw a few lines earlier.
    const float* scene(double a, double z);
    void add_document(const Document& doc, double y0, double y1, double weight, float* rgb);
    struct Cached {
        long long a = 0, z = 0;
        bool valid = false;
        std::vector<float> rgb;
    };
    std::array<Cached, 24> cache_;
    std::size_t cache_next_ = 0;
    std::array<float, 1024> sigma_{};
    double max_level(int channel, int gain, std::uint32_t shutter, std::uint32_t line_us, int mode);

    OpticsConfig config_;
    Scene scene_;
    std::vector<float> response_;  // per element and channel
    std::vector<float> dark_;      // per element and channel, counts per capture
    struct Speck {
        double x0, x1, y0, y1;     // elements, steps
    };
    std::vector<Speck> specks_;
    std::vector<float> gauss_;     // standard normal deviates
    LightRecord factory_;
    std::array<double, 3> preview_white_{};  // strip maximum at the preview settings, gain register 0, full lamp
    double counts_per_unit_ = 0;   // counts per (reflectance x shutter x us) of one element at full light

    // Per capture.
    std::vector<float> coef_, dark_px_, tmp_;
    std::vector<float> sums_;         // per seen pixel: its footprint's three colours and a spare lane
    std::vector<std::uint8_t> kind_;  // 0 dark (shielded or off the sensor), 1 frame, 2 sees the scene
    std::vector<double> x0_, x1_;     // pixel footprint in inches over the glass
    std::uint32_t seen_lo_ = 0, seen_hi_ = 0;  // the pixels that see the scene (kind 2)
    std::vector<std::uint32_t> framed_;  // pixels that see the frame (kind 1)
    struct Columns {
        struct Footprint {
            std::uint32_t first, count, at;  // `count` weights from `at`, columns from `first`
            float outside;                   // footprint fraction off the document
        };
        std::vector<Footprint> feet;  // one per seen pixel, in order
        std::vector<float> weight;    // flattened
        int lo = 0, hi = 0;
        const Document* doc = nullptr;
        bool mirrored = false;
    } columns_;
    static constexpr std::uint32_t kChunkPixels = 160;  // render() works in chunks: a multiple of 5 noise draws
    std::vector<float> gain_pattern_, shift_pattern_;   // AFE gain factor and offset counts by sample of a chunk
    bool noise_on_ = true;
    double first_element_ = 0;
};

}  // namespace quorvel::emu
