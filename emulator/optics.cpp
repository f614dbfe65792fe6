#include "emulator/optics.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "emulator/lanes.h"

namespace quorvel::emu {

const std::array<std::uint16_t, 64> kAfeGain = {
    1001, 1027, 1053, 1080, 1107, 1135, 1164, 1194, 1224, 1255, 1287, 1319, 1353, 1387, 1423, 1459,
    1496, 1535, 1574, 1615, 1657, 1700, 1744, 1790, 1837, 1886, 1936, 1988, 2042, 2097, 2155, 2214,
    2276, 2340, 2406, 2475, 2546, 2620, 2698, 2778, 2862, 2949, 3040, 3135, 3235, 3339, 3448, 3563,
    3683, 3810, 3943, 4084, 4232, 4389, 4555, 4731, 4919, 5118, 5331, 5559, 5804, 6066, 6349, 6655};

namespace {

using namespace geometry;

// Lamp spectrum times colour filter, relative to green.
constexpr std::array<double, 3> kSensitivity{0.85, 1.0, 0.75};
constexpr double kDarkPerElement = 8;       // counts per capture line, fixed pattern +-25 %
constexpr double kDarkCurrent = 0.002;      // counts per microsecond per element
constexpr double kReadNoise = 6;            // counts rms per pixel
constexpr double kShotCounts = 1;           // counts per photo-electron
constexpr double kOffsetStep = 16;          // counts the offset register moves per unit, before the gain
constexpr double kSpeck = 0.35;             // dust on the strip
constexpr double kAperture = 1.0 / 1200;    // an element's height, inches

// The factory measurement: 300-dpi clock mode, these registers, shutter and line time.
constexpr int kFactoryMode = 3;
constexpr std::array<std::uint8_t, 3> kFactoryGain{14, 8, 18};
constexpr std::uint32_t kFactoryShutter = 100;
constexpr std::uint32_t kFactoryLine = 2048;
constexpr double kFactoryGreenLevel = 205;  // where the model is scaled to put green
// Preview settings the device keeps its own registers for.
constexpr std::uint32_t kPreviewShutter = 100, kPreviewLine = 1536;

std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double uniform(std::uint64_t& state) { return static_cast<double>(splitmix(state) >> 11) * (2.0 / 9007199254740992.0) - 1.0; }

int binning_of(int mode) { return mode == 1 ? 1 : mode == 2 ? 2 : 4; }

}  // namespace

Optics::Optics(OpticsConfig config) : config_(config)
{
    std::uint64_t state = config_.seed * 0x2545F4914F6CDD1Dull + 17;
    response_.resize(static_cast<std::size_t>(kSensorElements) * 3);
    dark_.resize(response_.size());
    for (int e = 0; e < kSensorElements; ++e) {
        double u = ((e + 0.5 - kGlassFirst) / 1200.0 - kLineMiddle) / 4.6;
        double lamp = 1.0 - config_.fall_off * u * u * u * u;
        for (int c = 0; c < 3; ++c) {
            response_[3 * e + c] = static_cast<float>(lamp * kSensitivity[c] * (1.0 + config_.prnu * uniform(state)));
            dark_[3 * e + c] = static_cast<float>(kDarkPerElement * (1.0 + 0.25 * uniform(state)));
        }
    }
    // A few specks of dust on the strip, inside the travel of the white reference.
    for (int i = 0; i < 8; ++i) {
        double x = kGlassFirst + 400 + (uniform(state) + 1) * 4700;
        double y = -18 + (uniform(state) + 1) * 16;
        double w = 3 + (uniform(state) + 1) * 5, h = 0.5 + (uniform(state) + 1) * 0.75;
        specks_.push_back({x, x + w, y, y + h});
    }
    gauss_.resize(4096);
    for (std::size_t i = 0; i < gauss_.size(); i += 2) {
        double u1 = (uniform(state) + 1) / 2 + 1e-12, u2 = (uniform(state) + 1) / 2;
        double m = std::sqrt(-2 * std::log(u1));
        gauss_[i] = static_cast<float>(m * std::cos(2 * M_PI * u2));
        gauss_[i + 1] = static_cast<float>(m * std::sin(2 * M_PI * u2));
    }

    // Scale the light so the factory measurement puts green at its level, then read the
    // record and the preview registers off the model itself.
    counts_per_unit_ = 1;
    double unit_level = max_level(1, kFactoryGain[1], kFactoryShutter, kFactoryLine, kFactoryMode);
    counts_per_unit_ = kFactoryGreenLevel / unit_level;
    factory_.gain = kFactoryGain;
    factory_.acc_time_us = kFactoryLine;
    factory_.mode = static_cast<std::uint8_t>(binning_of(kFactoryMode));
    factory_.led = kFactoryShutter;
    for (int c = 0; c < 3; ++c)
        factory_.level[c] = static_cast<std::uint8_t>(
            std::min(255.0, std::floor(max_level(c, kFactoryGain[c], kFactoryShutter, kFactoryLine, kFactoryMode))));
    for (int c = 0; c < 3; ++c)
        preview_white_[c] = max_level(c, 0, kPreviewShutter, kPreviewLine, 3) * 256 / (kAfeGain[0] / 1000.0);
}

AfeRegisters Optics::preview_registers(double lamp) const
{
    AfeRegisters r;
    for (int c = 0; c < 3; ++c) {
        double want = 224.0 * 256 / std::max(preview_white_[c] * lamp, 1e-9);
        int reg = 0;
        while (reg < 63 && kAfeGain[reg] / 1000.0 < want) ++reg;
        r.gain[c] = static_cast<std::uint8_t>(reg);
        double dark = 4 * (kDarkPerElement + kDarkCurrent * kPreviewLine);
        double shift = 1280.0 / (kAfeGain[reg] / 1000.0) - dark;
        r.offset[c] = static_cast<std::uint16_t>(std::clamp(128 + std::lround(shift / kOffsetStep), 0L, 255L));
    }
    return r;
}

void Optics::preview_references(const ScanSetup& setup, std::vector<float>& black, std::vector<float>& white)
{
    // The window's pixels at the preview exposure over the strip, without noise; begin()
    // prepares the capture itself afterwards.
    ScanSetup at_set_up = setup;
    at_set_up.shutter = kPreviewShutter;
    at_set_up.timing.shift_time_us = kPreviewLine;
    prepare(at_set_up, false, scene_.lamp);
    const std::size_t ch = setup.channels, n = coef_.size();
    black.resize(n);
    white.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double gain = gain_pattern_[i % ch], dark = dark_px_[i] + shift_pattern_[i % ch];
        black[i] = static_cast<float>(std::clamp(dark * gain, 0.0, 65535.0));
        white[i] = static_cast<float>(std::clamp((config_.strip * coef_[i] + dark) * gain, 0.0, 65535.0));
    }
}

double Optics::element_response(int element, int channel) const { return response_[3 * element + channel]; }

// Noise-free 8-bit maximum of a gain capture over the strip: 8-pixel means over the valid
// width, at offset register 128, as the light calibration measures it.
double Optics::max_level(int channel, int gain, std::uint32_t shutter, std::uint32_t line_us, int mode)
{
    const int b = binning_of(mode);
    const int origin = kGlassFirst / b, valid = (kGlassElements / b) & 0xFF80;
    const double g = kAfeGain[gain] / 1000.0;
    double best = 0;
    for (int p = origin; p + 8 <= origin + valid; p += 8) {
        double sum = 0;
        for (int q = p; q < p + 8; ++q) {
            double s = 0, d = b * kDarkCurrent * line_us;
            for (int e = q * b; e < (q + 1) * b; ++e) {
                s += response_[3 * e + channel];
                d += dark_[3 * e + channel];
            }
            sum += (config_.strip * s * counts_per_unit_ * shutter * line_us / 1000.0 + d) * g;
        }
        best = std::max(best, sum / 8 / 256);
    }
    return best;
}

void Optics::begin(const ScanSetup& setup) { prepare(setup, config_.noise, scene_.lamp); }

void Optics::prepare(const ScanSetup& s, bool noise, double lamp)
{
    noise_on_ = noise;
    const std::uint32_t ch = s.channels, n = s.ccd_pixels;
    const int b = s.binning;
    const double glass = kGlassFirst + scene_.origin_shift;
    first_element_ = static_cast<double>(s.graphic.pixel_start) * b;
    coef_.assign(static_cast<std::size_t>(n) * ch, 0.0f);
    dark_px_.assign(coef_.size(), 0.0f);
    kind_.assign(n, 0);
    x0_.assign(n, 0);
    x1_.assign(n, 0);
    for (auto& entry : cache_) entry.valid = false;
    for (std::size_t i = 0; i < sigma_.size(); ++i)
        sigma_[i] = static_cast<float>(std::sqrt(kReadNoise * kReadNoise + (i + 0.5) * 64 * kShotCounts));
    const double exposure = lamp * counts_per_unit_ * s.shutter * s.timing.shift_time_us / 1000.0;
    auto glass_x = [&](double element) {
        double x = (element - glass) / 1200.0;
        return kLineMiddle + (x - kLineMiddle) / scene_.magnification;
    };
    for (std::uint32_t p = 0; p < n; ++p) {
        int first = (s.graphic.pixel_start + static_cast<int>(p)) * b;
        for (std::uint32_t k = 0; k < ch; ++k) {
            int c = s.single ? s.channel : static_cast<int>(k);
            double light = 0, dark = b * kDarkCurrent * s.timing.shift_time_us;
            for (int e = first; e < first + b && e < kSensorElements; ++e) {
                dark += dark_[3 * e + c];
                if (e >= kShieldLast) light += response_[3 * e + c];
            }
            coef_[p * ch + k] = static_cast<float>(light * exposure);
            dark_px_[p * ch + k] = static_cast<float>(dark);
        }
        double centre = first + b / 2.0;
        if (centre < kShieldLast || first >= kSensorElements) kind_[p] = 0;
        else if (centre < glass || centre >= glass + kGlassElements) kind_[p] = 1;
        else kind_[p] = 2;
        x0_[p] = glass_x(first);
        x1_[p] = glass_x(first + b);
    }
    // Gain and offset by channel slot, repeated over a chunk of pixels so the passes of
    // render() run straight through.
    gain_pattern_.resize(static_cast<std::size_t>(kChunkPixels) * ch);
    shift_pattern_.resize(gain_pattern_.size());
    for (std::uint32_t k = 0; k < ch; ++k) {
        int c = s.single ? s.channel : static_cast<int>(k);
        const auto gain = static_cast<float>(kAfeGain[std::min<int>(s.afe.gain[c], 63)] / 1000.0);
        const auto shift = static_cast<float>((std::min<int>(s.afe.offset[c], 255) - 128) * kOffsetStep);
        for (std::size_t i = k; i < gain_pattern_.size(); i += ch) gain_pattern_[i] = gain, shift_pattern_[i] = shift;
    }

    // The pixels over the glass form one run (the footprint grows with the pixel index).
    seen_lo_ = seen_hi_ = 0;
    framed_.clear();
    for (std::uint32_t p = 0; p < n; ++p) {
        if (kind_[p] == 2 && seen_lo_ == seen_hi_) seen_lo_ = p, seen_hi_ = p + 1;
        else if (kind_[p] == 2) seen_hi_ = p + 1;
        if (kind_[p] == 1) framed_.push_back(p);
    }

    // Which document columns each pixel's footprint covers.
    Columns& cols = columns_;
    cols = Columns{};
    cols.doc = scene_.feeder_view ? scene_.page : scene_.flatbed;
    cols.mirrored = scene_.feeder_view;
    if (!cols.doc) return;
    const Document& doc = *cols.doc;
    cols.lo = doc.width();
    cols.hi = 0;
    for (std::uint32_t p = seen_lo_; p < seen_hi_; ++p) {
        Columns::Footprint f{0, 0, static_cast<std::uint32_t>(cols.weight.size()), 1.0f};
        double a = x0_[p], z = x1_[p];
        if (cols.mirrored) std::tie(a, z) = std::pair(kGlassElements / 1200.0 - z, kGlassElements / 1200.0 - a);
        double u0 = a * doc.ppi(), u1 = z * doc.ppi(), width = u1 - u0;
        int i0 = std::max(0, static_cast<int>(std::floor(u0)));
        int i1 = std::min(doc.width(), static_cast<int>(std::ceil(u1)));
        double inside = 0;
        for (int i = i0; i < i1; ++i) {
            double w = (std::min<double>(u1, i + 1) - std::max<double>(u0, i)) / width;
            if (w <= 0) continue;
            if (f.count == 0) f.first = static_cast<std::uint32_t>(i);
            cols.weight.push_back(static_cast<float>(w));
            ++f.count;
            inside += w;
        }
        f.outside = static_cast<float>(std::max(0.0, 1.0 - inside));
        if (f.count) {
            cols.lo = std::min(cols.lo, static_cast<int>(f.first));
            cols.hi = std::max(cols.hi, static_cast<int>(f.first + f.count));
        }
        cols.feet.push_back(f);
    }
    tmp_.assign(static_cast<std::size_t>(doc.width()) * 3 + 1, 0.0f);
    sums_.assign(4 * cols.feet.size(), 0.0f);
}

void Optics::add_document(const Document& doc, double y0, double y1, double weight, float* rgb)
{
    // Vertical box over the document rows the interval covers, then each pixel's footprint.
    const Columns& cols = columns_;
    const double ppi = doc.ppi();
    int r0 = std::max(0, static_cast<int>(std::floor(y0 * ppi)));
    int r1 = std::min(doc.height(), static_cast<int>(std::ceil(y1 * ppi)));
    if (r1 <= r0) return;
    if (cols.hi <= cols.lo) {
        // No pixel sees the document's columns: beside a narrow one they see what lies around it.
        double total = 0;
        for (int i = r0; i < r1; ++i)
            total += std::max(0.0, std::min<double>(y1 * ppi, i + 1) - std::max<double>(y0 * ppi, i)) / ppi * weight;
        const auto around = static_cast<float>((cols.mirrored ? config_.backing : config_.lid) * total);
        const std::size_t n = kind_.size();
        for (std::size_t c = 0; c < 3; ++c)
            for (std::uint32_t p = seen_lo_; p < seen_hi_; ++p) rgb[c * n + p] += around;
        return;
    }
    // Row by row in order, each sample's sum starting from 0; up to four rows per pass over
    // the line (the document's row cache holds far more than a pass asks for).
    float* tmp = tmp_.data();
    const std::size_t x0 = 3 * static_cast<std::size_t>(cols.lo), x1 = 3 * static_cast<std::size_t>(cols.hi);
    const float* rows[4];
    float row_weight[4];
    int pending = 0;
    bool first_pass = true;
    auto run = [tmp, x0, x1](auto count, const float* const* from, const float* weights, bool first) {
        constexpr int kRows = decltype(count)::value;
        const float* row[kRows > 0 ? kRows : 1];
        float scalar_weight[kRows > 0 ? kRows : 1];
        lanes::F4 w[kRows > 0 ? kRows : 1];
        for (int k = 0; k < kRows; ++k) row[k] = from[k], scalar_weight[k] = weights[k], w[k] = lanes::splat(weights[k]);
        std::size_t x = x0;
        for (; x + 4 <= x1; x += 4) {
            lanes::F4 sum = first ? lanes::splat(0.0f) : lanes::load(tmp + x);
            for (int k = 0; k < kRows; ++k) sum = sum + w[k] * lanes::load(row[k] + x);
            lanes::store(tmp + x, sum);
        }
        for (; x < x1; ++x) {
            float sum = first ? 0.0f : tmp[x];
            for (int k = 0; k < kRows; ++k) sum += scalar_weight[k] * row[k][x];
            tmp[x] = sum;
        }
    };
    auto pass = [&] {
        switch (pending) {
        case 0: run(std::integral_constant<int, 0>{}, rows, row_weight, first_pass); break;
        case 1: run(std::integral_constant<int, 1>{}, rows, row_weight, first_pass); break;
        case 2: run(std::integral_constant<int, 2>{}, rows, row_weight, first_pass); break;
        case 3: run(std::integral_constant<int, 3>{}, rows, row_weight, first_pass); break;
        default: run(std::integral_constant<int, 4>{}, rows, row_weight, first_pass); break;
        }
        pending = 0;
        first_pass = false;
    };
    double total = 0;
    for (int i = r0; i < r1; ++i) {
        double w = (std::min<double>(y1 * ppi, i + 1) - std::max<double>(y0 * ppi, i)) / ppi * weight;
        if (w <= 0) continue;
        total += w;
        rows[pending] = doc.row(i);
        row_weight[pending++] = static_cast<float>(w);
        if (pending == 4) pass();
    }
    if (pending || first_pass) pass();
    const auto background = static_cast<float>((cols.mirrored ? config_.backing : config_.lid) * total);
    // Each pixel's weighted sum over its columns, in column order, the three colours side by
    // side in the lanes of one vector (the fourth lane, from the next column, is not used;
    // tmp_ has room for it at the end). Footprints cover one to three columns mostly. The
    // pixels' sums are then turned into the colour planes four pixels at a time.
    const float* weights = cols.weight.data();
    float* sums = sums_.data();
    const lanes::F4 around = lanes::splat(background);
    const Columns::Footprint* feet = cols.feet.data();
    const std::size_t n = kind_.size(), m = cols.feet.size();
    for (std::size_t q = 0; q < m; ++q) {
        const Columns::Footprint& f = feet[q];
        const float* w = weights + f.at;
        const float* t = tmp + 3 * f.first;
        lanes::F4 sum = lanes::splat(0.0f);
        auto add = [&](std::uint32_t j) { sum = sum + lanes::splat(w[j]) * lanes::load(t + 3 * j); };
        switch (f.count) {
        case 0: break;
        case 1: add(0); break;
        case 2: add(0), add(1); break;
        case 3: add(0), add(1), add(2); break;
        default:
            for (std::uint32_t j = 0; j < f.count; ++j) add(j);
        }
        lanes::store(sums + 4 * q, sum + lanes::splat(f.outside) * around);
    }
    float *red = rgb + seen_lo_, *green = red + n, *blue = green + n;
    std::size_t q = 0;
    for (; q + 4 <= m; q += 4) {
        lanes::F4 a = lanes::load(sums + 4 * q), b = lanes::load(sums + 4 * q + 4), c = lanes::load(sums + 4 * q + 8),
                  d = lanes::load(sums + 4 * q + 12);
        lanes::transpose4(a, b, c, d);
        lanes::store(red + q, lanes::load(red + q) + a);
        lanes::store(green + q, lanes::load(green + q) + b);
        lanes::store(blue + q, lanes::load(blue + q) + c);
    }
    for (; q < m; ++q) red[q] += sums[4 * q], green[q] += sums[4 * q + 1], blue[q] += sums[4 * q + 2];
}

const float* Optics::scene(double a, double z)
{
    const long long ka = std::llround(a * 1e6), kz = std::llround(z * 1e6);
    for (const Cached& entry : cache_)
        if (entry.valid && entry.a == ka && entry.z == kz) return entry.rgb.data();
    Cached& entry = cache_[cache_next_++ % cache_.size()];
    entry.a = ka, entry.z = kz, entry.valid = true;
    const std::size_t n = kind_.size();
    entry.rgb.assign(n * 3, 0.0f);
    float* rgb = entry.rgb.data();
    auto add_uniform = [&](double value) {
        const auto v = static_cast<float>(value);
        for (std::size_t c = 0; c < 3; ++c) {
            float* plane = rgb + c * n;
            for (std::size_t p = seen_lo_, end = seen_hi_; p < end; ++p) plane[p] += v;
        }
    };
    const double len = z - a;
    if (scene_.feeder_view) {
        // Interval in inches of paper past the leading colour row.
        double on_page = 0;
        if (scene_.page) {
            double p0 = std::max(a, 0.0), p1 = std::min(z, scene_.page->height_inches());
            if (p1 > p0) {
                add_document(*scene_.page, p0, p1, 1.0 / len, rgb);
                on_page = (p1 - p0) / len;
            }
        }
        add_uniform(config_.backing * (1.0 - on_page));
    } else {
        // Interval in carriage steps from home.
        auto part = [&](double lo, double hi) { return std::max(0.0, std::min(z, hi) - std::max(a, lo)) / len; };
        double strip = part(kStripFrom, kStripTo);
        if (strip > 0) {
            add_uniform(config_.strip * strip);
            const double b = static_cast<double>(x1_.empty() ? 1 : (x1_[0] - x0_[0]) * 1200 * scene_.magnification);
            for (const Speck& d : specks_) {
                double fy = part(d.y0, d.y1);
                if (fy <= 0) continue;
                for (std::uint32_t p = seen_lo_; p < seen_hi_; ++p) {
                    double e0 = first_element_ + p * b, e1 = e0 + b;
                    double fx = std::max(0.0, std::min(e1, d.x1) - std::max(e0, d.x0)) / b;
                    auto dust = static_cast<float>(fx * fy * (config_.strip - kSpeck));
                    rgb[p] -= dust, rgb[n + p] -= dust, rgb[2 * n + p] -= dust;
                }
            }
        }
        double window = part(kFeederWindowSteps - kWindowReach, kFeederWindowSteps + kWindowReach);
        double glass = part(kGlassStartSteps, 1e9);
        double on_doc = 0;
        if (glass > 0 && scene_.flatbed) {
            double y0 = (std::max(a, kGlassStartSteps) - kGlassStartSteps) / kStepsPerInch;
            double y1 = (z - kGlassStartSteps) / kStepsPerInch;
            double d0 = std::max(y0, 0.0), d1 = std::min(y1, scene_.flatbed->height_inches());
            if (d1 > d0) {
                add_document(*scene_.flatbed, d0, d1, kStepsPerInch / len, rgb);
                on_doc = (d1 - d0) * kStepsPerInch / len;
            }
        }
        add_uniform(config_.lid * (glass - on_doc) + config_.backing * window +
                    config_.frame * std::max(0.0, 1.0 - strip - window - glass));
    }
    for (std::uint32_t p : framed_) rgb[p] = rgb[n + p] = rgb[2 * n + p] = static_cast<float>(config_.frame);
    return rgb;
}

void Optics::render(const ScanSetup& s, const LinePlace& place, std::uint16_t* out)
{
    const std::uint32_t ch = s.channels, n = s.ccd_pixels;
    std::uint64_t state = config_.seed ^ (static_cast<std::uint64_t>(s.serial) << 40) ^
                          (static_cast<std::uint64_t>(place.index) * 0x9E3779B97F4A7C15ull);
    const float* rows[3] = {nullptr, nullptr, nullptr};
    for (std::uint32_t k = 0; k < ch; ++k) {
        const int c = s.single ? s.channel : static_cast<int>(k);
        double a, z;
        if (scene_.feeder_view) {
            // The paper moves; blue sees a paper row first, green 1/75 inch and red 2/75 inch later.
            double lag = (2 - c) / 75.0;
            a = (place.from_steps - scene_.page_stage_steps) / kFeederStepsPerInch - lag - kAperture / 2;
            z = (place.to_steps - scene_.page_stage_steps) / kFeederStepsPerInch - lag + kAperture / 2;
        } else {
            // The carriage moves; red sees a row first, green and blue 1/75 and 2/75 inch behind it.
            double sign = s.motor.backward() ? -1 : 1;
            double p0 = s.start_position + sign * place.from_steps - c * kRowPitchSteps;
            double p1 = s.start_position + sign * place.to_steps - c * kRowPitchSteps;
            a = std::min(p0, p1) - kAperture * kStepsPerInch / 2;
            z = std::max(p0, p1) + kAperture * kStepsPerInch / 2;
        }
        rows[k] = scene(a, z) + static_cast<std::size_t>(c) * n;
    }
    // Sample i is pixel i / ch, channel slot i % ch: the order they are sent in. The
    // line runs in chunks that stay in the first-level cache; a chunk is a whole number of
    // noise words, so the generator's sequence runs on across chunks unchanged.
    float v[kChunkPixels * 3];
    std::int32_t level[kChunkPixels * 3];
    const float* gain = gain_pattern_.data();
    const float* shift = shift_pattern_.data();
    for (std::uint32_t p0 = 0; p0 < n; p0 += kChunkPixels) {
        const std::uint32_t pixels = std::min(kChunkPixels, n - p0);
        const std::size_t total = static_cast<std::size_t>(pixels) * ch, at = static_cast<std::size_t>(p0) * ch;
        const float* coef = coef_.data() + at;
        const float* dark = dark_px_.data() + at;
        // The signal (reflectance times the pixel's light), plus dark signal and offset; the
        // noise level of each sample is its signal in steps of 64 counts, at most 1023 (the
        // clip keeps the conversion in range).
        auto finish = [&](std::size_t i, lanes::F4 signal) {
            lanes::store(v + i, signal + lanes::load(dark + i) + lanes::load(shift + i));
            lanes::store(level + i, lanes::truncate(lanes::clip(signal, lanes::splat(0.0f), lanes::splat(65535.0f))) >> 6);
        };
        std::uint32_t p = 0;
        if (ch == 3) {
            const float *r0 = rows[0] + p0, *r1 = rows[1] + p0, *r2 = rows[2] + p0;
            for (; p + 4 <= pixels; p += 4) {
                lanes::F4 a, b, c;
                lanes::interleave3(lanes::load(r0 + p), lanes::load(r1 + p), lanes::load(r2 + p), a, b, c);
                finish(3 * p, a * lanes::load(coef + 3 * p));
                finish(3 * p + 4, b * lanes::load(coef + 3 * p + 4));
                finish(3 * p + 8, c * lanes::load(coef + 3 * p + 8));
            }
        } else {
            for (; p + 4 <= pixels; p += 4) finish(p, lanes::load(rows[0] + p0 + p) * lanes::load(coef + p));
        }
        for (std::size_t i = static_cast<std::size_t>(p) * ch; i < total; ++i) {
            const float signal = rows[i % ch][p0 + i / ch] * coef[i];
            v[i] = signal + dark[i] + shift[i];
            level[i] = static_cast<std::int32_t>(lanes::clip(signal, 0.0f, 65535.0f)) >> 6;
        }
        std::size_t i = 0;
        if (noise_on_) {
            // Read and shot noise: sigma by the level times a standard normal deviate drawn by
            // 12 bits of the line's generator, five draws per word.
            for (; i + 5 <= total; i += 5) {
                const std::uint64_t bits = splitmix(state);
                v[i] += sigma_[level[i]] * gauss_[bits & 4095];
                v[i + 1] += sigma_[level[i + 1]] * gauss_[(bits >> 12) & 4095];
                v[i + 2] += sigma_[level[i + 2]] * gauss_[(bits >> 24) & 4095];
                v[i + 3] += sigma_[level[i + 3]] * gauss_[(bits >> 36) & 4095];
                v[i + 4] += sigma_[level[i + 4]] * gauss_[(bits >> 48) & 4095];
            }
            if (i < total)
                for (std::uint64_t bits = splitmix(state); i < total; ++i, bits >>= 12) v[i] += sigma_[level[i]] * gauss_[bits & 4095];
        }
        // The gain, the converter's clip to [0, 65535] and rounding (adding the half before
        // clipping to [0.5, 65535.5] is the same).
        std::uint16_t* o = out + at;
        const lanes::F4 half = lanes::splat(0.5f), top = lanes::splat(65535.5f);
        for (i = 0; i + 8 <= total; i += 8) {
            const lanes::F4 a = lanes::clip(lanes::load(v + i) * lanes::load(gain + i) + half, half, top);
            const lanes::F4 b = lanes::clip(lanes::load(v + i + 4) * lanes::load(gain + i + 4) + half, half, top);
            lanes::store_low16(o + i, lanes::truncate(a), lanes::truncate(b));
        }
        for (; i < total; ++i)
            o[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(lanes::clip(v[i] * gain[i] + 0.5f, 0.5f, 65535.5f)));
    }
}

}  // namespace quorvel::emu
