// Image file encoders. Each takes pages line by line as the scan delivers them: colour
// interleaved, 16-bit samples little-endian, one-bit lines with 1 meaning white.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/client.h"

namespace quorvel::scan {

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    virtual void begin_page(const host::PageFormat& format) = 0;
    virtual void write_lines(const std::uint8_t* lines, std::size_t count) = 0;
    virtual void end_page() = 0;
    // Completes the file; nothing is written after it.
    virtual void close() = 0;

    // Formats that hold several pages in a file can stop in a page: the file is completed
    // with the pages already ended, without the one in progress. False when there is
    // nothing to keep (no page ended, or a format of one page). Between pages the file is
    // complete as it stands.
    virtual bool close_finished() { return false; }
    // What the file holds after an ended page can stand as it is should the program end
    // there; false when only completing it makes it a file of its format.
    virtual bool complete_after_each_page() const { return true; }
};

// A PNG file's zlib level when none is asked for: on a 300 dpi colour page, level 4 is
// about 2 % larger than zlib's own default of 6 and takes a third of its time; below 4
// the files grow by 10 to 20 %.
inline constexpr int default_png_level = 4;

enum class TiffCompression { none, deflate, lzw };

// Each writes into a file the caller owns and closes; `name` is for messages. One page each:
std::unique_ptr<ImageWriter> make_png_writer(std::FILE* file, const std::string& name, int level);
std::unique_ptr<ImageWriter> make_jpeg_writer(std::FILE* file, int quality);
// Several pages are several images one after the other in the stream.
std::unique_ptr<ImageWriter> make_pnm_writer(std::FILE* file, const std::string& name);
// Any number of pages in one file, which must be a regular one.
std::unique_ptr<ImageWriter> make_tiff_writer(std::FILE* file, const std::string& name, TiffCompression compression);
// Any number of pages in one file; colour and gray pages as JPEG of this quality.
std::unique_ptr<ImageWriter> make_pdf_writer(std::FILE* file, int quality);

}  // namespace quorvel::scan
