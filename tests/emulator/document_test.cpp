// PNG documents: every pixel format as reflectances, the resolution, the size limit and the
// one message for a damaged file.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "emulator/document.h"
#include "../unit/support/sanitizer.h"

namespace quorvel::emu::test {
namespace {

namespace fs = std::filesystem;

// The test cases set these members with designated initializers, which C++ accepts only in the
// order of declaration.
struct PngFixture {
    png_uint_32 width = 3, height = 2;
    int color_type = PNG_COLOR_TYPE_GRAY;
    int depth = 8;
    std::vector<std::uint8_t> data = {};  // packed rows as PNG stores them
    std::optional<double> ppi = {};
    bool interlaced = false;
    std::vector<png_color> palette = {};
    bool header_only = false;  // an empty IDAT after the header, as a file that lies about its size
};

void write_png(const std::string& path, const PngFixture& s)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The assertion returns from the function on failure, which compiles only because the function
    // returns void; the caller goes on.
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports a write error by jumping back to here, so this branch has to release the
    // structures and the file itself.
    if (setjmp(png_jmpbuf(png))) {
        ADD_FAILURE() << "writing " << path << " failed";
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.color_type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
    if (s.ppi) {
        // PNG stores whole pixels per metre. 600 ppi is 23622.05, stored as 23622, and reads back
        // as 599.9988, which is why the test compares with a tolerance.
        const auto ppm = static_cast<png_uint_32>(*s.ppi / 0.0254 + 0.5);
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    if (s.header_only) {
        // Written as a raw chunk, with no IEND after it: the header is all a reader gets.
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), nullptr, 0);
    } else {
        // Derived from the data, which must therefore hold whole rows: the 16-bit grey case has 4
        // bytes in 2 rows, so 2 bytes each.
        const std::size_t row = s.data.size() / s.height;
        std::vector<png_bytep> rows;
        for (png_uint_32 y = 0; y < s.height; ++y) rows.push_back(const_cast<png_bytep>(s.data.data() + y * row));
        // Also makes the seven passes of an interlaced file, so the fixture's rows are given in
        // plain order in both cases.
        png_write_image(png, rows.data());
        png_write_end(png, info);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

class DocumentFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep tests that run side by side out of each other's
        // folder, which TearDown deletes whole.
        dir_ = fs::temp_directory_path() /
               ("quorvel-doc-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string refusal(const std::string& name)
    {
        try {
            Document::load_png(path(name));
        } catch (const std::exception& e) {
            return e.what();
        }
        // A text unlike the expected messages, so a file loaded by mistake fails the comparison
        // and says why.
        return "(loaded)";
    }

private:
    fs::path dir_;
};

struct FormatCase {
    const char* name;
    PngFixture png;
    std::vector<float> reflectance;  // RGB per pixel, row by row
};

TEST_F(DocumentFile, EveryPixelFormatBecomesReflectances)
{
    // 0x5555 is 21845, exactly a third of 65535. The 2-bit sample 1 out of 3 must give the same
    // value, and 51 out of 255 gives 0.2.
    const float third = 0x5555 / 65535.0f;
    // The palette case has the indices 2, 0, 1 and so expects blue, black and red.
    const std::vector<png_color> palette = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}};
    // Alpha must not change the colour: both cases with an alpha channel set it to 0 and still
    // expect their full reflectances.
    const FormatCase cases[] = {
        {"gray8", {.width = 3, .height = 2, .data = {0, 51, 255, 102, 153, 204}},
         {0, 0, 0, .2f, .2f, .2f, 1, 1, 1, .4f, .4f, .4f, .6f, .6f, .6f, .8f, .8f, .8f}},
        {"gray16", {.width = 1, .height = 2, .depth = 16, .data = {0x55, 0x55, 0xFF, 0xFF}},
         {third, third, third, 1, 1, 1}},
        {"gray2", {.width = 3, .height = 1, .depth = 2, .data = {0b00011100}}, {0, 0, 0, third, third, third, 1, 1, 1}},
        {"rgb8", {.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_RGB, .data = {255, 0, 51, 0, 102, 255}},
         {1, 0, .2f, 0, .4f, 1}},
        {"rgb16",
         {.width = 1, .height = 1, .color_type = PNG_COLOR_TYPE_RGB, .depth = 16, .data = {0xFF, 0xFF, 0x55, 0x55, 0, 0}},
         {1, third, 0}},
        {"rgba8", {.width = 1, .height = 1, .color_type = PNG_COLOR_TYPE_RGB_ALPHA, .data = {51, 102, 153, 0}},
         {.2f, .4f, .6f}},
        {"gray_alpha16",
         {.width = 1, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .depth = 16, .data = {0x55, 0x55, 0, 0}},
         {third, third, third}},
        {"palette",
         {.width = 3, .height = 1, .color_type = PNG_COLOR_TYPE_PALETTE, .data = {2, 0, 1}, .palette = palette},
         {0, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"interlaced", {.width = 3, .height = 2, .data = {0, 51, 255, 102, 153, 204}, .interlaced = true},
         {0, 0, 0, .2f, .2f, .2f, 1, 1, 1, .4f, .4f, .4f, .6f, .6f, .6f, .8f, .8f, .8f}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".png");
        write_png(file, c.png);
        const auto doc = Document::load_png(file);
        ASSERT_EQ(doc->width(), static_cast<int>(c.png.width));
        ASSERT_EQ(doc->height(), static_cast<int>(c.png.height));
        std::vector<float> got;
        // A row holds three floats for each pixel, for grey files too.
        for (int y = 0; y < doc->height(); ++y) got.insert(got.end(), doc->row(y), doc->row(y) + 3 * doc->width());
        ASSERT_EQ(got.size(), c.reflectance.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.reflectance[i], 1e-6) << "sample " << i;
    }
}

TEST_F(DocumentFile, SizeInInchesFromPhysOr300Ppi)
{
    PngFixture s{.width = 40, .height = 20, .data = std::vector<std::uint8_t>(800, 128)};
    write_png(path("plain.png"), s);
    // The file has no pHYs chunk, so the resolution falls back to 300.
    EXPECT_DOUBLE_EQ(Document::load_png(path("plain.png"))->ppi(), 300);
    s.ppi = 600;
    write_png(path("fine.png"), s);
    const auto fine = Document::load_png(path("fine.png"));
    EXPECT_NEAR(fine->ppi(), 600, 0.01);
    EXPECT_NEAR(fine->width_inches(), 40 / 600.0, 1e-5);
}

TEST_F(DocumentFile, LargerThanTwiceTheBedIsRefusedFromItsHeader)
{
    // A few hundred bytes that declare 40 gigapixels: nothing of them may be allocated.
    const PngFixture huge{.width = 200000, .height = 200000, .header_only = true};
    write_png(path("huge.png"), huge);
    // Twice the bed is 17 x 23.4 inches, and at 2400 ppi that gives 40800 x 56160.
    EXPECT_EQ(refusal("huge.png"), path("huge.png") + " is 200000 x 200000 pixels; the emulator takes at most "
                                                      "40800 x 56160 (twice the bed at 2400 ppi)");
    EXPECT_THROW(Document::load_png(path("huge.png")), DocumentTooLarge);

    // The limit holds each way on its own; up to it a document loads.
    const PngFixture wide{.width = static_cast<png_uint_32>(kLargestDocument.width) + 1, .height = 1, .header_only = true};
    write_png(path("wide.png"), wide);
    EXPECT_THROW(Document::load_png(path("wide.png")), DocumentTooLarge);
    // Has to carry a real row, since it must load; the refused files need no more than a header.
    const PngFixture widest{.width = static_cast<png_uint_32>(kLargestDocument.width), .height = 1,
                         .data = std::vector<std::uint8_t>(kLargestDocument.width, 255)};
    write_png(path("widest.png"), widest);
    EXPECT_EQ(Document::load_png(path("widest.png"))->width(), static_cast<int>(kLargestDocument.width));
}

TEST_F(DocumentFile, DamagedFilesGiveOneMessageWithTheReason)
{
    const PngFixture s{.width = 16, .height = 16, .data = std::vector<std::uint8_t>(256, 7)};
    write_png(path("good.png"), s);
    std::ifstream in(path("good.png"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::size_t idat = bytes.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // A chunk's length stands in the four bytes before its type, high byte first. The low two are
    // enough, as 256 equal bytes compress to far less than 64 KiB.
    const std::size_t length = (std::uint8_t(bytes[idat - 2]) << 8) | std::uint8_t(bytes[idat - 1]);
    std::string damaged = bytes;
    // Past the four letters of the type and the data comes the CRC. Changing it leaves the image
    // data intact, so the checksum alone causes the refusal.
    damaged[idat + 4 + length] ^= 0x40;  // the chunk's CRC
    std::ofstream(path("damaged.png"), std::ios::binary) << damaged;
    // Keeps the chunk's type and four bytes of its data. The test below checks only the start of
    // the message, not the reason libpng gives.
    std::ofstream(path("cut.png"), std::ios::binary) << bytes.substr(0, idat + 8);
    std::ofstream(path("text.png"), std::ios::binary) << "not an image";

    // Has to start before the first refusal, so that whatever is printed during the loads is
    // caught for the last check.
    testing::internal::CaptureStderr();
    EXPECT_EQ(refusal("damaged.png"), path("damaged.png") + " is not a readable PNG file (IDAT: CRC error)");
    EXPECT_TRUE(refusal("cut.png").starts_with(path("cut.png") + " is not a readable PNG file (")) << refusal("cut.png");
    EXPECT_EQ(refusal("text.png"), path("text.png") + " is not a readable PNG file (Not a PNG file)");
    EXPECT_EQ(refusal("missing.png"), path("missing.png") + " cannot be opened: No such file or directory");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "libpng's own messages stay out of the terminal";
}

// Refused at once: a pipe without a writer would hold the open for ever.
TEST_F(DocumentFile, OnlyRegularFilesAreOpened)
{
    ASSERT_EQ(::mkfifo(path("pipe.png").c_str(), 0600), 0);
    // A folder with the ending of an image, so the name cannot be what gives it away.
    fs::create_directories(path("folder.png"));
    EXPECT_EQ(refusal("pipe.png"), path("pipe.png") + " is a named pipe, not a regular file");
    EXPECT_EQ(refusal("folder.png"), path("folder.png") + " is a folder, not a regular file");
    EXPECT_EQ(refusal("/dev/null"), "/dev/null is a device, not a regular file");
}

// The refusal of `name`, loaded in a child whose address space is limited to `limit_mb`
// (where the build's allocator allows a limit).
std::string refusal_within(const std::string& name, std::size_t limit_mb)
{
    int out[2];
    if (::pipe(out) != 0) return "(no pipe)";
    // The limit is set in the child alone, because a process cannot be sure to raise it again; the
    // pipe brings the message back.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // AddressSanitizer reserves far more address space than such a limit allows, so under it
        // the child runs without one.
        if (!QUORVEL_ASAN) {
            const rlimit limit{limit_mb << 20, limit_mb << 20};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        std::string message = "(loaded)";
        try {
            Document::load_png(name);
        } catch (const std::exception& e) {
            message = e.what();
        }
        // Sent with write and followed by _exit, so that exit handlers and output buffers copied
        // from the parent do not run a second time in the child.
        const ssize_t written = ::write(out[1], message.data(), message.size());
        ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string message;
    char buffer[512];
    // Ends when no write end is open any more, which is why the parent closes its own first.
    // Reading comes before waitpid, as a child blocked on a full pipe would not exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was killed or could not send its message gives a text that matches no expected
    // refusal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child ended with status " + std::to_string(status) + ")";
    return message;
}

// A header within the size limit over a few dozen bytes: what the rows would take is not
// there, so nothing of it is allocated (the child has far less address space than the
// declared image would need).
TEST_F(DocumentFile, DeclaredSizeBeyondWhatTheFileHoldsIsRefusedWithinBoundedMemory)
{
    struct Case {
        const char* name;
        int color_type, depth;
        const char* declared;
    };
    // 40800 * 56160 is 2291328000 bytes at one byte a pixel, and six times that for three 16-bit
    // samples. The second is beyond 32 bits, so a product that wrapped would show in the message.
    const Case cases[] = {{"gray8.png", PNG_COLOR_TYPE_GRAY, 8, "2291328000"},
                          {"rgb16.png", PNG_COLOR_TYPE_RGB, 16, "13747968000"}};
    for (const Case& c : cases) {
        const PngFixture lying{.width = static_cast<png_uint_32>(kLargestDocument.width),
                               .height = static_cast<png_uint_32>(kLargestDocument.height),
                               .color_type = c.color_type, .depth = c.depth, .header_only = true};
        write_png(path(c.name), lying);
        const auto size = fs::file_size(path(c.name));
        // The signature, the header chunk and the empty IDAT come to 8 + 25 + 12 = 45 bytes.
        EXPECT_LT(size, 100u);
        // 256 MiB is about a ninth of the smaller declared image, so allocating the rows first
        // would fail with another message.
        EXPECT_EQ(refusal_within(path(c.name), 256),
                  path(c.name) + " declares 40800 x 56160 pixels (" + c.declared + " bytes), more than its " +
                      std::to_string(size) + " bytes can hold")
            << c.name;
    }
}

}  // namespace
}  // namespace quorvel::emu::test
