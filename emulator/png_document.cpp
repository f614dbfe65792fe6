// PNG documents. The header is checked against the size limit before any row is read, and
// the rows are kept as the file holds them (8 or 16 bits, gray or colour) rather than as
// 16-bit colour, so a large gray page costs a sixth of what it would.
#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "emulator/document.h"
#include "emulator/regular_file.h"

namespace quorvel::emu {

void check_document_size(const std::string& name, std::uint64_t width, std::uint64_t height)
{
    if (width <= kLargestDocument.width && height <= kLargestDocument.height) return;
    throw DocumentTooLarge(name + " is " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels; the emulator takes at most " + std::to_string(kLargestDocument.width) +
                           " x " + std::to_string(kLargestDocument.height) +
                           " (twice the bed at 2400 ppi)");
}

namespace {

// libpng reports errors by longjmp: each step that may fail is a small function holding no
// C++ object across the jump, and libpng's own message goes into ours instead of stderr.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = "";
};

void on_error(png_structp png, png_const_charp text)
{
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(reader->message, sizeof reader->message, "%s", text);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Layout {
    png_uint_32 width = 0, height = 0;
    int depth = 0;     // 8 or 16 after the transforms
    int channels = 0;  // 1 or 3
    int passes = 1;
    std::size_t row_bytes = 0;
    std::size_t file_row_bytes = 0;  // as stored, before the transforms
    double ppi = 300;  // without a pHYs in metres
};

bool read_header(PngReader& r, std::FILE* file, Layout& layout)
{
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_init_io(r.png, file);
    png_read_info(r.png, r.info);
    layout.width = png_get_image_width(r.png, r.info);
    layout.height = png_get_image_height(r.png, r.info);
    layout.file_row_bytes = png_get_rowbytes(r.png, r.info);
    png_uint_32 res_x = 0, res_y = 0;
    int unit = 0;
    if (png_get_pHYs(r.png, r.info, &res_x, &res_y, &unit) && unit == PNG_RESOLUTION_METER && res_x > 0)
        layout.ppi = res_x * 0.0254;
    return true;
}

// No gamma handling: the stored values are the reflectances.
bool set_transforms(PngReader& r, Layout& layout)
{
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_expand(r.png);  // palette to colour, 1 to 4-bit gray to 8 bits
    png_set_strip_alpha(r.png);
    layout.passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    layout.depth = png_get_bit_depth(r.png, r.info);
    layout.channels = png_get_channels(r.png, r.info);
    layout.row_bytes = png_get_rowbytes(r.png, r.info);
    return true;
}

bool read_rows(PngReader& r, const Layout& layout, std::uint8_t* samples)
{
    if (setjmp(png_jmpbuf(r.png))) return false;
    for (int pass = 0; pass < layout.passes; ++pass)
        for (png_uint_32 y = 0; y < layout.height; ++y)
            png_read_row(r.png, samples + y * layout.row_bytes, nullptr);
    png_read_end(r.png, nullptr);
    return true;
}

// Deflate packs at most 1032 bytes into one (a 258-byte match in two bits), so a file
// holds no more rows than its size allows; a header that declares more is refused before
// the rows are allocated by it.
constexpr std::uint64_t kDeflateLargestRatio = 1032;

void check_stored_size(const std::string& path, const Layout& layout, std::FILE* file)
{
    struct stat st {};
    if (::fstat(fileno(file), &st) != 0) return;
    const std::uint64_t declared = std::uint64_t{layout.height} * layout.file_row_bytes;
    const std::uint64_t room = static_cast<std::uint64_t>(st.st_size) * kDeflateLargestRatio;
    if (declared <= room) return;
    throw std::runtime_error(path + " declares " + std::to_string(layout.width) + " x " +
                             std::to_string(layout.height) + " pixels (" + std::to_string(declared) +
                             " bytes), more than its " + std::to_string(st.st_size) + " bytes can hold");
}

// Samples as the file holds them: 8 or 16 bits (big-endian), one or three per pixel.
class PngDocument : public Document {
public:
    PngDocument(const Layout& layout, std::vector<std::uint8_t> samples)
        : Document(static_cast<int>(layout.width), static_cast<int>(layout.height), layout.ppi),
          samples_(std::move(samples)), row_bytes_(layout.row_bytes), wide_(layout.depth == 16),
          colour_(layout.channels == 3) {}

protected:
    void draw_row(int y, float* rgb) const override
    {
        const std::uint8_t* src = samples_.data() + static_cast<std::size_t>(y) * row_bytes_;
        const int per_pixel = colour_ ? 3 : 1;
        for (int x = 0; x < width(); ++x)
            for (int c = 0; c < 3; ++c) {
                const std::size_t at = static_cast<std::size_t>(x) * per_pixel + (colour_ ? c : 0);
                // 8-bit samples scaled as 16-bit ones, v x 257, so both give the same floats.
                const unsigned v = wide_ ? (src[2 * at] << 8) | src[2 * at + 1] : src[at] * 257u;
                rgb[3 * x + c] = static_cast<float>(v) * (1.0f / 65535.0f);
            }
    }

private:
    std::vector<std::uint8_t> samples_;
    std::size_t row_bytes_;
    bool wide_;
    bool colour_;
};

}  // namespace

std::shared_ptr<Document> Document::load_png(const std::string& path)
{
    std::FILE* file = open_regular_file(path);
    PngReader r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
    r.info = r.png ? png_create_info_struct(r.png) : nullptr;
    const auto release = [&] {
        png_destroy_read_struct(&r.png, r.info ? &r.info : nullptr, nullptr);
        std::fclose(file);
    };
    const auto unreadable = [&] {
        const std::string why = r.message;
        release();
        return std::runtime_error(path + " is not a readable PNG file" + (why.empty() ? "" : " (" + why + ")"));
    };
    if (!r.info) {
        release();
        throw std::runtime_error("out of memory reading " + path);
    }
    Layout layout;
    if (!read_header(r, file, layout)) throw unreadable();
    try {
        check_document_size(path, layout.width, layout.height);
        check_stored_size(path, layout, file);
    } catch (...) {
        release();
        throw;
    }
    if (!set_transforms(r, layout)) throw unreadable();
    std::vector<std::uint8_t> samples;
    try {
        samples.resize(layout.row_bytes * layout.height);
    } catch (const std::bad_alloc&) {
        release();
        throw std::runtime_error("not enough memory for " + path + " (" + std::to_string(layout.width) + " x " +
                                 std::to_string(layout.height) + " pixels)");
    }
    if (!read_rows(r, layout, samples.data())) throw unreadable();
    release();
    return std::make_shared<PngDocument>(layout, std::move(samples));
}

}  // namespace quorvel::emu
