/*
 * Feeds synthetic pages to Output and reads the resulting files back with the image_reader
 * functions, comparing them with the samples that went in. Each page made by make_page carries
 * both the bytes to write and the values a reader must return, so no stored images are needed. The
 * fixture gives each test a folder of its own, and listing that folder shows whether anything
 * unexpected stayed behind. Interrupted scans are played by abandon(), by destroying an Output
 * before finish(), or by settle_on_signal() in a forked child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "host/error.h"
#include "image_reader.h"
#include "output.h"

namespace quorvel::scan::testing {
namespace {

namespace fs = std::filesystem;

// Both vectors run in the same order but differ in length: 16-bit pages have two bytes per value,
// 8-bit pages one, and 1-bit pages one byte for eight values.
struct Sample {
    host::PageFormat format;
    std::vector<std::uint8_t> bytes;     // as the client delivers them
    std::vector<std::uint16_t> values;   // as a reader must return them
};

// A page whose every sample differs from its neighbours, so a swapped byte, channel or
// line shows.
Sample make_page(int channels, int depth, std::uint32_t width, std::uint32_t height, int seed = 0) {
    // At depth 1 the width must be a multiple of 8, since each line is built from width / 8 whole
    // bytes, and the page has one value per pixel whatever channels says. The seed shifts the
    // pattern, so pages of one shape can be told apart after a batch.
    Sample s;
    // The resolutions across and down differ (300 and 150), so a writer that swaps the two axes
    // shows in the read-back checks.
    s.format = {width, height, channels, depth, 300, 150, host::line_bytes(channels == 3 ? host::ColorCode::color : host::ColorCode::gray, depth, width)};
    for (std::uint32_t y = 0; y < height; ++y) {
        if (depth == 1) {
            for (std::uint32_t i = 0; i < width / 8; ++i) {
                // With seed 0 the first byte of the first line is 0 ^ 0x5A = 0x5A, binary
                // 01011010, which gives the values 0, 1, 0, 1, 1, 0, 1, 0.
                const std::uint8_t b = static_cast<std::uint8_t>((i * 37 + y * 11 + seed) ^ 0x5A);
                s.bytes.push_back(b);
                // The highest bit is the leftmost pixel, and a set bit reads back as 1.
                for (int j = 0; j < 8; ++j) s.values.push_back((b & (0x80 >> j)) ? 1 : 0);
            }
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                if (depth == 16) {
                    // Sums beyond 65535 wrap in the cast, which does no harm because bytes and
                    // values come from the same v. At x = 1, y = 0, c = 0 and seed 0, v is 613 =
                    // 0x0265, so the low byte 0x65 is pushed first and 0x02 after it.
                    const std::uint16_t v = static_cast<std::uint16_t>(x * 613 + y * 97 + c * 20011 + seed);
                    s.bytes.push_back(v & 0xFF);
                    s.bytes.push_back(v >> 8);
                    s.values.push_back(v);
                } else {
                    // Smooth enough that JPEG at full quality keeps it close.
                    const std::uint8_t v = static_cast<std::uint8_t>(x * 2 + y * 3 + c * 60 + seed);
                    // One pixel right adds 2, one line down 3 and the next channel 60: x = 1, y =
                    // 1, c = 1 with seed 0 gives 65.
                    s.bytes.push_back(v);
                    s.values.push_back(v);
                }
            }
        }
    }
    return s;
}

// Takes every page through the full cycle and finishes, so the output must be complete on return
// even though the Output still lives; several tests read the file at that point. An exception from
// any step goes straight to the caller, and finish() is then not reached.
void write_pages(Output& out, const std::vector<Sample>& pages) {
    for (const Sample& s : pages) {
        out.begin_page(s.format);
        // In two pieces, as blocks arrive.
        const std::size_t half = s.format.height / 2;
        // The second piece takes whatever the first left, so an odd height loses no line: 5 lines
        // would go as 2 and 3. The pointer moves on by whole lines of bytes_per_line.
        out.write_lines(s.bytes.data(), half);
        out.write_lines(s.bytes.data() + half * s.format.bytes_per_line, s.format.height - half);
        out.end_page();
    }
    out.finish();
}

// A batch stopped in its third page.
void two_pages_and_a_part(Output& out, const std::vector<Sample>& pages) {
    // Needs at least three pages, the third of them three lines high or more; only the first two
    // get their end_page().
    for (int i = 0; i < 2; ++i) {
        out.begin_page(pages[i].format);
        out.write_lines(pages[i].bytes.data(), pages[i].format.height);
        out.end_page();
    }
    out.begin_page(pages[2].format);
    // The tests pass pages of four lines, so the third page stays one line short and open when
    // this returns. What becomes of it is up to the caller.
    out.write_lines(pages[2].bytes.data(), 3);
}

// googletest builds a new fixture for each test, so the folder starts out empty every time. Within
// one test it is shared: a loop that checks entries() must remove its own files before the next
// round.
class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps runs of the suite that go on side by side apart, and the test name
        // does the same for the tests of one run.
        dir = fs::temp_directory_path() /
              ("quorvel-output-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // The format is left unset, so Output takes it from the extension of the name; tests whose
    // name has no telling extension set o.format themselves. Quality 100 is what allows the small
    // error limits on JPEG pages.
    Options options(const std::string& name) const {
        Options o;
        o.output = path(name);
        o.jpeg_quality = 100;
        return o;
    }
    // A second signal leaves no time to finish: the file is settled from the handler, in a
    // process that then ends at once.
    bool settled_at_once(const Options& o, const std::function<void(Output&)>& until) const {
        // The child works on a copy of this process's memory, so nothing that the callback changes
        // there is seen here. Only the files it leaves in the folder carry a result back.
        const pid_t child = ::fork();
        if (child == 0) {
            Output out(o);
            until(out);
            // The _exit() that follows runs no destructors, so Output's own cleanup never happens
            // in the child. What is found on disk is what settle_on_signal() left.
            settle_on_signal();
            ::_exit(0);
        }
        int status = 0;
        // True means that the child was started and has ended, in whatever way. The callers judge
        // the outcome by the files, which no longer change once the wait returns.
        return child > 0 && ::waitpid(child, &status, 0) == child;
    }
    // What the folder holds besides the files named: a temporary file left behind shows.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // A directory iterator gives names in no particular order, so they are sorted to compare
        // with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir;
};

std::string slurp(const std::string& path) {
    // A file that cannot be opened yields an empty string. On a named pipe the open waits for a
    // writer, and the read goes on until the last writer closes its end.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Exact, or for the lossy JPEG within a mean error per sample.
void expect_image(const Image& image, const Sample& s, double mean_error = 0) {
    // A failed ASSERT leaves this helper only; the calling test carries on. The check on the
    // number of samples has to precede the loop below, which indexes both vectors by the size of
    // one.
    ASSERT_EQ(image.width, s.format.width);
    ASSERT_EQ(image.height, s.format.height);
    ASSERT_EQ(image.channels, s.format.channels);
    ASSERT_EQ(image.samples.size(), s.values.size());
    // Zero is the default and selects the exact comparison, so a lossy format must be given a
    // limit above zero.
    if (mean_error == 0) {
        EXPECT_EQ(image.samples, s.values);
        return;
    }
    double sum = 0;
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        sum += std::abs(int(image.samples[i]) - int(s.values[i]));
    }
    // A 48 by 20 colour page has 2880 samples, so a limit of 2 lets the differences add up to 5760
    // at most. Being a mean, it tolerates a few larger errors.
    EXPECT_LE(sum / s.values.size(), mean_error);
}

struct Shape {
    int channels;
    int depth;
};
// Colour comes at 8 and 16 bits, gray also at 1 bit.
const Shape shapes[] = {{3, 8}, {3, 16}, {1, 8}, {1, 16}, {1, 1}};

// The same names are used for every shape, so from the second shape on each Output also replaces a
// finished file. The files are read while their Output is still in scope, which means finish()
// alone has to complete them, without help from the destructor.
TEST_F(OutputTest, EveryFormatReadsBackWithItsLibrary) {
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("channels " + std::to_string(shape.channels) + " depth " + std::to_string(shape.depth));
        const Sample s = make_page(shape.channels, shape.depth, 48, 20);
        {
            Output out(options("a.png"));
            write_pages(out, {s});
            const Image png = read_png(path("a.png"));
            EXPECT_EQ(png.depth, shape.depth);
            // 150 dpi is 5905.5 pixels per metre; stored as 5905 or 5906 it reads back as 149.99
            // or 150.01, inside the margin of 0.05.
            EXPECT_NEAR(png.resolution_x, 300, 0.05);  // whole pixels per metre
            EXPECT_NEAR(png.resolution_y, 150, 0.05);
            expect_image(png, s);
        }
        {
            Output out(options("a.tiff"));
            write_pages(out, {s});
            const auto tiff = read_tiff(path("a.tiff"));
            ASSERT_EQ(tiff.size(), 1u);
            EXPECT_FALSE(tiff[0].marked_page) << "one image, not a page of several";
            // A file with a single image carries no page number, which the reader reports as -1;
            // pages of a batch count from 0.
            EXPECT_EQ(tiff[0].page, -1);
            EXPECT_EQ(tiff[0].depth, shape.depth);
            EXPECT_EQ(tiff[0].resolution_x, 300);
            EXPECT_EQ(tiff[0].resolution_y, 150);
            expect_image(tiff[0], s);
        }
        {
            Output out(options("a.pnm"));
            write_pages(out, {s});
            const auto pnm = read_pnm(path("a.pnm"));
            ASSERT_EQ(pnm.size(), 1u);
            EXPECT_EQ(pnm[0].depth, shape.depth);
            expect_image(pnm[0], s);
        }
        // Sixteen bits are left out because begin_page() refuses them for JPEG, as the next test
        // checks.
        if (shape.depth != 16) {
            Output out(options("a.jpg"));
            write_pages(out, {s});
            const Image jpeg = read_jpeg(path("a.jpg"));
            EXPECT_EQ(jpeg.resolution_x, 300);
            EXPECT_EQ(jpeg.resolution_y, 150);
            if (shape.depth == 1) {
                // Black and white as 0 and 255.
                Sample wide = s;
                // The page keeps one-bit values as 0 and 1, so a copy is stretched to the full
                // range before it is compared with 8-bit samples.
                for (auto& v : wide.values) v = v ? 255 : 0;
                expect_image(jpeg, wide, 1);
            } else {
                expect_image(jpeg, s, shape.channels == 3 ? 2 : 1);
            }
        }
    }
}

// The options say nothing about depth here, so the constructor has no reason to object and the
// refusal comes from begin_page(), the first call that sees the page's 16 bits. A depth given in
// the options is refused earlier, in the constructor.
TEST_F(OutputTest, SixteenBitJpegIsRefused) {
    Output out(options("deep.jpg"));
    const Sample s = make_page(3, 16, 8, 2);
    try {
        out.begin_page(s.format);
        FAIL() << "accepted 16 bits";
    } catch (const host::HostError& e) {
        EXPECT_EQ(std::string(e.what()), "JPEG holds 8 bits per sample, not 16");
    }
}

// Three ways a batch can be named: a plain TIFF name collects all pages in one file, a plain PNG
// name gets a number per page, and a name with a % pattern makes one file per page even for TIFF.
TEST_F(OutputTest, BatchGoesToOneTiffOrNumberedFiles) {
    const std::vector<Sample> pages = {make_page(3, 8, 16, 4, 0), make_page(3, 8, 16, 4, 1),
                                       make_page(3, 8, 16, 4, 2)};
    Options o = options("batch.tiff");
    o.batch = true;
    {
        Output out(o);
        write_pages(out, pages);
        EXPECT_EQ(out.files(), std::vector<std::string>{path("batch.tiff")});
    }
    const auto tiff = read_tiff(path("batch.tiff"));
    ASSERT_EQ(tiff.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        expect_image(tiff[i], pages[i]);
        EXPECT_TRUE(tiff[i].marked_page);
        EXPECT_EQ(tiff[i].page, i);
        // Each page states the total of 3, although nothing told Output how many pages would come
        // when the first was begun.
        EXPECT_EQ(tiff[i].pages, 3);
    }

    o = options("page.png");
    o.batch = true;
    {
        Output out(o);
        write_pages(out, pages);
    }
    // Without a batch_start the numbers begin at 1, so pages[0] is in page-1.png.
    for (int i = 0; i < 3; ++i) expect_image(read_png(path("page-" + std::to_string(i + 1) + ".png")), pages[i]);
    EXPECT_FALSE(fs::exists(path("page.png")));

    o = options("p%03d.tiff");
    o.batch = true;
    {
        Output out(o);
        write_pages(out, pages);
    }
    // The second page alone, its number padded to three digits by %03d.
    EXPECT_EQ(read_tiff(path("p002.tiff")).size(), 1u);
}

// A page's number is the start plus its index times the increment, and the increment may be
// negative: 5, then 5 - 2 = 3, then 1. The last page therefore ends up in p01.png.
TEST_F(OutputTest, BatchFilesTakeTheirNumbersFromStartAndIncrement) {
    const std::vector<Sample> pages = {make_page(1, 8, 8, 2, 0), make_page(1, 8, 8, 2, 1), make_page(1, 8, 8, 2, 2)};
    Options o = options("p%02d.png");
    o.batch = true;
    o.batch_start = 5;
    o.batch_increment = -2;
    std::vector<std::string> told;
    {
        Output out(o);
        // Set before the first page so that no file is missed. The callback receives full paths in
        // the order the pages were written, and the vector it fills is declared outside the block
        // so that it outlives the Output.
        out.on_file([&](const std::string& file) { told.push_back(file); });
        write_pages(out, pages);
    }
    EXPECT_EQ(told, (std::vector<std::string>{path("p05.png"), path("p03.png"), path("p01.png")}));
    expect_image(read_png(path("p01.png")), pages[2]);
}

// Scanned pages into PDF, read back with poppler's pdfinfo and pdfimages.
TEST_F(OutputTest, PdfHoldsEveryPageAtItsSizeLosslessForLineart) {
    // There is no 16-bit shape here because PDF output refuses that depth.
    for (const Shape& shape : {Shape{3, 8}, Shape{1, 8}, Shape{1, 1}}) {
        SCOPED_TRACE("channels " + std::to_string(shape.channels) + " depth " + std::to_string(shape.depth));
        // Different seeds make the two pages differ, so pages stored in the wrong order or one
        // page stored twice would show.
        const std::vector<Sample> pages = {make_page(shape.channels, shape.depth, 48, 20, 0),
                                           make_page(shape.channels, shape.depth, 48, 20, 9)};
        Options o = options("pages.pdf");
        o.batch = true;
        {
            Output out(o);
            write_pages(out, pages);
            EXPECT_EQ(out.files(), std::vector<std::string>{path("pages.pdf")});
        }
        const std::vector<PdfPage> pdf = read_pdf(path("pages.pdf"));
        ASSERT_EQ(pdf.size(), 2u);
        for (std::size_t i = 0; i < pdf.size(); ++i) {
            // 48 pixels at 300 dpi and 20 lines at 150 dpi, in points.
            EXPECT_NEAR(pdf[i].width, 48 * 72.0 / 300, 0.01);
            // The expected page measures 11.52 by 9.6 points.
            EXPECT_NEAR(pdf[i].height, 20 * 72.0 / 150, 0.01);
            EXPECT_NEAR(pdf[i].ppi_x, 300, 1);
            EXPECT_NEAR(pdf[i].ppi_y, 150, 1);
            EXPECT_FALSE(pdf[i].interpolated) << "viewers would smooth the pixels";
            if (shape.depth == 1) {
                // pdfimages lists a one-bit image mask as a stencil, and "image" as encoding means
                // no lossy codec was used. The pixels can therefore be compared exactly.
                EXPECT_EQ(pdf[i].type, "stencil");
                EXPECT_EQ(pdf[i].encoding, "image");
                EXPECT_EQ(pdf[i].bits, 1);
                expect_image(pdf[i].image, pages[i]);
            } else {
                EXPECT_EQ(pdf[i].encoding, "jpeg");
                expect_image(pdf[i].image, pages[i], shape.channels == 3 ? 2 : 1);
            }
        }
        if (shape.depth == 8) {
            // The JPEG bytes go in as encoded: the same as a JPEG file of the page.
            Options jpeg = options("second.jpg");
            {
                Output out(jpeg);
                // Written with the same quality as the PDF; with another one the encoded bytes
                // would differ even for identical pixels.
                write_pages(out, {pages[1]});
            }
            EXPECT_TRUE(pdf[1].stored == slurp(path("second.jpg")));
        }
        // The next shape writes to the same name, and must not be judged by this shape's file.
        fs::remove(path("pages.pdf"));
    }
}

// With the depth given in the options, the constructor alone has to throw: no page is begun here.
TEST_F(OutputTest, SixteenBitsForJpegOrPdfAreRefusedBeforeTheScan) {
    for (const char* name : {"deep.pdf", "deep.jpg"}) {
        Options o = options(name);
        o.depth = 16;
        try {
            Output out(o);
            // ADD_FAILURE records the error and lets the loop go on to the other name, where FAIL
            // would leave the test.
            ADD_FAILURE() << name << " accepted";
        } catch (const host::HostError& e) {
            // Only the end of the message is compared, because its beginning differs between the
            // two formats.
            EXPECT_TRUE(std::string(e.what()).ends_with("holds 8 bits per sample, not 16")) << e.what();
        }
    }
}

// A PDF is a PDF only once completed: a failure completes it with the finished pages, and
// a program ended at once leaves none behind rather than a broken one.
TEST_F(OutputTest, AStoppedPdfBatchKeepsItsFinishedPagesOrNothing) {
    // A one-bit page stands between colour pages, so one PDF has to hold both kinds; being
    // lossless, it is also the page that can be checked exactly.
    const std::vector<Sample> pages = {make_page(3, 8, 16, 4, 0), make_page(1, 1, 16, 4, 1), make_page(3, 8, 16, 4, 2)};
    Options o = options("batch.pdf");
    o.batch = true;
    const auto stop_in_third_page = [&](Output& out) { two_pages_and_a_part(out, pages); };
    {
        Output out(o);
        stop_in_third_page(out);
        out.abandon();
    }
    const std::vector<PdfPage> kept = read_pdf(path("batch.pdf"));
    ASSERT_EQ(kept.size(), 2u);
    expect_image(kept[1].image, pages[1]);
    // Has to go before the child runs, or the empty folder expected below would prove nothing
    // about what the child left.
    fs::remove(path("batch.pdf"));

    // The same stop as above, but settled by the signal path: there even the two finished pages
    // are given up, whereas abandon() kept them.
    ASSERT_TRUE(settled_at_once(o, stop_in_third_page));
    EXPECT_TRUE(entries().empty());

    // A failure inside the first page leaves no PDF at all, batch or not.
    for (const bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "batch" : "single page");
        o.batch = batch;
        {
            Output out(o);
            out.begin_page(pages[0].format);
            out.write_lines(pages[0].bytes.data(), 1);
            out.abandon();
        }
        EXPECT_TRUE(entries().empty());
    }
}

// A second signal just after a single page ended settles the file the page made: it stays,
// whole, under its name.
TEST_F(OutputTest, ASecondSignalAfterASinglePageKeepsItWhole) {
    // The callback below ends its page but never calls finish(), so the settling has to find a
    // single-page file complete right after end_page().
    const Sample s = make_page(3, 8, 16, 4);
    for (const std::string name : {"one.png", "one.pnm", "one.jpg"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(settled_at_once(options(name), [&](Output& out) {
            out.begin_page(s.format);
            out.write_lines(s.bytes.data(), s.format.height);
            out.end_page();
        }));
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        const std::string file = path(name);
        if (name.ends_with(".png")) expect_image(read_png(file), s);
        else if (name.ends_with(".pnm")) expect_image(read_pnm(file).at(0), s);
        else expect_image(read_jpeg(file), s, 3);
        // The next round expects its own file to be the only entry.
        fs::remove(file);
    }
}

// Feeder pages: the lines the scanner paints white after the paper are cut, and a page
// without ink is dropped, which the numbered files do not count.
TEST_F(OutputTest, FeederPagesEndWithThePaperAndBlankOnesAreLeftOut) {
    // Lines from paper onward become 0xFF; lines on the paper keep their pattern, or become an
    // even 230 when there is no ink. Only the bytes are changed, not the values, so expect_image()
    // fits just a page that this leaves untouched: inked, with paper over all 30 lines.
    const auto feeder_page = [](std::uint32_t paper, bool ink) {
        Sample s = make_page(1, 8, 40, 30);
        for (std::size_t i = 0; i < s.bytes.size(); ++i) {
            const std::size_t line = i / s.format.bytes_per_line;
            s.bytes[i] = line >= paper ? 0xFF : ink ? s.bytes[i] : 230;
        }
        return s;
    };
    const std::vector<Sample> pages = {feeder_page(25, true), feeder_page(28, false), feeder_page(30, true)};
    // left_out holds the numbers of the pages as scanned, counted from 1, while the files are
    // numbered without a gap. Skipping the second of three pages gives left_out {2} and the files
    // page-1.png and page-2.png.
    struct Case {
        const char* name;
        bool crop;
        std::optional<double> blank;
        std::vector<std::uint32_t> heights;  // of the files written
        std::vector<int> left_out;
    };
    const Case cases[] = {
        {"crop and skip", true, 0.1, {25, 30}, {2}},
        {"crop only", true, std::nullopt, {25, 28, 30}, {}},
        {"skip only", false, 0.1, {30, 30}, {2}},
        // At level 0 a page with no ink at all is still blank.
        {"skip at level 0", false, 0.0, {30, 30}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = options("page.png");
        o.source = host::Source::feeder;
        o.batch = true;
        o.crop = c.crop;
        o.skip_blank = c.blank;
        std::vector<int> left_out;
        {
            Output out(o);
            out.on_blank([&](int page) { left_out.push_back(page); });
            write_pages(out, pages);
            EXPECT_EQ(out.files().size(), c.heights.size());
        }
        EXPECT_EQ(left_out, c.left_out);
        for (std::size_t i = 0; i < c.heights.size(); ++i) {
            const Image image = read_png(path("page-" + std::to_string(i + 1) + ".png"));
            EXPECT_EQ(image.height, c.heights[i]);
        }
        // The last file holds the third page in every case, as page-2.png when the blank one is
        // skipped and as page-3.png otherwise. That page reaches the full height, so cropping
        // leaves it whole and it can be compared exactly.
        const Image last = read_png(path("page-" + std::to_string(c.heights.size()) + ".png"));
        expect_image(last, pages[2]);
        // Emptied between cases, or a page-3.png from one case could stand in for a missing file
        // in another.
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    }
}

// The number goes before the extension of the last path component. A dot in a folder name or at
// the start of a file name does not begin an extension, so there the number is put at the end. A
// %d pattern is filled in instead, and nothing more is added.
TEST(NumberedName, InsertsThePageNumber) {
    EXPECT_EQ(numbered_name("scan.png", 2), "scan-2.png");
    EXPECT_EQ(numbered_name("dir.d/scan", 3), "dir.d/scan-3");
    EXPECT_EQ(numbered_name("/tmp/.hidden", 1), "/tmp/.hidden-1");
    EXPECT_EQ(numbered_name("page%d.jpg", 12), "page12.jpg");
    EXPECT_EQ(numbered_name("page%04d.jpg", 12), "page0012.jpg");
}

// Here neither abandon() nor finish() is called: the destructor alone has to clear away the open
// page.
TEST_F(OutputTest, AnIncompletePageLeavesNoFile) {
    const Sample s = make_page(1, 8, 16, 4);
    for (const char* name : {"cut.png", "cut.tiff", "cut.jpg", "cut.pnm"}) {
        {
            Output out(options(name));
            out.begin_page(s.format);
            out.write_lines(s.bytes.data(), 1);
        }
        EXPECT_FALSE(fs::exists(path(name))) << name;
    }
    // In a batch of numbered files the finished pages stay.
    Options o = options("kept.png");
    o.batch = true;
    {
        Output out(o);
        out.begin_page(s.format);
        out.write_lines(s.bytes.data(), 4);
        out.end_page();
        // The second page is begun but gets no lines. The destructor drops it and must leave
        // kept-1.png, finished by its own end_page(), in place.
        out.begin_page(s.format);
    }
    EXPECT_TRUE(fs::exists(path("kept-1.png")));
    EXPECT_FALSE(fs::exists(path("kept-2.png")));
}

TEST_F(OutputTest, ImpossibleOutputsAreRefusedUpFront) {
    // Only constructs an Output and hands back the text of its refusal, so all these errors have
    // to be found before any page is begun.
    const auto message = [](const Options& o) {
        try {
            Output out(o);
        } catch (const host::HostError& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    Options o = options("scan.bmp");
    EXPECT_EQ(message(o), "cannot tell the image format from the name '" + path("scan.bmp") + "'");
    // A format set explicitly settles the question, and the extension is no longer consulted.
    o.format = Format::png;
    EXPECT_EQ(message(o), "(accepted)");
    o = options("-");
    // Replaces the path inside the test folder with a bare "-", which is what means standard
    // output. That name has no extension, hence the explicit format below.
    o.output = "-";
    o.format = Format::tiff;
    EXPECT_EQ(message(o), "TIFF cannot be written to standard output");

    // What stands under the name, or the folder it is in, is looked at first.
    std::ofstream(path("locked.png")) << "precious";
    fs::permissions(path("locked.png"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directory(path("folder.png"));
    // Nobody reads from this pipe. An ordinary open for writing would wait for a reader, so the
    // refusal has to come before any such open.
    ASSERT_EQ(::mkfifo(path("pipe.tiff").c_str(), 0600), 0);
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"locked.png", path("locked.png") + " is read-only"},
        {"folder.png", path("folder.png") + " is a folder"},
        {"missing/scan.png", "the folder " + path("missing") + " does not exist"},
        {"pipe.tiff", "TIFF needs a regular file, and " + path("pipe.tiff") + " is not one"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(options(c.name)), c.message);
    Options tiff = options("locked.png");
    tiff.format = Format::tiff;
    EXPECT_EQ(message(tiff), path("locked.png") + " is read-only");
    // Checked after all the refused attempts, since none of them may have touched the contents.
    EXPECT_EQ(slurp(path("locked.png")), "precious");
}

TEST_F(OutputTest, AnExistingFileIsReplacedOnlyByACompleteImage) {
    const Sample s = make_page(1, 8, 16, 4);
    for (const char* name : {"old.png", "old.tiff", "old.pnm"}) {
        SCOPED_TRACE(name);
        std::ofstream(path(name)) << "precious";
        // Owner may write and group may read, a mode that a newly created file would not usually
        // get, so the later check tells a kept mode from a default one.
        fs::permissions(path(name), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        {
            Output out(options(name));
            out.begin_page(s.format);
            out.write_lines(s.bytes.data(), 2);
            // The old contents must stay readable under the name after half of the new page, so
            // the new image cannot be going into the same file.
            EXPECT_EQ(slurp(path(name)), "precious") << "while the scan runs";
        }
        EXPECT_EQ(slurp(path(name)), "precious") << "after it failed";
        EXPECT_EQ(entries(), (std::vector<std::string>{name})) << "nothing left behind";

        {
            Output out(options(name));
            write_pages(out, {s});
        }
        const std::string file = path(name);
        const Image image = std::string(name).ends_with("png") ? read_png(file)
                            : std::string(name).ends_with("tiff") ? read_tiff(file).at(0) : read_pnm(file).at(0);
        expect_image(image, s);
        EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << "the replaced file's permissions stay";
        fs::remove(file);
    }

    // A symbolic link stays one: the file it names is what is replaced.
    std::ofstream(path("real.png")) << "precious";
    // The target is a relative name, resolved from the folder the link is in. Replacing the link
    // itself would leave real.png with its old contents, which the last check below would catch.
    fs::create_symlink("real.png", path("link.png"));
    {
        Output out(options("link.png"));
        write_pages(out, {s});
    }
    EXPECT_TRUE(fs::is_symlink(path("link.png")));
    expect_image(read_png(path("real.png")), s);
}

// Standard output, devices and pipes take the bytes as they come; whatever happens, the
// name stays what it was.
TEST_F(OutputTest, DevicesAndPipesAreWrittenStraightAndNeverRemoved) {
    const Sample s = make_page(1, 8, 64, 64);
    // A device that is always full, made here when the permissions allow it.
    std::string full = "/dev/full";
    // Making a device node needs privileges; if that fails, the system's own device is used. With
    // a node in the test folder, a wrong removal would hit only that copy.
    if (::mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) full = path("full");
    Options o = options("x");
    o.output = full;
    o.format = Format::png;
    {
        Output out(o);
        // The whole cycle is inside the check because buffered output may not meet the full device
        // until a late call, even finish().
        EXPECT_THROW(write_pages(out, {s}), host::HostError) << "no space on a full device";
    }
    EXPECT_TRUE(fs::is_character_file(full));

    ASSERT_EQ(::mkfifo(path("pipe.pnm").c_str(), 0600), 0);
    std::string received;
    // Opening a pipe for writing waits until someone opens it for reading, so the reader runs in a
    // thread of its own and starts first.
    std::thread reader([&] { received = slurp(path("pipe.pnm")); });
    {
        Output out(options("pipe.pnm"));
        out.begin_page(s.format);
        // Ten of 64 lines, then the Output is destroyed without end_page(). That has to close the
        // pipe, or the reader would wait for more and the join below would never return.
        out.write_lines(s.bytes.data(), 10);
        // Cancelled here.
    }
    reader.join();
    EXPECT_TRUE(fs::is_fifo(path("pipe.pnm")));
    // Read only after the join, which ends the thread that fills the string. "P5" opens the header
    // of a binary gray PNM.
    EXPECT_TRUE(received.starts_with("P5\n")) << "the reader had what came";
}

TEST_F(OutputTest, AStoppedTiffBatchKeepsItsFinishedPages) {
    const std::vector<Sample> pages = {make_page(3, 8, 16, 4, 0), make_page(3, 8, 16, 4, 1),
                                       make_page(3, 8, 16, 4, 2)};
    Options o = options("batch.tiff");
    o.batch = true;
    const auto stop_in_third_page = [&](Output& out) { two_pages_and_a_part(out, pages); };
    // The page total is checked only when numbered is true, after abandon(), where it must be the
    // 2 pages kept rather than the 3 begun. After the signal path just the pages themselves are
    // compared.
    const auto expect_two_pages = [&](bool numbered) {
        const auto tiff = read_tiff(path("batch.tiff"));
        ASSERT_EQ(tiff.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            expect_image(tiff[i], pages[i]);
            if (numbered) {
                EXPECT_EQ(tiff[i].pages, 2);
            }
        }
        EXPECT_EQ(entries(), std::vector<std::string>{"batch.tiff"});
    };
    {
        Output out(o);
        stop_in_third_page(out);
        out.abandon();  // a failure or the first signal
        EXPECT_EQ(out.files(), std::vector<std::string>{path("batch.tiff")});
    }
    expect_two_pages(true);
    // Removed so that the pages found next can only be the child's.
    fs::remove(path("batch.tiff"));

    ASSERT_TRUE(settled_at_once(o, stop_in_third_page));
    expect_two_pages(false);

    // Nothing finished, nothing kept.
    fs::remove(path("batch.tiff"));
    {
        Output out(o);
        // Begun and then destroyed with no page finished: even a batch leaves no file in that
        // case.
        out.begin_page(pages[0].format);
    }
    EXPECT_TRUE(entries().empty());
}

// A second signal may settle the file while the encoder thread still writes the page in
// progress: nothing it writes after that reaches the file kept.
TEST_F(OutputTest, NothingReachesASettledBatchAfterTheSignal) {
    const std::vector<Sample> pages = {make_page(3, 8, 16, 4, 0), make_page(3, 8, 16, 4, 1),
                                       make_page(3, 8, 16, 4, 2)};
    Options o = options("batch.tiff");
    o.batch = true;
    ASSERT_TRUE(settled_at_once(o, [&](Output& out) {
        two_pages_and_a_part(out, pages);
        // Settles while the third page is still open and then goes on writing. settled_at_once()
        // settles once more afterwards, so a second call has to be harmless to the file.
        settle_on_signal();
        const std::size_t line = pages[2].format.bytes_per_line;
        try {  // whether the writes still succeed does not matter to a program ending
            // The fourth and last line, so the third page would be complete if it still reached
            // the file. Exactly two pages afterwards show that it did not.
            out.write_lines(pages[2].bytes.data() + 3 * line, 1);
            out.end_page();
        } catch (const host::HostError&) {
        }
    }));
    const auto tiff = read_tiff(path("batch.tiff"));
    ASSERT_EQ(tiff.size(), 2u);
    expect_image(tiff[1], pages[1]);
    EXPECT_EQ(entries(), std::vector<std::string>{"batch.tiff"});
}

}  // namespace
}  // namespace quorvel::scan::testing
