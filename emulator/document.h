// Originals the emulated scanner can see: a PNG file, a uniform sheet, or the built-in test
// chart drawn analytically at any resolution. Pixel values are linear reflectances
// (value / maximum value, per channel; a gray image is neutral); the size in inches comes
// from the resolution (a PNG's pHYs, 300 ppi without one).
//
// Rows are produced on demand and cached, so a 600 ppi chart costs a few rows of memory.
// The cache holds what the three colour rows of a line look at (2/75 inch of rows) and
// some more, and no more than that: a row is rewritten while its memory is still near
// the processor.
// A document is not safe to read from two threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::emu {

// The largest document the emulator takes, in pixels: twice the bed (8.5 x 11.7 inches)
// each way at 2400 ppi. Anything larger is refused before its pixels are read.
struct DocumentSize {
    std::uint64_t width;
    std::uint64_t height;
};
inline constexpr DocumentSize kLargestDocument{2 * 20400, 2 * 28080};

// Thrown for a document beyond kLargestDocument; the message gives both sizes.
class DocumentTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Throws DocumentTooLarge when `name`, of this many pixels, exceeds the limit.
void check_document_size(const std::string& name, std::uint64_t width, std::uint64_t height);

class Document {
public:
    Document(int width, int height, double ppi);
    virtual ~Document() = default;
    int width() const { return width_; }
    int height() const { return height_; }
    double ppi() const { return ppi_; }
    double width_inches() const { return width_ / ppi_; }
    double height_inches() const { return height_ / ppi_; }
    // Row y (0 <= y < height()), `width()` RGB triples of linear reflectance.
    const float* row(int y) const;

    // A PNG file, held at its own depth and channel count (png_document.cpp). Throws
    // std::runtime_error naming the file when it cannot be read, is not a regular file or
    // declares more pixels than its size can hold, DocumentTooLarge when its header
    // declares more than kLargestDocument.
    static std::shared_ptr<Document> load_png(const std::string& path);
    static std::shared_ptr<Document> uniform(std::array<float, 3> rgb, double width_inches, double height_inches,
                                             double ppi = 100);
    // The test chart (see chart.cpp for its layout) on a page of the given size.
    static std::shared_ptr<Document> chart(double ppi = 600, double width_inches = 8.5, double height_inches = 11.0);
    // Linear reflectances given directly (width x height RGB triples).
    static std::shared_ptr<Document> from_pixels(int width, int height, double ppi, std::vector<float> rgb);

protected:
    virtual void draw_row(int y, float* rgb) const = 0;

private:
    int width_, height_;
    double ppi_;
    mutable std::vector<float> cache_;
    mutable std::vector<int> cached_y_;  // the row in each slot (y mod slots), -1 for none
};

// Geometry of the test chart in inches, for tests that look for its features.
namespace chart {
constexpr double kMargin = 0.25;            // white margin all round
constexpr double kPaper = 0.90;             // paper white reflectance
constexpr double kInk = 0.03;               // black ink reflectance
constexpr double kRulerTop = 0.25;          // top ruler band [0.25, 0.55]; ticks every 0.1 inch
constexpr double kRulerLeft = 0.25;         // left ruler band [0.25, 0.55]
constexpr double kRulerFirst = 0.6;         // first tick (x on the top ruler, y on the left one)
constexpr double kTickWidth = 0.01;
constexpr double kRampTop = 0.8, kRampBottom = 1.3, kRampLeft = 0.8, kRampRight = 7.8;
constexpr double kRampDark = 0.02, kRampLight = 0.90;
constexpr double kPatchTop = 1.5, kPatchBottom = 2.1, kPatchLeft = 0.8, kPatchWidth = 0.6, kPatchGap = 0.1;
constexpr std::array<double, 10> kGrays{0.90, 0.70, 0.50, 0.35, 0.25, 0.18, 0.12, 0.08, 0.05, 0.03};
constexpr double kColourTop = 2.3, kColourBottom = 2.9;
constexpr std::array<std::array<double, 3>, 8> kColours{{{0.70, 0.10, 0.10}, {0.10, 0.60, 0.15}, {0.10, 0.15, 0.65},
                                                          {0.10, 0.55, 0.65}, {0.65, 0.15, 0.55}, {0.80, 0.75, 0.10},
                                                          {0.80, 0.40, 0.08}, {0.60, 0.45, 0.35}}};
constexpr double kEdgeTop = 3.2, kEdgeSize = 1.0, kEdgeAngleDegrees = 5.0;
constexpr std::array<double, 2> kEdgeLeft{1.0, 3.0};
constexpr double kPairsLeft = 5.0, kPairsTop = 3.2, kPairsGroupWidth = 0.5, kPairsHeight = 0.5;
constexpr std::array<double, 4> kPairsPerInch{25, 50, 100, 150};
constexpr std::array<std::array<double, 2>, 4> kCrosses{{{1.0, 5.0}, {7.5, 5.0}, {1.0, 10.0}, {7.5, 10.0}}};
constexpr double kCrossArm = 0.2, kCrossWidth = 0.01;
}  // namespace chart

}  // namespace quorvel::emu
