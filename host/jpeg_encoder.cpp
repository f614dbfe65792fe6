/*
 * Compresses one image at a time to JPEG through libjpeg, into the caller's file or into a buffer
 * that libjpeg allocates. The constructor sets up one compressor that serves every image; start,
 * write and finish then run in that order, and take_image hands over what was made in memory.
 * Starting, feeding and finishing go through small helpers that return false after libjpeg's error
 * jump, and the calling method turns that into a HostError with the text kept in State.
 */
#include "host/jpeg_encoder.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <csetjmp>

#include "host/error.h"

namespace quorvel::scan {

using host::HostError;

// cinfo has to stay the first member: on_error receives only its address and casts that to the
// whole State.
struct JpegEncoder::State {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = "";
    unsigned char* memory = nullptr;  // the memory destination's buffer
    unsigned long memory_size = 0;
};

namespace {

using State = JpegEncoder::State;

// libjpeg's own handler would end the process. This one keeps the text and jumps to the setjmp of
// the helper that is running.
void on_error(j_common_ptr cinfo) {
    auto* state = reinterpret_cast<State*>(cinfo);  // cinfo is the first member
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
}

// libjpeg reports errors by longjmp; these hold no C++ objects across the jump.
bool start_compress(State& s, std::FILE* file, const host::PageFormat& f, int quality) {
    if (setjmp(s.jump)) return false;
    if (file != nullptr) {
        jpeg_stdio_dest(&s.cinfo, file);
    } else {
        // A null pointer with size 0 makes libjpeg allocate the buffer and grow it as needed,
        // which is why start resets both.
        jpeg_mem_dest(&s.cinfo, &s.memory, &s.memory_size);
    }
    s.cinfo.image_width = f.width;
    s.cinfo.image_height = f.height;
    s.cinfo.input_components = f.channels;
    s.cinfo.in_color_space = f.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Reads in_color_space, so it follows that; it also sets quality and density, so ours must
    // come after it.
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    s.cinfo.density_unit = 1;  // dots per inch
    s.cinfo.X_density = static_cast<UINT16>(f.resolution_x);
    s.cinfo.Y_density = static_cast<UINT16>(f.resolution_y);
    s.cinfo.write_JFIF_header = TRUE;
    jpeg_start_compress(&s.cinfo, TRUE);
    return true;
}

bool write_row(State& s, std::uint8_t* row) {
    if (setjmp(s.jump)) return false;
    JSAMPROW rows = row;
    jpeg_write_scanlines(&s.cinfo, &rows, 1);
    return true;
}

bool finish_compress(State& s) {
    if (setjmp(s.jump)) return false;
    jpeg_finish_compress(&s.cinfo);
    return true;
}

}  // namespace

JpegEncoder::JpegEncoder(int quality, std::string what)
    : state_(std::make_unique<State>()), quality_(quality), what_(std::move(what)) {
    // Set before jpeg_create_compress, which clears the rest of cinfo but keeps this pointer.
    state_->cinfo.err = jpeg_std_error(&state_->error);
    state_->error.error_exit = on_error;
    state_->error.output_message = [](j_common_ptr) {};  // warnings stay off the terminal
    jpeg_create_compress(&state_->cinfo);
}

JpegEncoder::~JpegEncoder() {
    jpeg_destroy_compress(&state_->cinfo);
    // Destroying the compressor does not release the memory destination's buffer; after take_image
    // this pointer is null and nothing is freed.
    std::free(state_->memory);
}

void JpegEncoder::start(std::FILE* file, const host::PageFormat& f) {
    if (f.depth == 16) {
        throw HostError("JPEG holds 8 bits per sample, not 16", "use --depth 8, or a PNG, TIFF or PNM file");
    }
    format_ = f;
    if (f.depth == 1) expanded_.resize(f.width);
    std::free(state_->memory);
    state_->memory = nullptr;
    state_->memory_size = 0;
    if (!start_compress(*state_, file, f, quality_)) fail();
}

void JpegEncoder::write(const std::uint8_t* lines, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* line = lines + i * format_.bytes_per_line;
        std::uint8_t* row = const_cast<std::uint8_t*>(line);
        if (format_.depth == 1) {  // JPEG has no one-bit form: black and white in 8 bits
            for (std::uint32_t x = 0; x < format_.width; ++x) {
                // Bit 7 is the leftmost pixel: x = 10 reads byte 1 with mask 0x80 >> 2 = 0x20, and
                // a set bit becomes 255, white.
                expanded_[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
            }
            row = expanded_.data();
        }
        if (!write_row(*state_, row)) fail();
    }
}

void JpegEncoder::finish() {
    if (!finish_compress(*state_)) fail();
}

// Call after finish, when pointer and size are final. Clearing them keeps the destructor and the
// next start from freeing what the caller now owns.
std::pair<unsigned char*, unsigned long> JpegEncoder::take_image() {
    const std::pair<unsigned char*, unsigned long> image{state_->memory, state_->memory_size};
    state_->memory = nullptr;
    state_->memory_size = 0;
    return image;
}

void JpegEncoder::fail() {
    const std::string message = state_->message;
    throw HostError("writing " + what_ + " failed: " + message, "check the disk space and the output path");
}

}  // namespace quorvel::scan
