// The backend in Debian's other front ends, run from the build tree: scanadf, which ends
// libsane from atexit, a C program that ends it in the other orders front ends use, and
// python3-sane; feeder pages that end with their paper in each of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "image_reader.h"
#include "sane_fixture.h"

namespace quorvel::sane::testing {
namespace {

using scan::testing::Image;
using scan::testing::read_pnm;

Image only_image(const fs::path& path) {
    std::vector<Image> images = read_pnm(path.string());
    EXPECT_EQ(images.size(), 1u) << path;
    return images.empty() ? Image{} : images.front();
}

TEST(SaneExit, ScanadfEndsWithoutACrash) {
    SaneFolder f("scanadf");
    f.quorvel_conf({"emulator", "option feeder chart,chart"});
    const Outcome listed = f.run({SCANADF, "-L"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("quorvel:emulator"), std::string::npos) << listed.out;
    const Outcome help = f.run({SCANADF, "-d", "quorvel:emulator", "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("--crop"), std::string::npos) << help.out;

    const Outcome batch = f.run({SCANADF, "-d", "quorvel:emulator", "--source", "ADF", "--resolution", "150",
                                 "-y", "30", "-o", "p%02d.pnm"});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_NE(batch.err.find("Scanned 2 pages"), std::string::npos) << batch.err;
    for (const char* page : {"p01.pnm", "p02.pnm"}) {
        EXPECT_EQ(only_image(f.dir() / page).height, 177u) << page;  // 30 mm at 150 dpi
    }
    EXPECT_FALSE(fs::exists(f.dir() / "p03.pnm"));
}

// Each order ends with "ok" on standard output and a clean exit; a sanitizer build aborts
// on a second free or a use after one.
TEST(SaneExit, InitAndExitInEveryOrderFrontEndsUse) {
    for (const char* order : {"atexit", "atexit-open", "again", "mid-page"}) {
        SCOPED_TRACE(order);
        SaneFolder f(std::string("exit-") + order);
        f.quorvel_conf({"emulator"});
        const Outcome r = f.run({EXIT_ORDER, order});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n") << r.err;
    }
}

// A letter sheet in a 14-inch feeder: every front end gets the page cut where the paper
// ends, as quorvel-scan cuts it, and the crop option off gives the whole length with the
// white foot.
TEST(SaneFeeder, PageEndsWithThePaperInEveryFrontEnd) {
    SaneFolder f("crop");
    f.quorvel_conf({"emulator", "option feeder chart"});
    const Outcome tool = f.run({QUORVEL_SCAN, "--plugin", QUORVEL_PLUGIN, "--source", "adf", "--emu-feeder",
                                "chart", "--mode", "gray", "--resolution", "150", "-o", "tool.pnm"});
    ASSERT_EQ(tool.status, 0) << tool.err;
    const Image cut = only_image(f.dir() / "tool.pnm");
    ASSERT_EQ(cut.width, 1275u);
    ASSERT_EQ(cut.height, 1650u);  // 11 inches

    const std::vector<std::string> settings = {"--source", "ADF", "--mode", "Gray", "--resolution", "150"};
    std::vector<std::string> args = settings;
    args.insert(args.end(), {"-v", "--format=pnm", "-o", "scanimage.pnm"});
    const Outcome scanimage = f.scanimage(args);
    ASSERT_EQ(scanimage.status, 0) << scanimage.err;
    EXPECT_NE(scanimage.err.find("1275 pixels wide and variable height"), std::string::npos) << scanimage.err;
    EXPECT_EQ(only_image(f.dir() / "scanimage.pnm").samples, cut.samples);

    const Outcome python = f.run({SYSTEM_PYTHON3, PYTHON_SCAN, "quorvel:emulator", "python.pnm", "source=ADF",
                                  "mode=Gray", "resolution=150"});
    ASSERT_EQ(python.status, 0) << python.err;
    EXPECT_NE(python.out.find("(1275, -1)"), std::string::npos) << python.out;
    EXPECT_EQ(only_image(f.dir() / "python.pnm").samples, cut.samples);

    args = settings;
    args.insert(args.end(), {"--crop=no", "--format=pnm", "-o", "whole.pnm"});
    const Outcome whole = f.scanimage(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const Image full = only_image(f.dir() / "whole.pnm");
    ASSERT_EQ(full.height, 2100u);  // 14 inches
    const auto paper_end = full.samples.begin() + std::ptrdiff_t(cut.samples.size());
    EXPECT_TRUE(std::equal(full.samples.begin(), paper_end, cut.samples.begin()));
    EXPECT_TRUE(std::all_of(paper_end, full.samples.end(), [](std::uint16_t v) { return v == 255; }));
}

}  // namespace
}  // namespace quorvel::sane::testing
