#include "emulator/scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "emulator/lanes.h"

namespace quorvel::emu {

namespace {
// Output pixels per pass of process(): the samples of a pass stay in the first-level cache.
// A multiple of 3 (so a pass of 3:n averaging starts on a CCD pixel boundary) and of 8
// samples (so line art starts on a byte).
constexpr std::uint32_t kChunk = 240;
}  // namespace

Averaging averaging_for_code(std::uint8_t code)
{
    switch (code & 0xF0) {
    case 0x00: return {1, 1};
    case 0xA0: return {3, 4};
    case 0x10: return {1, 2};
    case 0xB0: return {3, 8};
    case 0x20: return {1, 4};
    case 0x30: return {1, 8};
    case 0x40: return {1, 16};
    case 0x50: return {1, 32};
    default: return {1, 1, false};
    }
}

std::uint16_t ScanStream::pattern_sample(std::uint32_t line, std::uint32_t pixel, std::uint32_t channel)
{
    return static_cast<std::uint16_t>((channel << 14) | ((line & 63) << 8) | (pixel & 255));
}

ScanStream::ScanStream(ScanSetup setup, LineRenderer* renderer, bool pattern, Hooks hooks)
    : setup_(std::move(setup)), renderer_(renderer), pattern_(pattern), hooks_(std::move(hooks))
{
    ccd_.resize(static_cast<std::size_t>(setup_.ccd_pixels) * setup_.channels);
    // Pass buffers (see process()): the CCD pixels of kChunk output pixels, one more where
    // an area mean reaches into a neighbour, and a spare lane for the averaging.
    const auto den = static_cast<std::size_t>(std::max(setup_.averaging.den, 1));
    work_.resize((kChunk * den + 2) * setup_.channels + 4);
    avg_.resize(static_cast<std::size_t>(kChunk) * setup_.channels + 4);
    v16_.resize(avg_.size());
    if (!pattern_ && renderer_) renderer_->begin(setup_);
}

LinePlace ScanStream::place(std::uint32_t line) const
{
    LinePlace p;
    p.index = line;
    double t = setup_.read_start_us + static_cast<double>(line) * setup_.timing.shift_time_us;
    p.start_us = static_cast<double>(setup_.start_us) + t;
    if (setup_.motor_runs) {
        p.from_steps = setup_.profile.steps_at(t);
        p.to_steps = setup_.profile.steps_at(t + setup_.timing.shift_time_us);
    }
    return p;
}

double ScanStream::steps_at(double device_us) const
{
    if (!setup_.motor_runs) return 0;
    return setup_.profile.steps_at(device_us - static_cast<double>(setup_.start_us));
}

void ScanStream::prepare_shading()
{
    // Each sample's black and white references come back from its table word exactly as the
    // host packed them: low (8 - TBC) bits black deviation << black shift, the rest white
    // deviation << white shift, on top of the per-colour bases of IMAGE_OFFSET_CMD.
    const std::uint32_t n = setup_.ccd_pixels * setup_.channels;
    shade_black_.assign(n, 0.0f);
    shade_scale_.assign(n, 1.0f);
    if (preview_white.size() == n && preview_black.size() == n) {
        for (std::uint32_t k = 0; k < n; ++k) {
            shade_black_[k] = preview_black[k];
            shade_scale_[k] = static_cast<float>(white_target / std::max(double{preview_white[k]} - preview_black[k], 1.0));
        }
        return;
    }
    const unsigned tbc = std::min<unsigned>(setup_.graphic.shading & 0x0F, 8);
    const unsigned black_bits = 8 - tbc;
    const unsigned sb = setup_.graphic.tbshc & 0x0F;
    const unsigned sw = setup_.graphic.tbshc >> 4;
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint32_t word = k < shading_table.size() ? shading_table[k] : 0;
        std::uint32_t pixel = k / setup_.channels;
        int c = setup_.single ? setup_.channel : static_cast<int>(k % setup_.channels);
        bool odd = ((setup_.graphic.pixel_start + pixel) & 1) != 0;
        double black = setup_.offsets.black_for(c, odd) + (static_cast<double>(word & ((1u << black_bits) - 1)) * (1u << sb));
        double white = setup_.offsets.white[c] + static_cast<double>(word >> black_bits) * (1u << sw);
        shade_black_[k] = static_cast<float>(black);
        shade_scale_[k] = static_cast<float>(white_target / std::max(white, 1.0));
    }
}

void ScanStream::prepare_tone()
{
    // The tone table maps v >> 4 to a 12-bit value sent as (v12 << 4 | v12 >> 8); compose
    // both into one 16-bit table per sample slot of a pixel.
    const std::uint32_t ch = setup_.channels;
    tone_.assign(static_cast<std::size_t>(ch) * 4096, 0);
    for (std::uint32_t k = 0; k < ch; ++k) {
        const std::vector<std::uint16_t>& table = gamma[setup_.single ? setup_.channel : static_cast<int>(k)];
        for (std::uint32_t i = 0; i < 4096; ++i) {
            std::uint32_t v12 = (i < table.size() ? table[i] : 0) & 0x0FFF;
            tone_[k * 4096 + i] = static_cast<std::uint16_t>((v12 << 4) | (v12 >> 8));
        }
    }
}

namespace {

// Device averaging of output pixels [j0, j1), `ch` samples per pixel (1 or 3, a constant so
// the loops unroll): output pixel j is the area mean of CCD pixels [j d/n, (j+1) d/n).
// `in` holds the CCD samples from pixel p0 on, `out` gets the pass's output samples.
template <std::uint32_t ch>
void average(const Averaging& a, const float* in, std::uint32_t p0, std::uint32_t ccd_pixels, std::uint32_t j0,
             std::uint32_t j1, float* out)
{
    const int num = a.num, den = a.den;
    const std::uint32_t m = j1 - j0;
    if (num == 1 && den == 1) {
        std::copy_n(in, static_cast<std::size_t>(m) * ch, out);
    } else if (num == 1 && den == 2) {
        // Colour: the first three lanes of the pixel pair's two loads (`in` and `out` have a
        // lane to spare at the end); one channel: even and odd samples.
        const lanes::F4 half = lanes::splat(0.5f);
        std::uint32_t j = 0;
        if (ch == 3) {
            for (; j < m; ++j) lanes::store(out + 3 * j, half * (lanes::load(in + 6 * j) + lanes::load(in + 6 * j + 3)));
        } else {
            for (; j + 4 <= m; j += 4) {
                lanes::F4 even, odd;
                lanes::deinterleave2(lanes::load(in + 2 * j), lanes::load(in + 2 * j + 4), even, odd);
                lanes::store(out + j, half * (even + odd));
            }
        }
        for (; j < m; ++j)
            for (std::uint32_t c = 0; c < ch; ++c) out[j * ch + c] = 0.5f * (in[2 * j * ch + c] + in[(2 * j + 1) * ch + c]);
    } else if (num == 1) {
        const float inv = 1.0f / static_cast<float>(den);
        for (std::uint32_t j = 0; j < m; ++j)
            for (std::uint32_t c = 0; c < ch; ++c) {
                float sum = 0;
                const float* src = &in[(static_cast<std::size_t>(j) * den) * ch + c];
                for (int i = 0; i < den; ++i) sum += src[static_cast<std::size_t>(i) * ch];
                out[j * ch + c] = sum * inv;
            }
    } else {
        const double width = static_cast<double>(den) / num;
        for (std::uint32_t j = j0; j < j1; ++j) {
            double lo = j * width, hi = (j + 1) * width;
            for (std::uint32_t c = 0; c < ch; ++c) {
                double sum = 0;
                for (auto p = static_cast<std::uint32_t>(lo); p < hi && p < ccd_pixels; ++p) {
                    double w = std::min<double>(hi, p + 1) - std::max<double>(lo, p);
                    sum += w * in[(p - p0) * ch + c];
                }
                out[(j - j0) * ch + c] = static_cast<float>(sum / width);
            }
        }
    }
}

// The 16-bit value of each sample: rounded and clipped, then, with `tone`, through the
// tone table of its slot (v >> 4 indexes the 4096 entries).
template <std::uint32_t ch>
void to_16_bits(const float* avg, std::uint32_t samples, const std::uint16_t* tone, std::uint16_t* v16)
{
    const lanes::F4 half = lanes::splat(0.5f);
    std::uint32_t i = 0;
    if (!tone) {
        const lanes::F4 zero = lanes::splat(0.0f), top = lanes::splat(65535.0f);
        for (; i + 8 <= samples; i += 8)
            lanes::store_low16(v16 + i, lanes::truncate(lanes::clip(lanes::load(avg + i) + half, zero, top)),
                               lanes::truncate(lanes::clip(lanes::load(avg + i + 4) + half, zero, top)));
        for (; i < samples; ++i) v16[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(lanes::clip(avg[i] + 0.5f, 0.0f, 65535.0f)));
        return;
    }
    // Clip to [0, 65535] then add the half, written as adding the half then clipping to
    // [0.5, 65535.5] (the same); the look-ups follow.
    std::int32_t index[kChunk * 3];
    const lanes::F4 top = lanes::splat(65535.5f);
    for (; i + 4 <= samples; i += 4) lanes::store(index + i, lanes::truncate(lanes::clip(lanes::load(avg + i) + half, half, top)) >> 4);
    for (; i < samples; ++i) index[i] = static_cast<std::int32_t>(lanes::clip(avg[i] + 0.5f, 0.5f, 65535.5f)) >> 4;
    for (i = 0; i < samples; i += ch)
        for (std::uint32_t k = 0; k < ch; ++k) v16[i + k] = tone[k * 4096 + index[i + k]];
}

}  // namespace

void ScanStream::process(std::uint32_t line, std::uint8_t* out)
{
    const ScanSetup& s = setup_;
    const std::uint32_t ch = s.channels;
    const std::uint32_t n_out = s.out_pixels * ch;
    const bool toned = !pattern_ && (s.graphic.gamma & 0x80) != 0;
    if (!pattern_) {
        if (renderer_) renderer_->render(s, place(line), ccd_.data());
        else std::fill(ccd_.begin(), ccd_.end(), 0);
        if ((s.graphic.shading & 0x80) && shade_scale_.empty()) prepare_shading();
        if ((s.graphic.shading & 0xC0) == 0x40 && white_black_.empty()) {
            white_black_.resize(ccd_.size());
            for (std::size_t k = 0; k < ccd_.size(); ++k) {
                int c = s.single ? s.channel : static_cast<int>(k % ch);
                bool odd = ((s.graphic.pixel_start + k / ch) & 1) != 0;
                white_black_[k] = static_cast<float>(s.offsets.black_for(c, odd));
            }
        }
        if (toned && tone_.empty()) prepare_tone();
    }
    if (s.depth == 1) std::memset(out, 0, n_out / 8);
    const int num = s.averaging.num, den = s.averaging.den;
    const double width = static_cast<double>(den) / num;
    float* work = work_.data();
    float* avg = avg_.data();
    std::uint16_t* v16 = v16_.data();
    for (std::uint32_t j0 = 0; j0 < s.out_pixels; j0 += kChunk) {
        const std::uint32_t j1 = std::min(s.out_pixels, j0 + kChunk);
        const std::uint32_t samples = (j1 - j0) * ch;
        if (pattern_) {
            for (std::uint32_t i = 0; i < samples; ++i)
                avg[i] = pattern_sample(line, j0 + i / ch, s.single ? s.channel : i % ch);
        } else {
            // The CCD pixels the pass's output pixels cover (the first as the area mean finds it).
            std::uint32_t p0 = j0 * static_cast<std::uint32_t>(den), p1 = j1 * static_cast<std::uint32_t>(den);
            if (num != 1) {
                p0 = static_cast<std::uint32_t>(j0 * width);
                p1 = std::min(s.ccd_pixels, static_cast<std::uint32_t>(std::ceil(j1 * width)));
            }
            const std::size_t at = static_cast<std::size_t>(p0) * ch, n = static_cast<std::size_t>(p1 - p0) * ch;
            const std::uint16_t* ccd = ccd_.data() + at;
            std::size_t k = 0;
            if (s.graphic.shading & 0x80) {
                const float* black = shade_black_.data() + at;
                const float* scale = shade_scale_.data() + at;
                const lanes::F4 zero = lanes::splat(0.0f), top = lanes::splat(65535.0f);
                for (; k + 4 <= n; k += 4)
                    lanes::store(work + k, lanes::clip((lanes::load_u16(ccd + k) - lanes::load(black + k)) * lanes::load(scale + k), zero, top));
                for (; k < n; ++k) work[k] = lanes::clip((static_cast<float>(ccd[k]) - black[k]) * scale[k], 0.0f, 65535.0f);
            } else if (s.graphic.shading & 0x40) {
                // The white reference leaves the dark level behind: it is sent as white minus black.
                const float* black = white_black_.data() + at;
                const lanes::F4 zero = lanes::splat(0.0f), top = lanes::splat(65535.0f);
                for (; k + 4 <= n; k += 4) lanes::store(work + k, lanes::clip(lanes::load_u16(ccd + k) - lanes::load(black + k), zero, top));
                for (; k < n; ++k) work[k] = lanes::clip(static_cast<float>(ccd[k]) - black[k], 0.0f, 65535.0f);
            } else {
                for (; k < n; ++k) work[k] = ccd[k];
            }
            if (ch == 3) average<3>(s.averaging, work, p0, s.ccd_pixels, j0, j1, avg);
            else average<1>(s.averaging, work, p0, s.ccd_pixels, j0, j1, avg);
        }
        const std::uint16_t* tone = toned ? tone_.data() : nullptr;
        if (ch == 3) to_16_bits<3>(avg, samples, tone, v16);
        else to_16_bits<1>(avg, samples, tone, v16);
        // Depth: 16 bits little-endian, 8 bits the high byte, 1 bit by the threshold, MSB first.
        const std::uint32_t i0 = j0 * ch;
        if (s.depth == 16) {
            for (std::uint32_t i = 0; i < samples; ++i) {
                out[2 * (i0 + i)] = static_cast<std::uint8_t>(v16[i]);
                out[2 * (i0 + i) + 1] = static_cast<std::uint8_t>(v16[i] >> 8);
            }
        } else if (s.depth == 8) {
            std::uint32_t i = 0;
            for (; i + 16 <= samples; i += 16) lanes::store_high8(out + i0 + i, v16 + i);
            for (; i < samples; ++i) out[i0 + i] = static_cast<std::uint8_t>(v16[i] >> 8);
        } else {
            for (std::uint32_t i = i0; i < std::min(i0 + samples, n_out / 8 * 8); ++i)
                if ((v16[i - i0] >> 8) >= s.graphic.threshold) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        }
    }
}

double ScanStream::next_block(Bytes& out)
{
    const ScanSetup& s = setup_;
    std::uint32_t lines = std::min(s.lc, s.lines - next_line_);
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(lines) * s.bytes_per_line + 8, 0);
    for (std::uint32_t i = 0; i < lines; ++i)
        process(next_line_ + i, out.data() + at + static_cast<std::size_t>(i) * s.bytes_per_line);
    next_line_ += lines;
    double end_rel = s.read_start_us + static_cast<double>(next_line_) * s.timing.shift_time_us;
    double end_us = static_cast<double>(s.start_us) + end_rel;
    double travelled = s.motor_runs ? s.profile.steps_at(end_rel) - s.profile.steps_at(s.read_start_us) : 0;
    std::uint8_t* trailer = out.data() + out.size() - 8;
    Trailer t{0, static_cast<std::uint32_t>(std::max(0.0, travelled))};
    if (hooks_.trailer) t = hooks_.trailer(block_, travelled);
    const std::uint32_t steps = t.steps;
    const std::uint8_t bits = t.bits;
    // Bit 5 means a device error while bit 6 (page end) is clear, so an ordinary step count
    // keeps to 13 bits.
    trailer[4] = static_cast<std::uint8_t>(steps);
    if (bits & 0x40) trailer[5] = static_cast<std::uint8_t>((bits & 0x80) | 0x40 | ((steps >> 8) & 0x3F));
    else trailer[5] = static_cast<std::uint8_t>((bits & 0xA0) | ((steps >> 8) & 0x1F));
    ++block_;
    return end_us;
}

}  // namespace quorvel::emu
