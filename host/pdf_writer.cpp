#include <cairo-pdf.h>
#include <cairo.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/error.h"
#include "host/image_writer.h"
#include "host/jpeg_encoder.h"

namespace quorvel::scan {

namespace {

using host::HostError;

constexpr double points_per_inch = 72;

// Our one-bit lines hold the first pixel in bit 7 and 1 for white; cairo's A1 mask holds
// 1 where ink goes, the first pixel in the low bit of a little-endian word.
constexpr std::array<std::uint8_t, 256> ink_bits = [] {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        std::uint8_t ink = static_cast<std::uint8_t>(~b);
        if constexpr (std::endian::native == std::endian::little) {
            std::uint8_t reversed = 0;
            for (int i = 0; i < 8; ++i) reversed |= static_cast<std::uint8_t>(((ink >> i) & 1) << (7 - i));
            ink = reversed;
        }
        table[b] = ink;
    }
    return table;
}();

// A file given up is let go: cairo completes a surface it destroys, and that must not reach
// the file.
struct Stream {
    std::FILE* file;
    int error = 0;  // errno of the first failed write
    bool let_go = false;
};

cairo_status_t write_to(void* closure, const unsigned char* data, unsigned int length) {
    auto* s = static_cast<Stream*>(closure);
    if (s->let_go) return CAIRO_STATUS_SUCCESS;
    if (s->error == 0 && std::fwrite(data, 1, length, s->file) != length) s->error = errno != 0 ? errno : EIO;
    return s->error == 0 ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// One page per image, its size that of the scan area at the scan's resolution. Colour and
// gray pages embed the JPEG bytes as encoded; lineart is a one-bit mask of the ink over
// white paper, which cairo compresses without loss. Pages are drawn when they have ended,
// so a file completed early never holds a part of one. Until it is completed the file has
// no cross-reference table and is not yet a PDF.
class PdfWriter : public ImageWriter {
public:
    PdfWriter(std::FILE* file, int quality) : stream_{file}, encoder_(quality, "the PDF page") {
        pdf_ = cairo_pdf_surface_create_for_stream(write_to, &stream_, 1, 1);
        cr_ = cairo_create(pdf_);
        try {
            check("cannot start the file");
        } catch (...) {
            stream_.let_go = true;
            release();
            throw;
        }
    }
    ~PdfWriter() override {
        stream_.let_go = true;
        release();
    }

    void begin_page(const host::PageFormat& f) override {
        format_ = f;
        row_ = 0;
        if (f.depth != 1) {
            encoder_.start(nullptr, f);
            return;
        }
        mask_ = cairo_image_surface_create(CAIRO_FORMAT_A1, static_cast<int>(f.width), static_cast<int>(f.height));
        if (cairo_surface_status(mask_) != CAIRO_STATUS_SUCCESS) {
            throw HostError("out of memory for a lineart page of the PDF", "close other programs, or scan a smaller area");
        }
        cairo_surface_flush(mask_);
    }

    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        if (format_.depth != 1) {
            encoder_.write(lines, count);
            return;
        }
        unsigned char* data = cairo_image_surface_get_data(mask_);
        const int stride = cairo_image_surface_get_stride(mask_);
        for (std::size_t i = 0; i < count; ++i, ++row_) {
            const std::uint8_t* line = lines + i * format_.bytes_per_line;
            unsigned char* out = data + static_cast<std::size_t>(row_) * stride;
            for (std::size_t b = 0; b < format_.bytes_per_line; ++b) out[b] = ink_bits[line[b]];
        }
    }

    void end_page() override {
        cairo_surface_t* image = format_.depth == 1 ? nullptr : embedded_jpeg();
        const double page_width = format_.width * points_per_inch / format_.resolution_x;
        const double page_height = format_.height * points_per_inch / format_.resolution_y;
        cairo_pdf_surface_set_size(pdf_, page_width, page_height);
        cairo_save(cr_);
        if (image == nullptr) {
            cairo_surface_mark_dirty(mask_);
            cairo_scale(cr_, page_width / format_.width, page_height / format_.height);
            cairo_set_source_rgb(cr_, 1, 1, 1);
            cairo_paint(cr_);
            cairo_set_source_rgb(cr_, 0, 0, 0);
            draw(mask_, true);
            cairo_surface_destroy(mask_);
            mask_ = nullptr;
        } else {
            cairo_scale(cr_, page_width, page_height);
            draw(image, false);
            cairo_surface_destroy(image);
        }
        cairo_restore(cr_);
        cairo_show_page(cr_);
        check("writing a page failed");
        ++pages_;
    }

    void close() override {
        cairo_surface_finish(pdf_);
        check("completing the file failed");
        release();
    }

    bool close_finished() override {
        if (pdf_ == nullptr || pages_ == 0) return false;
        cairo_surface_finish(pdf_);
        const bool ok = cairo_surface_status(pdf_) == CAIRO_STATUS_SUCCESS && stream_.error == 0;
        release();
        return ok;
    }

    bool complete_after_each_page() const override { return false; }

private:
    // cairo writes the JPEG bytes in place of the surface's pixels, which it never reads; a
    // surface of the page's size would still be copied when it is released (cairo keeps a
    // copy of every source), so one pixel stands for the image and is scaled to the page.
    cairo_surface_t* embedded_jpeg() {
        encoder_.finish();
        const auto [jpeg, size] = encoder_.take_image();
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
        if (cairo_surface_set_mime_data(image, CAIRO_MIME_TYPE_JPEG, jpeg, size, std::free, jpeg) !=
            CAIRO_STATUS_SUCCESS) {
            std::free(jpeg);
            cairo_surface_destroy(image);
            throw HostError("out of memory for a page of the PDF", "close other programs, or scan a smaller area");
        }
        return image;
    }

    // Unscaled, the way viewers show scans: no smoothing between pixels.
    void draw(cairo_surface_t* image, bool as_mask) {
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
        if (as_mask) {
            cairo_mask(cr_, pattern);
        } else {
            cairo_set_source(cr_, pattern);
            cairo_paint(cr_);
        }
        cairo_pattern_destroy(pattern);
    }

    void check(const char* what) {
        const cairo_status_t status = cairo_surface_status(pdf_);
        if (status == CAIRO_STATUS_SUCCESS && stream_.error == 0) return;
        const std::string why = stream_.error != 0 ? std::strerror(stream_.error) : cairo_status_to_string(status);
        throw HostError(std::string("writing the PDF file failed: ") + what + " (" + why + ")",
                        "check the disk space and the output path");
    }
    void release() {
        if (mask_ != nullptr) cairo_surface_destroy(mask_);
        if (cr_ != nullptr) cairo_destroy(cr_);
        if (pdf_ != nullptr) cairo_surface_destroy(pdf_);
        mask_ = nullptr;
        cr_ = nullptr;
        pdf_ = nullptr;
    }

    Stream stream_;
    JpegEncoder encoder_;
    cairo_surface_t* pdf_ = nullptr;
    cairo_t* cr_ = nullptr;
    cairo_surface_t* mask_ = nullptr;
    host::PageFormat format_;
    std::uint32_t row_ = 0;
    int pages_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> make_pdf_writer(std::FILE* file, int quality) {
    return std::make_unique<PdfWriter>(file, quality);
}

}  // namespace quorvel::scan
