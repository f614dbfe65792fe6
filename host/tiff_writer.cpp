/*
 * Writes multi-page TIFF files through libtiff on top of a file descriptor the caller owns. For
 * each page begin_page sets the tags, write_lines feeds the scanlines and end_page writes the
 * directory and notes the file size. close() finishes the file normally, while close_finished()
 * throws away a page in progress and keeps those already ended; both then number the pages in a
 * second pass. libtiff's transfers go through the callbacks here and a shared TiffFile, whose
 * let_go flag turns writes into no-ops.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/image_writer.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// libtiff reports through a process-wide handler; the last message explains a failure.
thread_local std::string last_tiff_error;

// Keeps only the latest message, cut to 511 characters, and only for the thread that called
// libtiff.
void on_error(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    last_tiff_error = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
}

// libtiff works on the file descriptor of the caller's file. Once a page in progress is
// given up, its writes are let go, so closing cannot put that page into the file.
struct TiffFile {
    int fd = -1;
    bool let_go = false;
    int error = 0;  // errno of the first failed transfer
};

tsize_t read_proc(thandle_t h, tdata_t buffer, tsize_t size) {
    auto* f = static_cast<TiffFile*>(h);
    return ::read(f->fd, buffer, static_cast<std::size_t>(size));
}

// Loops because write() may take only part: with size 8192 and 4096 accepted, the next round sends
// the remaining 4096. Dropped data is reported as fully written, or libtiff would treat letting go
// as an error. The first error is kept, as errno may have changed by the time fail() runs.
tsize_t write_proc(thandle_t h, tdata_t buffer, tsize_t size) {
    auto* f = static_cast<TiffFile*>(h);
    if (f->let_go) return size;
    const auto* bytes = static_cast<const char*>(buffer);
    for (tsize_t done = 0; done < size;) {
        const ssize_t n = ::write(f->fd, bytes + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (f->error == 0) f->error = n < 0 ? errno : ENOSPC;
            return -1;
        }
        done += n;
    }
    return size;
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
    return static_cast<toff_t>(::lseek(static_cast<TiffFile*>(h)->fd, static_cast<off_t>(offset), whence));
}

int close_proc(thandle_t) { return 0; }  // the caller owns the file

toff_t size_proc(thandle_t h) {
    struct stat st {};
    return ::fstat(static_cast<TiffFile*>(h)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_proc(thandle_t, tdata_t, toff_t) {}

int compression_code(TiffCompression c) {
    switch (c) {
    case TiffCompression::none: return COMPRESSION_NONE;
    case TiffCompression::deflate: return COMPRESSION_ADOBE_DEFLATE;
    case TiffCompression::lzw: return COMPRESSION_LZW;
    }
    return COMPRESSION_LZW;
}

class TiffWriter : public ImageWriter {
public:
    TiffWriter(std::FILE* file, const std::string& name, TiffCompression compression)
        : name_(name), compression_(compression) {
        file_.fd = fileno(file);
        TIFFSetErrorHandler(on_error);
        TIFFSetWarningHandler(nullptr);
        // close() treats any message as a failure, so one left by an earlier writer on this thread
        // must go first.
        last_tiff_error.clear();
        tiff_ = open("w");
        if (tiff_ == nullptr) fail("cannot create it");
    }
    ~TiffWriter() override {
        if (tiff_ != nullptr) {
            // Set before TIFFClose, which would otherwise flush the unfinished page.
            file_.let_go = true;
            TIFFClose(tiff_);
        }
    }

    void begin_page(const host::PageFormat& f) override {
        format_ = f;
        row_ = 0;
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, f.width);
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, f.height);
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, f.depth);
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, f.channels);
        // One-bit pages count 0 as black, so unlike in the PNM writer the bits go in unchanged.
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, f.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, compression_code(compression_));
        TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(f.resolution_x));
        TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(f.resolution_y));
        TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "quorvel-scan");
        // Comes last because the default strip height is worked out from the width, depth and
        // channels set above.
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
        row_buffer_.resize(f.bytes_per_line);
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* line = lines + i * format_.bytes_per_line;
            // libtiff takes a writable buffer and may change it, so lines go through a copy. It
            // expects 16-bit samples in the host's byte order, while they arrive low byte first;
            // hence the swap only on a big-endian host.
            std::copy(line, line + format_.bytes_per_line, row_buffer_.begin());
            if (format_.depth == 16 && std::endian::native == std::endian::big) {
                for (std::size_t b = 0; b + 1 < row_buffer_.size(); b += 2) std::swap(row_buffer_[b], row_buffer_[b + 1]);
            }
            if (TIFFWriteScanline(tiff_, row_buffer_.data(), row_++, 0) != 1) fail("writing a line failed");
        }
    }
    void end_page() override {
        if (!TIFFWriteDirectory(tiff_)) fail("writing the page failed");
        ++pages_;
        // Everything up to this size belongs to finished pages; close_finished() cuts the file
        // back to it.
        finished_ = size_proc(&file_);
    }
    void close() override {
        TIFF* t = tiff_;
        // Cleared before anything can throw, so the destructor does not close the handle twice.
        tiff_ = nullptr;
        const bool flushed = TIFFFlush(t) == 1;
        TIFFClose(t);
        // TIFFClose returns nothing, so an error in it shows only as a message.
        if (!flushed || !last_tiff_error.empty()) fail("closing the file failed");
        number_pages();
    }
    bool close_finished() override {
        if (tiff_ == nullptr) return false;
        file_.let_go = true;
        TIFFClose(tiff_);
        tiff_ = nullptr;
        // number_pages() writes through the same TiffFile, so writes must work again. If two pages
        // ended at 50000 bytes and a third had reached 62000, the file is first cut at 50000.
        file_.let_go = false;
        if (pages_ == 0 || ::ftruncate(file_.fd, static_cast<off_t>(finished_)) != 0) return false;
        number_pages();
        return true;
    }
private:
    TIFF* open(const char* mode) {
        return TIFFClientOpen(name_.c_str(), mode, &file_, read_proc, write_proc, seek_proc, close_proc, size_proc,
                              map_proc, unmap_proc);
    }

    // Pages are marked as such, numbered with their total, once the total is known; a file
    // of one page is a plain image.
    void number_pages() {
        if (pages_ < 2) return;
        ::lseek(file_.fd, 0, SEEK_SET);  // libtiff reads the header from where the file stands
        TIFF* t = open("r+");
        if (t == nullptr) fail("numbering its pages failed");
        bool ok = true;
        // Page numbers count from 0: three pages get 0, 1 and 2, each with the total 3.
        for (int page = 0; ok && page < pages_; ++page) {
            ok = TIFFSetDirectory(t, static_cast<tdir_t>(page)) == 1 &&
                 TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) == 1 &&
                 TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page), static_cast<uint16_t>(pages_)) == 1 &&
                 TIFFRewriteDirectory(t) == 1;
        }
        TIFFClose(t);
        if (!ok) fail("numbering its pages failed");
    }

    [[noreturn]] void fail(const std::string& what) {
        // The errno of a failed transfer is nearer the cause than the libtiff message it led to,
        // so it is preferred.
        std::string why = file_.error != 0 ? std::strerror(file_.error) : last_tiff_error;
        throw HostError("writing the TIFF image " + name_ + " failed: " + what + (why.empty() ? "" : " (" + why + ")"),
                        "check the disk space and the output path");
    }

    std::string name_;
    TiffCompression compression_;
    TiffFile file_;
    TIFF* tiff_ = nullptr;
    host::PageFormat format_;
    std::vector<std::uint8_t> row_buffer_;
    std::uint32_t row_ = 0;
    int pages_ = 0;
    std::uint64_t finished_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> make_tiff_writer(std::FILE* file, const std::string& name, TiffCompression compression) {
    return std::make_unique<TiffWriter>(file, name, compression);
}

}  // namespace quorvel::scan
