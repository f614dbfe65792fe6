/*
 * Tests the path from command-line words to a scan request. Arguments go through parse_options
 * into Options, and build_request then combines these with a scanner's Identity to give an area in
 * pixels. Refusals are compared as whole strings, message and hint together, so a change of
 * wording in either has to be made here as well. The last test reads gamma tables from temporary
 * files and from paths that are not regular files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "host/error.h"
#include "options.h"
#include "request.h"

namespace quorvel::scan::testing {
namespace {

// Builds an argv as main would get it, with the program name first and a null pointer last that
// the count leaves out. The pointers lead into the strings of args, so they are collected only
// after the insert, which may move those strings.
Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvel-scan");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data());
}

// Joins message and hint with a semicolon. Arguments that parse give \"(accepted)\", so a missing
// refusal shows up as a plain mismatch.
std::string refusal(const std::vector<std::string>& args) {
    try {
        parse(args);
    } catch (const host::HostError& e) {
        return std::string(e.what()) + "; " + e.hint();
    }
    return "(accepted)";
}

TEST(Options, DefaultsScanTheBedInColourToPng) {
    const Options o = parse({});
    EXPECT_EQ(o.device, "emulator");
    EXPECT_EQ(o.mode, "color");
    EXPECT_EQ(o.resolution, 300u);
    EXPECT_EQ(o.output, "scan.png");
    EXPECT_EQ(output_format(o), Format::png);
    EXPECT_EQ(o.source, host::Source::flatbed);
}

TEST(Options, TakeTheUsualSpellings) {
    // Mixes the spellings on purpose: a value after a space or after =, and capitals in Gray, ADF,
    // Deflate and the .TIF ending, which must not matter. Neither --batch nor -b is given, so the
    // count alone has to turn batch on. The comma in --emu-feeder separates two pages.
    const Options o = parse({"-d", "usb:001:004", "--config", "my.conf", "--mode", "Gray", "--depth=16", "--resolution", "600",
                             "-l", "10", "-t", "20.5", "-x", "50", "-y", "60", "--source", "ADF",
                             "--batch-count", "3", "-o", "out.TIF", "--gamma", "linear",
                             "--emu-feeder", "a.png,chart", "--emu-fault", "nak:0x57", "--png-level", "9",
                             "--tiff-compression", "Deflate"});
    EXPECT_EQ(o.device, "usb:001:004");
    EXPECT_EQ(o.config, "my.conf");
    EXPECT_EQ(o.mode, "gray");
    EXPECT_EQ(o.depth, 16);
    EXPECT_EQ(o.resolution, 600u);
    EXPECT_EQ(o.left, 10);
    EXPECT_EQ(o.top, 20.5);
    EXPECT_EQ(o.source, host::Source::feeder);
    EXPECT_TRUE(o.batch);
    EXPECT_EQ(o.batch_count, 3);
    EXPECT_EQ(output_format(o), Format::tiff);
    EXPECT_EQ(o.gamma, "linear");
    EXPECT_EQ(o.emulator.feeder, (std::vector<std::string>{"a.png", "chart"}));
    EXPECT_EQ(o.emulator.faults, std::vector<std::string>{"nak:0x57"});
    EXPECT_EQ(o.png_level, 9);
    EXPECT_EQ(o.tiff_compression, TiffCompression::deflate);
}

// What a scanimage user types: SANE's source names, units on numbers, the batch options.
TEST(Options, TakeScanimageHabits) {
    const auto source = [](const char* name) { return parse({"--source", name}).source; };
    for (const char* name : {"Flatbed", "flatbed"}) EXPECT_EQ(source(name), host::Source::flatbed) << name;
    for (const char* name : {"ADF", "adf", "Automatic Document Feeder"}) {
        EXPECT_EQ(source(name), host::Source::feeder) << name;
    }

    // Expected widths are in millimetres, also the meaning of a number without a unit: 1.5cm is
    // 15, and 2in is 2 x 25.4 = 50.8.
    const std::pair<std::vector<std::string>, double> lengths[] = {
        {{"-x", "10"}, 10}, {{"-x", "10mm"}, 10}, {{"-x", "1.5cm"}, 15}, {{"-x", "2in"}, 50.8}, {{"-x", "1\""}, 25.4},
    };
    for (const auto& [args, mm] : lengths) EXPECT_DOUBLE_EQ(*parse(args).width, mm) << args[0];
    // The vertical resolution has its own field, so the 150 must not replace the 600.
    EXPECT_EQ(parse({"--resolution", "600dpi", "--y-resolution=150DPI"}).resolution, 600u);
    EXPECT_EQ(parse({"--y-resolution=150DPI"}).resolution_y, 150u);

    // The name given to --batch becomes the output and so also picks the format, here PDF.
    // --batch-double is a step of 2, and --skip-blank without a value takes the default level.
    Options o = parse({"--source", "adf", "--batch=page%03d.pdf", "--batch-start", "7", "--batch-double",
                       "--batch-print", "--skip-blank", "--no-crop"});
    EXPECT_TRUE(o.batch);
    EXPECT_EQ(o.output, "page%03d.pdf");
    EXPECT_EQ(output_format(o), Format::pdf);
    EXPECT_EQ(o.batch_start, 7);
    EXPECT_EQ(o.batch_increment, 2);
    EXPECT_TRUE(o.batch_print);
    EXPECT_EQ(o.skip_blank, default_blank_level);
    EXPECT_FALSE(o.crop);
    EXPECT_EQ(parse({"--source", "adf", "--skip-blank=2.5"}).skip_blank, 2.5);
    // The -1 must be taken as the value of the option before it, although it starts with a dash.
    EXPECT_EQ(parse({"--source", "adf", "-b", "--batch-increment", "-1"}).batch_increment, -1);

    // With a prompt for each sheet, a batch is allowed without the feeder; plain --batch on the
    // flatbed is refused further down.
    o = parse({"--batch-prompt", "--batch-count", "3"});  // sheets on the glass
    EXPECT_TRUE(o.batch && o.batch_prompt);
    EXPECT_EQ(o.source, host::Source::flatbed);

    o = parse({"-n", "-A", "-T", "-f", "%d%n", "--preview", "--emu-cold", "--emu-realtime", "--device-name", "emulator"});
    EXPECT_TRUE(o.dont_scan && o.all_options && o.self_test && o.list_devices && o.preview && o.emulator.cold &&
                o.emulator.realtime);
    EXPECT_EQ(o.device_format, "%d%n");
    // A problem report: the diagnostics level counts -v up to the plug-in's highest.
    EXPECT_EQ(parse({"-v", "-v"}).debug, 2);
    // Repeated -v stops at 3, whereas an explicit --debug 4 is an error in the table below.
    EXPECT_EQ(parse({"-vvvv"}).debug, 3);
    o = parse({"--debug", "3", "--trace", "t.txt"});
    EXPECT_EQ(o.debug, 3);
    EXPECT_EQ(o.trace, "t.txt");
}

TEST(Options, WrongOnesSayWhatAndWhatToTry) {
    // Each entry pairs arguments with the full refusal. Some pin down how values are read: -5
    // after -x is a number out of range, not an option, and 2ftin splits into 2 and the unit ftin.
    // 50in is 1270 mm, past the limit of 1000, yet the message quotes it as typed. The glued form
    // -x20 is named as plain -x.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--colour"}, "unknown option --colour; see quorvel-scan --help"},
        {{"--resolution"}, "option --resolution needs a value; see quorvel-scan --help"},
        {{"--resolution", "high"}, "--resolution wants a whole number, not 'high'; see quorvel-scan --help"},
        {{"--mode", "sepia"}, "--mode does not know 'sepia'; use one of color, gray, lineart"},
        {{"--depth", "12"}, "--depth 12 is not possible; use 1, 8 or 16"},
        {{"--mode", "lineart", "--depth", "8"}, "lineart is one bit per pixel; leave out --depth, or use --mode gray"},
        {{"--depth", "1"}, "one bit per pixel is lineart; use --mode lineart"},
        {{"--threshold", "300"}, "--threshold 300 is out of range; use 0 to 255"},
        {{"--png-level", "10"}, "--png-level 10 is out of range; use 0 to 9"},
        {{"--debug", "4"}, "--debug 4 is out of range; use 0 to 3"},
        {{"--png-level", "fast"}, "--png-level wants a whole number, not 'fast'; see quorvel-scan --help"},
        {{"--tiff-compression", "jpeg"}, "--tiff-compression does not know 'jpeg'; use one of none, deflate, lzw"},
        {{"-x", "-5"}, "-x -5 is out of range; use 0 to 1000 mm"},
        {{"--batch"}, "a batch scans pages from the document feeder; add --source adf, or --batch-prompt to place each sheet on the glass"},
        {{"--dropout", "red"}, "--dropout picks one colour for gray or lineart; add --mode gray or --mode lineart"},
        {{"scan.png"}, "unexpected argument 'scan.png'; options take the form --name value; see quorvel-scan --help"},
        {{"-x", "10px"}, "-x does not take the unit 'px'; use mm, cm, in, \", or no unit"},
        {{"--resolution", "300mm"}, "--resolution does not take the unit 'mm'; use dpi, or no unit"},
        {{"-y", "2ftin"}, "-y does not take the unit 'ftin'; use mm, cm, in, \", or no unit"},
        {{"-x", "50in"}, "-x 50in is out of range; use 0 to 1000 mm"},
        {{"--source", "tray"}, "--source does not know 'tray'; use one of flatbed, adf"},
        {{"--source", "adf", "--batch="}, "--batch= names no files; give a name with %d for the page number, or leave out the ="},
        {{"--source", "adf", "--batch=p%d.png", "-o", "x.png"}, "--batch=p%d.png and -o both name the files; give one of them"},
        {{"--source", "adf", "-b", "--batch-increment", "0"},
         "--batch-increment 0 would give every page the same name; use 1, 2 or -1"},
        {{"--source", "adf", "-b", "--batch-print", "-o", "-"},
         "--batch-print names files on standard output, which holds the images; give a file name with -o"},
        {{"--source", "adf", "--batch-prompt"},
         "the feeder takes its pages by itself; leave out --batch-prompt, or scan from the flatbed"},
        {{"--skip-blank"}, "--skip-blank drops blank pages from the document feeder; add --source adf"},
        {{"--source", "adf", "--skip-blank=101"}, "--skip-blank 101 is out of range; use 0 to 100 per cent"},
        {{"--preview", "--mode", "gray"}, "the preview is the whole glass in colour at 300 x 225 dpi; leave out --mode"},
        {{"--preview", "-x20"}, "the preview is the whole glass in colour at 300 x 225 dpi; leave out -x"},
        {{"--preview", "--gamma", "linear"}, "the preview is one page with the gamma 1.8 curve; leave out --gamma"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(refusal(args), message);
}

// A scanner whose sizes are in steps of 1/1200 inch. The glass is 10200 / 1200 = 8.5 by 14040 /
// 1200 = 11.7 inches, or 215.9 x 297.2 mm, and the feeder takes 16800 / 1200 = 14 inches. Without
// a feeder its fields keep the defaults of Identity.
host::Identity scanner(bool feeder = true) {
    host::Identity id;
    id.basic_resolution = 1200;
    id.flatbed_width = 10200;
    id.flatbed_length = 14040;
    if (feeder) {
        id.feeder_width = 10200;
        id.feeder_length = 16800;
    }
    return id;
}

// Lengths become pixels as mm / 25.4 x dpi. The last check asks for 216.2 mm, about 2553.5 pixels
// at 300 dpi, and gets the 2550 that the glass holds; a clear excess such as 250 mm is refused in
// a later test.
TEST(Request, MillimetresBecomePixelsAtTheResolution) {
    // Without area options the request covers the whole glass at the default 300 dpi: 8.5 x 300 =
    // 2550 and 11.7 x 300 = 3510.
    const host::ScanRequest full = build_request(parse({}), scanner());
    EXPECT_EQ(full.color, host::ColorCode::color);
    EXPECT_EQ(full.area.width, 2550u);
    EXPECT_EQ(full.area.height, 3510u);

    const host::ScanRequest part =
        build_request(parse({"--resolution", "600", "--y-resolution", "300", "-l", "25.4", "-t", "10",
                             "-x", "50.8", "-y", "100"}), scanner());
    // Horizontal values use 600 dpi and vertical ones 300. So 25.4 mm is 600 pixels across, while
    // 100 mm down is 1181.1, rounded to 1181.
    EXPECT_EQ(part.area.x, 600u);
    EXPECT_EQ(part.area.y, 118u);  // 10 mm at 300 dpi
    EXPECT_EQ(part.area.width, 1200u);
    EXPECT_EQ(part.area.height, 1181u);

    // Lineart sets the depth to 1 by itself; --depth is not needed.
    EXPECT_EQ(build_request(parse({"--mode", "lineart"}), scanner()).depth, 1);

    // The feeder page is longer than the glass.
    EXPECT_EQ(build_request(parse({"--source", "adf"}), scanner()).area.height, 4200u);
    // A hair over the edge is rounding.
    EXPECT_EQ(build_request(parse({"-x", "216.2"}), scanner()).area.width, 2550u);
}

TEST(Request, LineartWidthsAreWholeBytesAndSaySo) {
    struct Case {
        std::vector<std::string> area;
        std::uint32_t width;
        std::string notice;
    };
    // Widths go up to the next multiple of 8 unless that would pass the edge at 2550, and then
    // down. From -l 200, pixel 2362, a width of 188 would become 192 and end at 2554, so it drops
    // to 184 and ends at 2546. The full width of 2550 would need 2552 and drops to 2544.
    const Case cases[] = {
        {{"-x", "100"}, 1184, "lineart width rounded to 1184 pixels"},  // 1181 pixels, up
        {{"-x", "10.1"}, 120, "lineart width rounded to 120 pixels"},   // 119
        {{}, 2544, "lineart width rounded to 2544 pixels"},             // 2550, no room above
        {{"-l", "200", "-x", "15"}, 184, "lineart width rounded to 184 pixels"},  // 177 from 2362
        {{"-l", "200", "-x", "15.9"}, 184, "lineart width rounded to 184 pixels"}, // 188 would pass the edge
        {{"-x", "27.093"}, 320, ""},                                    // already whole bytes
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--mode", "lineart"};
        args.insert(args.end(), c.area.begin(), c.area.end());
        // The marker shows whether build_request writes to the notice at all: when the width is
        // already whole bytes, it has to leave the string alone.
        std::string notice = "(untouched)";
        const host::ScanRequest r = build_request(parse(args), scanner(), &notice);
        EXPECT_EQ(r.area.width, c.width) << ::testing::PrintToString(c.area);
        EXPECT_EQ(notice, c.notice.empty() ? "(untouched)" : c.notice) << ::testing::PrintToString(c.area);
    }
    std::string notice;
    // The same 10.1 mm that lineart rounds from 119 to 120 pixels, so only the mode makes the
    // difference.
    build_request(parse({"--mode", "gray", "-x", "10.1"}), scanner(), &notice);
    EXPECT_EQ(notice, "") << "gray takes any width";
}

TEST(Request, AreasOffTheGlassAreRefused) {
    // Unlike refusal(), this catches errors from both parsing and building the request, and it can
    // leave the feeder out of the scanner.
    const auto message = [](std::vector<std::string> args, bool feeder = true) {
        try {
            build_request(parse(args), scanner(feeder));
        } catch (const host::HostError& e) {
            return std::string(e.what()) + "; " + e.hint();
        }
        return std::string("(accepted)");
    };
    EXPECT_EQ(message({"-x", "250"}), "the area is wider than the glass (215.9 x 297.2 mm); make -l plus -x at most 215.9 mm");
    // Each value fits by itself; the sum, 290 + 20 = 310 mm, is what passes the edge.
    EXPECT_EQ(message({"-t", "290", "-y", "20"}), "the area is longer than the glass (215.9 x 297.2 mm); make -t plus -y at most 297.2 mm");
    EXPECT_EQ(message({"-l", "300"}), "the area starts outside the glass (215.9 x 297.2 mm); use a smaller -l or -t");
    // Zero lies within the 0 to 1000 mm that the parser takes, so it is only refused once the area
    // is worked out in pixels.
    EXPECT_EQ(message({"-x", "0"}), "the area is less than a pixel; give a larger -x and -y");
    EXPECT_EQ(message({"--source", "adf"}, false), "this scanner has no document feeder; scan from the flatbed");
}

TEST(Request, GammaTableFiles) {
    const std::string path = ::testing::TempDir() + "quorvel-gamma.txt";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the table is read. Each call replaces what the file held before.
    const auto write = [&](const std::string& text) { std::ofstream(path) << text; };
    std::string three;
    for (int c = 0; c < 3; ++c) {
        // The second table runs backwards, so mixed-up tables would show: entry 10 is 245 there
        // and 10 in the first. Commas and line breaks both serve as separators.
        for (int i = 0; i < 256; ++i) three += std::to_string(c == 1 ? 255 - i : i) + (i % 16 == 15 ? "\n" : ", ");
    }
    write("# red, green, blue\n" + three);
    auto tables = read_gamma_table(path);
    EXPECT_EQ(tables[0][10], 10);
    EXPECT_EQ(tables[1][10], 245);
    EXPECT_EQ(tables[2][255], 255);

    const auto message = [&](const std::string& text) {
        write(text);
        try {
            read_gamma_table(path);
        } catch (const host::HostError& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    EXPECT_EQ(message("1 2 3"), "the gamma table " + path + " has 3 numbers");
    // The first three characters are the number 0 and its separator, so 256 comes second: one
    // above the largest value a table may hold.
    EXPECT_EQ(message(three.substr(0, 3) + "256 " + three), "the gamma table " + path + " holds '256'");
    // The numbers are complete and correct here; only the added 1 MiB of spaces makes the file too
    // large.
    EXPECT_EQ(message(three + std::string(1 << 20, ' ')), "the gamma table " + path + " is larger than 1 MiB");
    // The NUL is added as a character, so the string goes on behind it. It follows 100 characters,
    // which gives the offset in the message.
    EXPECT_EQ(message(three.substr(0, 100) + '\0' + three),
              "the gamma table " + path + " is not text: it holds a NUL byte at offset 100");
    std::remove(path.c_str());
    // What is not a regular file is not opened for reading: a device may have no end, and a
    // pipe without a writer would hold the open for ever.
    const std::string pipe = path + "." + std::to_string(::getpid()) + ".pipe";
    // mkfifo fails if the name exists, so the process id in the name keeps parallel runs apart. An
    // ASSERT ends the test here, as the pipe check below means nothing without a pipe.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Only reads, unlike message above, which would first write text to the path.
    const auto refusal = [](const std::string& name) {
        try {
            read_gamma_table(name);
        } catch (const host::HostError& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    for (const auto& [name, kind] : {std::pair<std::string, std::string>{"/dev/zero", "a device"},
                                     {::testing::TempDir(), "a folder"},
                                     {pipe, "a named pipe"}}) {
        EXPECT_EQ(refusal(name), "the gamma table " + name + " is " + kind + ", not a regular file");
    }
    std::remove(pipe.c_str());
    EXPECT_EQ(refusal(path + ".none"), "the gamma table " + path + ".none cannot be opened: No such file or directory");
}

}  // namespace
}  // namespace quorvel::scan::testing
