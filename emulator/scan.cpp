#include "emulator/scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvel::emu {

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
    work_.resize(ccd_.size());
    avg_.resize(static_cast<std::size_t>(setup_.out_pixels) * setup_.channels);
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

void ScanStream::process(std::uint32_t line, std::uint8_t* out)
{
    const ScanSetup& s = setup_;
    const std::uint32_t ch = s.channels;
    const std::uint32_t n_out = s.out_pixels * ch;
    if (pattern_) {
        for (std::uint32_t i = 0; i < n_out; ++i)
            avg_[i] = pattern_sample(line, i / ch, s.single ? s.channel : i % ch);
    } else {
        const std::uint32_t n = s.ccd_pixels * ch;
        if (renderer_) renderer_->render(s, place(line), ccd_.data());
        else std::fill(ccd_.begin(), ccd_.end(), 0);
        if (s.graphic.shading & 0x80) {
            if (shade_scale_.empty()) prepare_shading();
            for (std::uint32_t k = 0; k < n; ++k)
                work_[k] = std::min(std::max((static_cast<float>(ccd_[k]) - shade_black_[k]) * shade_scale_[k], 0.0f), 65535.0f);
        } else if (s.graphic.shading & 0x40) {
            // The white reference leaves the dark level behind: it is sent as white minus black.
            for (std::uint32_t k = 0; k < n; ++k) {
                int c = s.single ? s.channel : static_cast<int>(k % ch);
                bool odd = ((s.graphic.pixel_start + k / ch) & 1) != 0;
                work_[k] = std::max(0.0f, static_cast<float>(ccd_[k]) - s.offsets.black_for(c, odd));
            }
        } else {
            for (std::uint32_t k = 0; k < n; ++k) work_[k] = ccd_[k];
        }
        // Device averaging: output pixel j is the area mean of CCD pixels [j d/n, (j+1) d/n).
        const int num = s.averaging.num, den = s.averaging.den;
        if (num == 1 && den == 1) {
            std::copy(work_.begin(), work_.begin() + n_out, avg_.begin());
        } else if (num == 1 && den == 2) {
            for (std::uint32_t j = 0; j < s.out_pixels; ++j)
                for (std::uint32_t c = 0; c < ch; ++c)
                    avg_[j * ch + c] = 0.5f * (work_[2 * j * ch + c] + work_[(2 * j + 1) * ch + c]);
        } else if (num == 1) {
            const float inv = 1.0f / static_cast<float>(den);
            for (std::uint32_t j = 0; j < s.out_pixels; ++j)
                for (std::uint32_t c = 0; c < ch; ++c) {
                    float sum = 0;
                    const float* src = &work_[(static_cast<std::size_t>(j) * den) * ch + c];
                    for (int i = 0; i < den; ++i) sum += src[static_cast<std::size_t>(i) * ch];
                    avg_[j * ch + c] = sum * inv;
                }
        } else {
            const double width = static_cast<double>(den) / num;
            for (std::uint32_t j = 0; j < s.out_pixels; ++j) {
                double lo = j * width, hi = (j + 1) * width;
                for (std::uint32_t c = 0; c < ch; ++c) {
                    double sum = 0;
                    for (auto p = static_cast<std::uint32_t>(lo); p < hi && p < s.ccd_pixels; ++p) {
                        double w = std::min<double>(hi, p + 1) - std::max<double>(lo, p);
                        sum += w * work_[p * ch + c];
                    }
                    avg_[j * ch + c] = static_cast<float>(sum / width);
                }
            }
        }
        if (s.graphic.gamma & 0x80) {
            for (std::uint32_t k = 0; k < ch; ++k) {
                const std::uint16_t* table = gamma[s.single ? s.channel : k].data();
                for (std::uint32_t i = k; i < n_out; i += ch) {
                    auto v = static_cast<std::uint32_t>(std::min(std::max(avg_[i], 0.0f), 65535.0f) + 0.5f);
                    std::uint32_t v12 = table[std::min<std::uint32_t>(v, 65535) >> 4] & 0x0FFF;
                    avg_[i] = static_cast<float>((v12 << 4) | (v12 >> 8));
                }
            }
        }
    }
    // Depth: 16 bits little-endian, 8 bits the high byte, 1 bit by the threshold, MSB first.
    if (s.depth == 16) {
        for (std::uint32_t i = 0; i < n_out; ++i) {
            auto v = static_cast<std::uint32_t>(std::clamp(avg_[i] + 0.5f, 0.0f, 65535.0f));
            out[2 * i] = static_cast<std::uint8_t>(v);
            out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    } else if (s.depth == 8) {
        for (std::uint32_t i = 0; i < n_out; ++i)
            out[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(std::min(std::max(avg_[i] + 0.5f, 0.0f), 65535.0f)) >> 8);
    } else {
        std::memset(out, 0, n_out / 8);
        for (std::uint32_t i = 0; i < n_out / 8 * 8; ++i) {
            auto v8 = static_cast<std::uint32_t>(std::clamp(avg_[i] + 0.5f, 0.0f, 65535.0f)) >> 8;
            if (v8 >= s.graphic.threshold) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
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
