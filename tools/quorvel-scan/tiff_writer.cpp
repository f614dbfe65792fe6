/*
 * Writes pages into one TIFF file through libtiff, one directory per page. For each page
 * begin_page sets the tags, write_lines adds rows in order from the top, and end_page writes the
 * directory; close() then completes the file and reports failures. libtiff's error text is caught
 * in last_tiff_error, which fail() adds to the HostError it throws.
 */
#include <tiffio.h>

#include <bit>
#include <cstdarg>
#include <string>
#include <vector>

#include "host/error.h"
#include "image_writer.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// libtiff reports through a process-wide handler; the last message explains a failure.
thread_local std::string last_tiff_error;

// Keeps only the latest message, cut to 511 characters.
void on_error(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    last_tiff_error = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
}

class TiffWriter : public ImageWriter {
public:
    explicit TiffWriter(const std::string& path) : path_(path) {
        TIFFSetErrorHandler(on_error);
        TIFFSetWarningHandler(nullptr);
        // A message left by an earlier writer on this thread would otherwise be blamed on this
        // file, here or in close().
        last_tiff_error.clear();
        tiff_ = TIFFOpen(path.c_str(), "w");
        if (tiff_ == nullptr) fail("cannot create " + path);
    }
    ~TiffWriter() override {
        // Reached with an open handle only when close() was not called, as after an exception;
        // errors here are not reported.
        if (tiff_ != nullptr) TIFFClose(tiff_);
    }

    void begin_page(const host::PageFormat& f) override {
        format_ = f;
        row_ = 0;
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, f.width);
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, f.height);
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, f.depth);
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, f.channels);
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, f.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(f.resolution_x));
        TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(f.resolution_y));
        TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // Pages are numbered from 0, and a total of 0 means the number of pages is not known.
        TIFFSetField(tiff_, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page_), static_cast<uint16_t>(0));
        TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "quorvel-scan");
        // libtiff works out the strip size from the bytes in a row, so the width, depth and
        // channels must be set before this.
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
        row_buffer_.resize(f.bytes_per_line);
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* line = lines + i * format_.bytes_per_line;
            // libtiff may alter the buffer it is given while encoding, and the caller's lines are
            // const, so each row is copied first.
            std::copy(line, line + format_.bytes_per_line, row_buffer_.begin());
            // 16-bit samples arrive low byte first while libtiff expects the machine's own order:
            // 0x1234 comes as 34 12 and is swapped only on a big-endian machine.
            if (format_.depth == 16 && std::endian::native == std::endian::big) {
                for (std::size_t b = 0; b + 1 < row_buffer_.size(); b += 2) std::swap(row_buffer_[b], row_buffer_[b + 1]);
            }
            if (TIFFWriteScanline(tiff_, row_buffer_.data(), row_++, 0) != 1) fail("writing a line failed");
        }
    }
    void end_page() override {
        // This also starts an empty directory, which is why begin_page sets the tags again for the
        // next page.
        if (!TIFFWriteDirectory(tiff_)) fail("writing the page failed");
        ++page_;
    }
    void close() override {
        TIFF* t = tiff_;
        // Cleared before anything can throw, so the destructor does not close the handle a second
        // time.
        tiff_ = nullptr;
        TIFFFlush(t);
        TIFFClose(t);
        // TIFFClose returns nothing, so a recorded message is the only sign that the last writes
        // failed.
        if (!last_tiff_error.empty()) fail("closing the file failed");
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        throw HostError("writing the TIFF image " + path_ + " failed: " + what +
                            (last_tiff_error.empty() ? "" : " (" + last_tiff_error + ")"),
                        "check the disk space and the output path");
    }

    std::string path_;
    TIFF* tiff_ = nullptr;
    host::PageFormat format_;
    std::vector<std::uint8_t> row_buffer_;
    std::uint32_t row_ = 0;
    int page_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> make_tiff_writer(const std::string& path) {
    return std::make_unique<TiffWriter>(path);
}

}  // namespace quorvel::scan
