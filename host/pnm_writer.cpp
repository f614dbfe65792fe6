/*
 * Writes scanned pages to an open stdio stream as binary PNM images, one after another. begin_page
 * writes the header and keeps the page format, write_lines converts each line in a one-line buffer
 * before writing it, and end_page flushes. The kept format sets both the stride and the
 * conversion, so begin_page has to come before any lines.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/image_writer.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// P6 colour, P5 gray, P4 black and white; several pages follow one another.
class PnmWriter : public ImageWriter {
public:
    PnmWriter(std::FILE* file, const std::string& name) : file_(file), name_(name) {}

    void begin_page(const host::PageFormat& f) override {
        format_ = f;
        const char* magic = f.depth == 1 ? "P4" : f.channels == 3 ? "P6" : "P5";
        int n = std::fprintf(file_, "%s\n# resolution %ux%u dpi\n%u %u\n", magic, f.resolution_x,
                             f.resolution_y, f.width, f.height);
        // P4 has no maximum sample value. A failed first write keeps its negative n, which skips
        // this one and reaches fail().
        if (n > 0 && f.depth != 1) n = std::fprintf(file_, "%d\n", f.depth == 16 ? 65535 : 255);
        if (n < 0) fail();
        row_.resize(f.bytes_per_line);
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* line = lines + i * format_.bytes_per_line;
            if (format_.depth == 16) {  // PNM samples are high byte first
                for (std::size_t b = 0; b + 1 < row_.size(); b += 2) {
                    // A sample of 0x1234 arrives as 34 12 and leaves as 12 34.
                    row_[b] = line[b + 1];
                    row_[b + 1] = line[b];
                }
            } else if (format_.depth == 1) {  // in PBM 1 is black
                for (std::size_t b = 0; b < row_.size(); ++b) row_[b] = static_cast<std::uint8_t>(~line[b]);
            } else {
                std::memcpy(row_.data(), line, row_.size());
            }
            if (std::fwrite(row_.data(), 1, row_.size(), file_) != row_.size()) fail();
        }
    }
    void end_page() override {
        // Flushing makes a write error still held back by stdio's buffer show up with this page.
        if (std::fflush(file_) != 0) fail();
    }
    void close() override {}

private:
    [[noreturn]] void fail() {
        throw HostError("writing the PNM image " + name_ + " failed: " + std::strerror(errno),
                        "check the disk space and the output path");
    }

    std::FILE* file_;
    std::string name_;
    host::PageFormat format_;
    std::vector<std::uint8_t> row_;
};

}  // namespace

std::unique_ptr<ImageWriter> make_pnm_writer(std::FILE* file, const std::string& name) {
    return std::make_unique<PnmWriter>(file, name);
}

}  // namespace quorvel::scan
