// Reads back what quorvel-scan wrote, with the library of each format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::scan::testing {

struct Image {
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    int depth = 0;  // 1, 8 or 16 as stored
    double resolution_x = 0, resolution_y = 0;  // dpi; 0 when the file has none
    // TIFF: marked as a page of a document, and its page number and total (-1 without).
    bool marked_page = false;
    int page = -1, pages = -1;
    int compression = 0;  // TIFF: the compression tag's value (1 none, 5 LZW, 8 deflate)
    // One value per sample, interleaved; one-bit images as 0 (black) or 1 (white).
    std::vector<std::uint16_t> samples;
    std::uint16_t at(std::uint32_t x, std::uint32_t y, int c = 0) const {
        return samples[(std::size_t(y) * width + x) * channels + c];
    }
};

Image read_png(const std::string& path);
Image read_jpeg(const std::string& path);
// Every page of the file.
std::vector<Image> read_tiff(const std::string& path);
// Every image in the stream.
std::vector<Image> read_pnm(const std::string& path);

// A page of a PDF as poppler-utils see it (pdfinfo, pdfimages): its size, and its one
// image as it is stored and decoded.
struct PdfPage {
    double width = 0, height = 0;  // points
    std::string type;              // "image" or "stencil" (a mask of ink)
    std::string encoding;          // "jpeg", or "image" for a lossless stream
    int bits = 0;                  // per component
    bool interpolated = true;
    double ppi_x = 0, ppi_y = 0;
    std::string stored;  // the embedded bytes of a JPEG
    Image image;         // decoded; a stencil as 1 where no ink goes
};
std::vector<PdfPage> read_pdf(const std::string& path);

}  // namespace quorvel::scan::testing
