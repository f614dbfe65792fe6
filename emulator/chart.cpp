// The built-in test chart, drawn row by row with exact area coverage at any resolution.
#include <algorithm>
#include <cmath>

#include "emulator/document.h"
#include "emulator/lanes.h"

namespace quorvel::emu {
namespace {

using namespace chart;

class ChartDocument : public Document {
public:
    // Pixel sizes are rounded to the nearest whole: 8.5 inches at 300 ppi is 2550. The sizes in
    // inches are kept as well, because the ruler limits are worked out in inches.
    ChartDocument(double ppi, double width_inches, double height_inches)
        : Document(static_cast<int>(width_inches * ppi + 0.5), static_cast<int>(height_inches * ppi + 0.5), ppi),
          width_in_(width_inches), height_in_(height_inches) {}

protected:
    // Paints the row between y / ppi and (y + 1) / ppi inches. The paper goes first because shapes
    // blend into what the buffer already holds, so their order matters; rgb needs three floats per
    // pixel.
    void draw_row(int y, float* rgb) const override
    {
        const double top = y / ppi(), bottom = (y + 1) / ppi();
        Row row{rgb, width(), ppi(), top, bottom};
        std::fill(rgb, rgb + 3 * width(), static_cast<float>(kPaper));

        // Rulers: a tick every 0.1 inch, longer every half inch and every inch. (A tick
        // that misses this row paints nothing; the checks only save the calls.)
        const bool top_ruler = bottom > kRulerTop && top < kRulerTop + 0.3;
        // Ends only when a tick is past the limits of both rulers, since the longer side still
        // needs ticks after the shorter is done. Each position comes from k, so rounding does not
        // add up along the ruler.
        for (int k = 0;; ++k) {
            double at = kRulerFirst + 0.1 * k;
            if (at > width_in_ - kMargin - 0.3 && at > height_in_ - kMargin - 0.3) break;
            double length = k % 10 == 0 ? 0.3 : k % 5 == 0 ? 0.2 : 0.1;
            if (top_ruler && at < width_in_ - kMargin - 0.3)
                row.rect(at - kTickWidth / 2, at + kTickWidth / 2, kRulerTop, kRulerTop + length, ink());
            if (at < height_in_ - kMargin - 0.3 && at + kTickWidth / 2 > top && at - kTickWidth / 2 < bottom)
                row.rect(kRulerLeft, kRulerLeft + length, at - kTickWidth / 2, at + kTickWidth / 2, ink());
        }
        if (bottom > kRampTop && top < kRampBottom) row.ramp();
        // No row check is needed here: rect returns at once when the patch and the row do not
        // overlap.
        for (std::size_t i = 0; i < kGrays.size(); ++i) {
            double left = kPatchLeft + i * (kPatchWidth + kPatchGap);
            float g = static_cast<float>(kGrays[i]);
            row.rect(left, left + kPatchWidth, kPatchTop, kPatchBottom, {g, g, g});
        }
        for (std::size_t i = 0; i < kColours.size(); ++i) {
            double left = kPatchLeft + i * (kPatchWidth + kPatchGap);
            const auto& c = kColours[i];
            row.rect(left, left + kPatchWidth, kColourTop, kColourBottom,
                     {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])});
        }
        for (double left : kEdgeLeft) row.slanted_square(left + kEdgeSize / 2, kEdgeTop + kEdgeSize / 2);
        // Line pairs: vertical bars, and below them horizontal bars, at each frequency.
        for (std::size_t g = 0; g < kPairsPerInch.size(); ++g) {
            double left = kPairsLeft + g * (kPairsGroupWidth + 0.1);
            double period = 1.0 / kPairsPerInch[g];
            if (bottom > kPairsTop && top < kPairsTop + kPairsHeight)
                for (double x = left; x + period / 2 <= left + kPairsGroupWidth + 1e-9; x += period)
                    row.rect(x, x + period / 2, kPairsTop, kPairsTop + kPairsHeight, ink());
            double ytop = kPairsTop + kPairsHeight + 0.1;
            if (bottom > ytop && top < ytop + kPairsHeight)
                for (double yb = ytop; yb + period / 2 <= ytop + kPairsHeight + 1e-9; yb += period)
                    row.rect(left, left + kPairsGroupWidth, yb, yb + period / 2, ink());
        }
        for (const auto& c : kCrosses) {
            row.rect(c[0] - kCrossArm, c[0] + kCrossArm, c[1] - kCrossWidth / 2, c[1] + kCrossWidth / 2, ink());
            row.rect(c[0] - kCrossWidth / 2, c[0] + kCrossWidth / 2, c[1] - kCrossArm, c[1] + kCrossArm, ink());
        }
    }

private:
    static std::array<float, 3> ink() { return {static_cast<float>(kInk), static_cast<float>(kInk), static_cast<float>(kInk)}; }

    struct Row {
        float* rgb;
        int width;
        double ppi, top, bottom;

        // Paints [x0, x1) x [y0, y1) (inches) with the area each pixel of this row has in it.
        void rect(double x0, double x1, double y0, double y1, std::array<float, 3> colour, double weight = 1.0) const
        {
            // The share of the row's height that the rectangle covers, 1 for a full row. At 300
            // ppi, a rectangle that starts at 10.5 / 300 inch and runs on downwards gives row 10 a
            // share of 0.5.
            double fy = (std::min(y1, bottom) - std::max(y0, top)) * ppi * weight;
            if (fy <= 0 || x1 <= x0) return;
            // Clips to the pixels of the row. With edges at 10.25 and 13.5 pixels, first is 10 and
            // last is 13; a right edge at exactly 13 would make last 12.
            int first = std::max(0, static_cast<int>(std::floor(x0 * ppi)));
            int last = std::min(width - 1, static_cast<int>(std::ceil(x1 * ppi)) - 1);
            auto pixel = [&](int x) {
                double fx = std::min(x1 * ppi, x + 1.0) - std::max(x0 * ppi, static_cast<double>(x));
                if (fx >= 1.0 && fy >= 1.0) {
                    rgb[3 * x] = colour[0], rgb[3 * x + 1] = colour[1], rgb[3 * x + 2] = colour[2];
                } else {
                    const auto f = static_cast<float>(std::clamp(fx * fy, 0.0, 1.0));
                    for (int c = 0; c < 3; ++c) rgb[3 * x + c] += f * (colour[c] - rgb[3 * x + c]);
                }
            };
            // Pixels wholly inside [x0, x1) across have fx = 1 exactly: one coverage for all.
            const int a = std::max(first, static_cast<int>(std::ceil(x0 * ppi)));
            // With those edges a is 11 and b is 13: pixels 11 and 12 are whole, while 10 is
            // covered by 0.75 and 13 by 0.5.
            const int b = std::min(last + 1, static_cast<int>(std::floor(x1 * ppi)));
            // No pixel is wholly inside. From 10.2 to 10.7, a is 11 and b is 10, and the two edge
            // loops below would both paint pixel 10, so this case has its own loop.
            if (a >= b) {
                for (int x = first; x <= last; ++x) pixel(x);
                return;
            }
            for (int x = first; x < a; ++x) pixel(x);
            if (fy >= 1.0) {
                for (int x = a; x < b; ++x) rgb[3 * x] = colour[0], rgb[3 * x + 1] = colour[1], rgb[3 * x + 2] = colour[2];
            } else {
                blend(3 * a, 3 * b, static_cast<float>(std::clamp(fy, 0.0, 1.0)), colour);
            }
            for (int x = b; x <= last; ++x) pixel(x);
        }

        // rgb[i] += f * (colour - rgb[i]) for i in [i0, i1), i0 a pixel's first sample;
        // four pixels at a time.
        void blend(int i0, int i1, float f, std::array<float, 3> colour) const
        {
            // The colour repeats every three samples and a lane holds four, so loads at offsets 0,
            // 1 and 2 give RGBR, GBRG and BRGB, the order of the twelve samples in four pixels.
            const float pattern[6] = {colour[0], colour[1], colour[2], colour[0], colour[1], colour[2]};
            const lanes::F4 k = lanes::splat(f), c0 = lanes::load(pattern), c1 = lanes::load(pattern + 1),
                            c2 = lanes::load(pattern + 2);
            int i = i0;
            for (; i + 12 <= i1; i += 12) {
                float* p = rgb + i;
                lanes::F4 v0 = lanes::load(p), v1 = lanes::load(p + 4), v2 = lanes::load(p + 8);
                lanes::store(p, v0 + k * (c0 - v0));
                lanes::store(p + 4, v1 + k * (c1 - v1));
                lanes::store(p + 8, v2 + k * (c2 - v2));
            }
            // Up to three pixels are left over; counting from i0 keeps the channels in step.
            for (; i < i1; ++i) rgb[i] += f * (colour[(i - i0) % 3] - rgb[i]);
        }

        // Shades each pixel by the ramp's value at its centre, blended by coverage. The left end
        // is not clipped to zero as in rect, so kRampLeft must not be negative.
        void ramp() const
        {
            double fy = (std::min(kRampBottom, bottom) - std::max(kRampTop, top)) * ppi;
            int first = static_cast<int>(std::floor(kRampLeft * ppi));
            int last = std::min(width - 1, static_cast<int>(std::ceil(kRampRight * ppi)) - 1);
            for (int x = first; x <= last; ++x) {
                double fx = std::min(kRampRight * ppi, x + 1.0) - std::max(kRampLeft * ppi, static_cast<double>(x));
                double centre = (x + 0.5) / ppi;
                double t = std::clamp((centre - kRampLeft) / (kRampRight - kRampLeft), 0.0, 1.0);
                auto v = static_cast<float>(kRampDark + t * (kRampLight - kRampDark));
                auto f = static_cast<float>(std::clamp(fx * fy, 0.0, 1.0));
                for (int c = 0; c < 3; ++c) rgb[3 * x + c] += f * (v - rgb[3 * x + c]);
            }
        }

        // A dark square turned by a few degrees: edges for slanted-edge measurements.
        void slanted_square(double cx, double cy) const
        {
            const double half = kEdgeSize / 2, a = kEdgeAngleDegrees * M_PI / 180;
            // Half the height of the turned square, used to skip rows it cannot touch: a half side
            // of 1 at 5 degrees gives 0.996 + 0.087 = 1.083.
            const double reach = half * (std::cos(a) + std::sin(a));
            if (bottom < cy - reach || top > cy + reach) return;
            const double ca = std::cos(a), sa = std::sin(a);
            constexpr int kSub = 4;
            for (int s = 0; s < kSub; ++s) {
                double y = top + (s + 0.5) * (bottom - top) / kSub - cy;
                // |x ca + y sa| <= half and |-x sa + y ca| <= half
                double lo = -1e9, hi = 1e9;
                // Narrows lo and hi to the x that meet the condition. The ends swap when k is
                // negative, hence min and max. With half 1, k 0.5 and c 0.2 the range is -2.4 to
                // 1.6.
                auto clip = [&](double k, double c) {  // |k x + c| <= half
                    if (std::abs(k) < 1e-12) {
                        // With k near zero the condition does not depend on x, so it admits the
                        // whole line or nothing. An empty range stays empty, as later clips only
                        // raise lo and lower hi.
                        if (std::abs(c) > half) lo = 1, hi = 0;
                        return;
                    }
                    double a1 = (-half - c) / k, a2 = (half - c) / k;
                    lo = std::max(lo, std::min(a1, a2));
                    hi = std::min(hi, std::max(a1, a2));
                };
                clip(ca, y * sa);
                clip(-sa, y * ca);
                if (hi > lo) {
                    double y0 = top + s * (bottom - top) / kSub;
                    rect(cx + lo, cx + hi, y0, y0 + (bottom - top) / kSub, {0.05f, 0.05f, 0.05f});
                }
            }
        }
    };

    double width_in_, height_in_;
};

}  // namespace

std::shared_ptr<Document> Document::chart(double ppi, double width_inches, double height_inches)
{
    return std::make_shared<ChartDocument>(ppi, width_inches, height_inches);
}

}  // namespace quorvel::emu
