/*
 * Encodes one page as PNG through libpng, row by row as the lines arrive. begin_page creates
 * libpng's structs, directs output to the file callbacks and writes the header; write_lines adds
 * rows; end_page writes the trailer and frees the structs. An error in libpng or in a callback
 * leaves its text in PngState and jumps back to the helper that made the call, which returns false
 * so that the writer can throw a HostError.
 */
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cmath>
#include <cstring>
#include <string>

#include "host/error.h"
#include "host/image_writer.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// libpng reports errors by longjmp; every call that may fail goes through one of these
// small functions, which hold no C++ objects across the jump.
struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    char message[256] = "";
};

// libpng does not allow this handler to return, hence the jump. Text beyond 255 characters is cut.
void on_error(png_structp png, png_const_charp text) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", text);
    png_longjmp(png, 1);
}

// libpng's own writer says only "Write Error"; the system's reason is what helps.
void write_data(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    // png_error does not return: it goes through on_error and leaves the helper that was writing.
    if (std::fwrite(data, 1, length, state->file) != length) png_error(png, std::strerror(errno));
}

void flush_data(png_structp png) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (std::fflush(state->file) != 0) png_error(png, std::strerror(errno));
}

void on_warning(png_structp, png_const_charp) {}

bool write_header(PngState& s, const host::PageFormat& f, int level) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_compression_level(s.png, level);
    // One-bit lines need no conversion: in a gray PNG of depth 1 a set bit is white and bit 7 is
    // the leftmost pixel, as in the scan's lines.
    const int type = f.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(s.png, s.info, f.width, f.height, f.depth, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PNG counts pixels per metre, and an inch is 0.0254 m: 300 dpi gives 300 / 0.0254 = 11811.02,
    // stored as 11811.
    png_set_pHYs(s.png, s.info, static_cast<png_uint_32>(std::lround(f.resolution_x / 0.0254)),
                 static_cast<png_uint_32>(std::lround(f.resolution_y / 0.0254)),
                 PNG_RESOLUTION_METER);
    png_write_info(s.png, s.info);
    // PNG stores the high byte first. The swap applies to rows, so it is set after the header and
    // before the first of them.
    if (f.depth == 16) png_set_swap(s.png);  // our samples come low byte first
    return true;
}

// stride only steps through the input; libpng takes from each line the bytes that width, depth and
// channels call for, so padding is not written.
bool write_rows(PngState& s, const std::uint8_t* lines, std::size_t count, std::size_t stride) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    for (std::size_t i = 0; i < count; ++i) {
        png_write_row(s.png, const_cast<png_bytep>(lines + i * stride));
    }
    return true;
}

bool write_end(PngState& s) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_write_end(s.png, s.info);
    return true;
}

// Has to run before write_header, which already sends bytes through these callbacks. They get the
// PngState back as the io pointer.
bool start(PngState& s) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_write_fn(s.png, &s, write_data, flush_data);
    return true;
}

class PngWriter : public ImageWriter {
public:
    PngWriter(std::FILE* file, const std::string& name, int level) : name_(name), level_(level) { state_.file = file; }
    ~PngWriter() override { release(); }

    void begin_page(const host::PageFormat& f) override {
        if (pages_++ != 0) throw HostError("a PNG file holds one page", "write a batch as TIFF, PDF or numbered files");
        // libpng keeps the address of state_ for its callbacks, so this object must stay where it
        // is while a page is open.
        state_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, on_error, on_warning);
        // When only the info struct fails, png stays set and the destructor frees it.
        if (state_.png == nullptr || (state_.info = png_create_info_struct(state_.png)) == nullptr) {
            throw HostError("out of memory for the PNG encoder", "close other programs");
        }
        stride_ = f.bytes_per_line;
        if (!start(state_) || !write_header(state_, f, level_)) fail();
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        if (!write_rows(state_, lines, count, stride_)) fail();
    }
    void end_page() override {
        if (!write_end(state_)) fail();
        release();
    }
    void close() override {}

private:
    [[noreturn]] void fail() {
        const std::string message = state_.message;
        throw HostError("writing the PNG image " + name_ + " failed: " + message, "check the disk space and the output path");
    }
    // Runs after the trailer and again in the destructor, where null pointers make it do nothing;
    // after a failed page the destructor's call is the one that frees the structs.
    void release() {
        if (state_.png != nullptr) png_destroy_write_struct(&state_.png, &state_.info);
        state_.png = nullptr;
        state_.info = nullptr;
    }

    std::string name_;
    int level_;
    PngState state_;
    std::size_t stride_ = 0;
    int pages_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> make_png_writer(std::FILE* file, const std::string& name, int level) {
    return std::make_unique<PngWriter>(file, name, level);
}

}  // namespace quorvel::scan
