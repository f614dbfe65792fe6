/*
 * Compresses one page with libjpeg into a FILE that the caller opened and that the writer never
 * closes. libjpeg reports fatal errors through a callback that must not return, so on_error saves
 * the text and jumps back into start, write_rows or finish, which then return false; JpegWriter
 * turns that into a HostError. A page goes through begin_page, write_lines and end_page in that
 * order, and the compressor state lives as long as the writer.
 */
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "host/error.h"
#include "image_writer.h"

namespace quorvel::scan {

namespace {

using host::HostError;

struct JpegState {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    // Set anew by start, write_rows and finish, for a jump is valid only while the function that
    // called setjmp is still running.
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = "";
};

void on_error(j_common_ptr cinfo) {
    auto* state = reinterpret_cast<JpegState*>(cinfo);  // cinfo is the first member
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
}

// The order counts: jpeg_set_defaults chooses by in_color_space and resets quality and density, so
// the colour space is set before it and those two after it.
bool start(JpegState& s, std::FILE* file, const host::PageFormat& f, int quality) {
    // setjmp gives 0 at first and 1 after on_error's jump. The jump runs no destructors, so no
    // object that needs one may be created below this line.
    if (setjmp(s.jump)) return false;
    jpeg_stdio_dest(&s.cinfo, file);
    s.cinfo.image_width = f.width;
    s.cinfo.image_height = f.height;
    s.cinfo.input_components = f.channels;
    s.cinfo.in_color_space = f.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    s.cinfo.density_unit = 1;  // dots per inch
    s.cinfo.X_density = static_cast<UINT16>(f.resolution_x);
    s.cinfo.Y_density = static_cast<UINT16>(f.resolution_y);
    s.cinfo.write_JFIF_header = TRUE;
    jpeg_start_compress(&s.cinfo, TRUE);
    return true;
}

bool write_rows(JpegState& s, std::uint8_t* rows, std::size_t count, std::size_t stride) {
    if (setjmp(s.jump)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        JSAMPROW row = rows + i * stride;
        jpeg_write_scanlines(&s.cinfo, &row, 1);
    }
    return true;
}

bool finish(JpegState& s) {
    if (setjmp(s.jump)) return false;
    // libjpeg treats it as an error when fewer rows were written than image_height announced, so a
    // short page fails here.
    jpeg_finish_compress(&s.cinfo);
    return true;
}

class JpegWriter : public ImageWriter {
public:
    JpegWriter(std::FILE* file, int quality) : file_(file), quality_(quality) {
        state_.cinfo.err = jpeg_std_error(&state_.error);
        state_.error.error_exit = on_error;
        state_.error.output_message = [](j_common_ptr) {};  // warnings stay off the terminal
        jpeg_create_compress(&state_.cinfo);
    }
    ~JpegWriter() override { jpeg_destroy_compress(&state_.cinfo); }

    void begin_page(const host::PageFormat& f) override {
        if (pages_++ != 0) throw HostError("a JPEG file holds one page", "write a batch as TIFF or numbered files");
        if (f.depth == 16) {
            throw HostError("JPEG holds 8 bits per sample, not 16", "use --depth 8, or a PNG, TIFF or PNM file");
        }
        format_ = f;
        if (f.depth == 1) expanded_.resize(f.width);
        if (!start(state_, file_, f, quality_)) fail();
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* line = lines + i * format_.bytes_per_line;
            // libjpeg's row type is not const, but compression only reads the row.
            std::uint8_t* row = const_cast<std::uint8_t*>(line);
            std::size_t stride = format_.bytes_per_line;
            if (format_.depth == 1) {  // JPEG has no one-bit form: black and white in 8 bits
                for (std::uint32_t x = 0; x < format_.width; ++x) {
                    // The leftmost pixel is the highest bit: pixel 9 is bit 0x40 of byte 1, and
                    // becomes 255 when set.
                    expanded_[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
                }
                row = expanded_.data();
                stride = expanded_.size();
            }
            if (!write_rows(state_, row, 1, stride)) fail();
        }
    }
    void end_page() override {
        if (!finish(state_)) fail();
    }
    void close() override {}

private:
    [[noreturn]] void fail() {
        const std::string message = state_.message;
        throw HostError("writing the JPEG image failed: " + message, "check the disk space and the output path");
    }

    std::FILE* file_;
    int quality_;
    JpegState state_;
    host::PageFormat format_;
    std::vector<std::uint8_t> expanded_;
    int pages_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> make_jpeg_writer(std::FILE* file, int quality) {
    return std::make_unique<JpegWriter>(file, quality);
}

}  // namespace quorvel::scan
