/*
 * Fits JpegEncoder to the ImageWriter interface for a file of one page: begin_page starts the
 * encoder on the caller's file, lines pass straight through, and end_page completes the image,
 * which leaves close nothing to do.
 */
#include "host/error.h"
#include "host/image_writer.h"
#include "host/jpeg_encoder.h"

namespace quorvel::scan {

namespace {

using host::HostError;

class JpegWriter : public ImageWriter {
public:
    JpegWriter(std::FILE* file, int quality) : file_(file), encoder_(quality, "the JPEG image") {}

    void begin_page(const host::PageFormat& f) override {
        // Counted before the encoder starts, so a page that fails to start also uses up the
        // writer.
        if (pages_++ != 0) throw HostError("a JPEG file holds one page", "write a batch as TIFF, PDF or numbered files");
        encoder_.start(file_, f);
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override { encoder_.write(lines, count); }
    void end_page() override { encoder_.finish(); }
    void close() override {}

private:
    std::FILE* file_;
    JpegEncoder encoder_;
    int pages_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> make_jpeg_writer(std::FILE* file, int quality) {
    return std::make_unique<JpegWriter>(file, quality);
}

}  // namespace quorvel::scan
