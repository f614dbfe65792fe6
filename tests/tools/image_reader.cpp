/*
 * Decodes PNG, JPEG, TIFF, PNM and PDF files into one Image layout: interleaved samples appended
 * row by row from the top, the order that Image::at indexes. The PNG, TIFF and PNM readers share a
 * helper that turns packed bits into 0 for black and 1 for white, whatever polarity the format
 * uses. The PDF reader runs external tools, parses their text for the page facts, and hands the
 * files they extract to the JPEG and PNG readers. A file that cannot be opened by a format reader
 * ends in a std::runtime_error.
 */
#include "image_reader.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quorvel::scan::testing {

namespace {

// Pixels run from the highest bit of each byte down: x = 10 tests mask 0x20 of byte 1. Padding
// bits after the last pixel are not read, so a row adds exactly width samples. Comparing the bit
// with one_is_white gives 1 for white under either polarity.
void unpack_bits(const std::uint8_t* row, std::uint32_t width, bool one_is_white, Image& image) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const bool bit = row[x / 8] & (0x80 >> (x % 8));
        image.samples.push_back(bit == one_is_white ? 1 : 0);
    }
}

}  // namespace

// No libpng transformation is requested, so rows arrive with the stored depth and channel count,
// which the branches on depth below rely on.
Image read_png(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Image image;
    // libpng reports an error by jumping back here, where setjmp then returns nonzero. The reader
    // and the file are released before the error goes on as an exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        throw std::runtime_error("libpng cannot read " + path);
    }
    png_init_io(png, file);
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.depth = png_get_bit_depth(png, info);
    image.channels = png_get_channels(png, info);
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
        // pHYs counts pixels per metre and an inch is 0.0254 m: 11811 becomes 299.9994, so a 300
        // dpi file does not give exactly 300. Without the chunk, or with an unknown unit, the
        // resolution stays 0.
        image.resolution_x = rx * 0.0254;
        image.resolution_y = ry * 0.0254;
    }
    const std::size_t stride = png_get_rowbytes(png, info);
    std::vector<std::uint8_t> row(stride);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        if (image.depth == 1) {
            unpack_bits(row.data(), image.width, true, image);
        } else if (image.depth == 16) {
            // PNG keeps 16-bit samples high byte first: the bytes 0x12 0x34 become 0x1234 on any
            // host.
            for (std::size_t i = 0; i + 1 < stride; i += 2) image.samples.push_back((row[i] << 8) | row[i + 1]);
        } else {
            image.samples.insert(image.samples.end(), row.begin(), row.end());
        }
    }
    // Reading on to the end chunk makes a file that is cut off after its last row fail too,
    // through the jump above.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return image;
}

Image read_jpeg(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr error{};
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    Image image;
    // The output fields hold their final values only once jpeg_start_decompress has run, so they
    // are read after it.
    image.width = cinfo.output_width;
    image.height = cinfo.output_height;
    image.channels = cinfo.output_components;
    image.depth = 8;
    // Unit 1 is dots per inch. With any other unit the numbers are not dpi, and the resolution
    // stays 0.
    if (cinfo.density_unit == 1) {
        image.resolution_x = cinfo.X_density;
        image.resolution_y = cinfo.Y_density;
    }
    std::vector<std::uint8_t> row(std::size_t(image.width) * image.channels);
    // jpeg_read_scanlines advances output_scanline itself, which ends the loop. All rows must be
    // taken before jpeg_finish_decompress.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
        image.samples.insert(image.samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return image;
}

std::vector<Image> read_tiff(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) throw std::runtime_error("libtiff cannot open " + path);
    std::vector<Image> pages;
    // TIFFOpen has already loaded the first directory, so the body runs before TIFFReadDirectory
    // moves to the next one; that call returns 0 after the last.
    do {
        // A fresh Image for each directory: a tag that one page lacks shows its default, not the
        // value of the page before.
        Image image;
        // TIFFGetField writes through untyped pointers, so each variable must have the exact width
        // of its tag. Depth and channels are 16-bit tags and reach the int fields of Image by way
        // of these locals.
        std::uint16_t depth = 0, channels = 0, unit = 0, photometric = 0;
        float rx = 0, ry = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &image.width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &image.height);
        TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &depth);
        TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        image.depth = depth;
        image.channels = channels;
        // The resolution is taken only if the file states inches and both axes; otherwise it stays
        // 0.
        if (TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit) && unit == RESUNIT_INCH &&
            TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &rx) && TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &ry)) {
            image.resolution_x = rx;
            image.resolution_y = ry;
        }
        std::uint32_t subfile = 0;
        image.marked_page = TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &subfile) && (subfile & FILETYPE_PAGE);
        std::uint16_t compression = 0;
        if (TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression)) image.compression = compression;
        std::uint16_t page = 0, total = 0;
        // This one tag fills two values, the page number and the total.
        if (TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &total)) {
            image.page = page;
            image.pages = total;
        }
        std::vector<std::uint8_t> row(TIFFScanlineSize(tiff));
        for (std::uint32_t y = 0; y < image.height; ++y) {
            if (TIFFReadScanline(tiff, row.data(), y, 0) != 1) {
                TIFFClose(tiff);
                throw std::runtime_error("libtiff cannot read a line of " + path);
            }
            if (depth == 1) {
                // Under min-is-black a set bit is white; under any other photometric value a set
                // bit counts as black.
                unpack_bits(row.data(), image.width, photometric == PHOTOMETRIC_MINISBLACK, image);
            } else if (depth == 16) {
                for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
                    std::uint16_t v;
                    std::memcpy(&v, &row[i], 2);  // libtiff hands out native order
                    image.samples.push_back(v);
                }
            } else {
                image.samples.insert(image.samples.end(), row.begin(), row.end());
            }
        }
        pages.push_back(std::move(image));
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}

std::vector<Image> read_pnm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = 0;
    // A comment is skipped up to its newline, which the next turn drops as white space. Comments
    // may therefore stand between any two header numbers.
    auto skip_space = [&] {
        while (at < data.size()) {
            if (data[at] == '#') {
                while (at < data.size() && data[at] != '\n') ++at;
            } else if (std::isspace(data[at])) {
                ++at;
            } else {
                break;
            }
        }
    };
    // Returns 0 and does not move past the offending byte when no digit follows.
    auto number = [&] {
        skip_space();
        unsigned long v = 0;
        while (at < data.size() && std::isdigit(data[at])) v = v * 10 + (data[at++] - '0');
        return v;
    };
    std::vector<Image> images;
    while (true) {
        skip_space();
        // Images may follow one another in the stream. It ends when only white space or comments
        // are left, so an empty file gives an empty vector.
        if (at >= data.size()) break;
        if (data[at] != 'P' || at + 1 >= data.size()) throw std::runtime_error("not a PNM stream: " + path);
        const char kind = data[at + 1];
        at += 2;
        Image image;
        image.width = number();
        image.height = number();
        // The P4 header has no maximum value; reading one would eat into the samples.
        const unsigned long maxval = kind == '4' ? 1 : number();
        ++at;  // the single white space before the samples
        image.channels = kind == '6' ? 3 : 1;
        image.depth = kind == '4' ? 1 : maxval > 255 ? 16 : 8;
        // P4 rows are padded to whole bytes: 10 pixels take 2. Other rows are width x channels x
        // bytes per sample: 3 pixels of 8-bit P6 take 9.
        const std::size_t stride = kind == '4' ? (image.width + 7) / 8
                                               : std::size_t(image.width) * image.channels * (image.depth / 8);
        for (std::uint32_t y = 0; y < image.height; ++y, at += stride) {
            if (at + stride > data.size()) throw std::runtime_error("PNM stream cut short: " + path);
            const std::uint8_t* row = &data[at];
            if (kind == '4') {
                // In P4 a set bit is black, the reverse of PNG.
                unpack_bits(row, image.width, false, image);
            } else if (image.depth == 16) {
                for (std::size_t i = 0; i + 1 < stride; i += 2) image.samples.push_back((row[i] << 8) | row[i + 1]);
            } else {
                image.samples.insert(image.samples.end(), row, row + stride);
            }
        }
        images.push_back(std::move(image));
    }
    return images;
}

namespace {

std::string command_output(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    // Output is drained until the command closes its end, and only then does pclose collect the
    // exit status. A nonzero status throws with whatever was printed.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + out);
    return out;
}

// A file that cannot be opened gives an empty string here, not an exception.
std::string slurp_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

std::vector<PdfPage> read_pdf(const std::string& path) {
    // With a page range pdfinfo prints one size line per page; the high last page covers the whole
    // document.
    std::istringstream info(command_output(std::string(PDFINFO) + " -f 1 -l 100000 '" + path + "'"));
    std::vector<PdfPage> pages;
    for (std::string line; std::getline(info, line);) {
        int number = 0;
        PdfPage page;
        // A blank in the format matches any run of blanks, so padded page numbers parse. Lines
        // that do not yield all three values are passed over.
        if (std::sscanf(line.c_str(), "Page %d size: %lf x %lf", &number, &page.width, &page.height) == 3) {
            pages.push_back(page);
        }
    }
    // page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio
    std::istringstream list(command_output(std::string(PDFIMAGES) + " -list '" + path + "'"));
    std::string line;
    // The first two lines are the column titles and the rule under them.
    std::getline(list, line);
    std::getline(list, line);
    for (std::size_t n = 0; std::getline(list, line); ++n) {
        std::istringstream row(line);
        std::size_t page = 0;
        std::string num, width, height, color, comp, interp, object, generation;
        PdfPage entry;
        row >> page >> num >> entry.type >> width >> height >> color >> comp >> entry.bits >> entry.encoding >>
            interp >> object >> generation >> entry.ppi_x >> entry.ppi_y;
        // Pages count from 1. A line that does not start with a number leaves page at 0 and is
        // refused here too.
        if (page == 0 || page > pages.size()) throw std::runtime_error("pdfimages lists an image off the pages: " + line);
        PdfPage& p = pages[page - 1];
        // Fields are copied one by one so that the page size from pdfinfo survives. If a page
        // lists several images, the last one wins.
        p.type = entry.type, p.bits = entry.bits, p.encoding = entry.encoding;
        p.interpolated = interp != "no", p.ppi_x = entry.ppi_x, p.ppi_y = entry.ppi_y;
    }
    // JPEG as embedded, everything else as PNG.
    const std::filesystem::path dir = path + ".images";
    // The folder must exist first, as pdfimages only writes files under the prefix it is given.
    std::filesystem::create_directories(dir);
    command_output(std::string(PDFIMAGES) + " -j -png '" + path + "' '" + (dir / "i").string() + "'");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        char name[32];
        // pdfimages numbers its files by image from 0 across the document, so i-000 belongs to the
        // first page only as long as each page holds one image.
        std::snprintf(name, sizeof name, "i-%03zu", i);
        const std::filesystem::path jpeg = dir / (std::string(name) + ".jpg"), png = dir / (std::string(name) + ".png");
        if (std::filesystem::exists(jpeg)) {
            pages[i].stored = slurp_file(jpeg.string());
            pages[i].image = read_jpeg(jpeg.string());
        } else if (std::filesystem::exists(png)) {
            pages[i].image = read_png(png.string());
        }
    }
    std::filesystem::remove_all(dir);
    return pages;
}

}  // namespace quorvel::scan::testing
