// The command line of quorvel-scan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/client.h"
#include "host/config.h"
#include "host/emulator_setup.h"
#include "host/error.h"
#include "host/image_writer.h"

namespace quorvel::scan {

// quorvel.conf in SANE's configuration folder, which the SANE backend reads too.
inline const std::string default_config_file = std::string(QUORVEL_SANE_CONFIG_DIR) + "/" + host::config_file_name;

enum class Format { png, tiff, jpeg, pnm, pdf };
enum class ProgressMode { automatic, always, never };

// Up to this share of ink (per cent of the page within its margins) a page counts as blank.
inline constexpr double default_blank_level = 0.1;

struct Options {
    bool help = false;
    bool version = false;
    bool list_devices = false;
    std::optional<std::string> device_format;  // -f: one line per device from this pattern
    bool info = false;
    bool all_options = false;  // -A
    bool self_test = false;    // -T
    bool dont_scan = false;    // -n

    std::string device = "emulator";
    std::string plugin;  // empty: libquorvel.so.2 from the usual places
    std::string config;  // the file naming the USB scanners; empty: default_config_file

    std::string mode = "color";  // color, gray, lineart
    std::optional<int> depth;
    std::optional<std::string> dropout;  // gray or lineart from one colour
    bool planes = false;                 // colour as line-sequential planes
    unsigned resolution = 300;
    std::optional<unsigned> resolution_y;
    std::optional<double> left, top, width, height;  // millimetres
    host::Source source = host::Source::flatbed;
    bool preview = false;  // the plug-in's quick preview of the whole glass
    int threshold = 128;
    std::string gamma = "1.8";
    std::string gamma_table;  // file of 256 or 768 numbers

    bool batch = false;
    int batch_count = 0;  // 0: until the feeder is empty (or the user ends a prompted batch)
    int batch_start = 1;  // the number in the first numbered file's name
    int batch_increment = 1;
    bool batch_print = false;   // each finished file's name on standard output
    bool batch_prompt = false;  // sheets on the glass: wait for Enter before each

    bool crop = true;                   // feeder pages end where the paper ends
    std::optional<double> skip_blank;  // drop feeder pages with at most this much ink

    std::string output = "scan.png";
    std::optional<Format> format;
    int jpeg_quality = 90;
    int png_level = default_png_level;
    TiffCompression tiff_compression = TiffCompression::lzw;
    ProgressMode progress = ProgressMode::automatic;

    bool skip_warmup = false;
    double warmup_timeout = 60;  // seconds
    host::Transfer transfer = host::Transfer::esc_g;
    std::optional<int> line_counter;

    int debug = 0;      // the plug-in's diagnostics level; 0 leaves QUORVEL_DEBUG as it is
    std::string trace;  // empty: $QUORVEL_TRACE, if set

    host::EmulatorOptions emulator;
    std::string write_firmware;  // a folder for the emulator's stand-in firmware file
};

// Throws host::HostError with what was wrong and a hint.
Options parse_options(int argc, char** argv);
std::string usage();

// The exit status for each condition the scanner reports; every other failure is 1, a
// cancel 128 plus the signal.
int exit_status(host::DeviceCondition condition);

// The format named by a flag, or told by a file name's extension.
std::optional<Format> format_from_name(const std::string& name);
Format output_format(const Options& options);
const char* format_name(Format format);
// TIFF and PDF hold a batch in one file.
bool holds_pages(Format format);

}  // namespace quorvel::scan
