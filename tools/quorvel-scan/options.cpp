/*
 * Turns the command line into an Options value, or into a HostError that says what to change.
 * parse_options works in two stages: the getopt loop converts and range-checks each value as it
 * comes, through the small helpers above it, and the checks after the loop compare options with
 * each other, so that their order on the command line does not matter there. The image format is
 * settled separately by output_format. One table of device conditions feeds both exit_status and
 * the help text, which keeps the two in step.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <span>

#include "host/error.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// The hint for mistakes where no range or list of choices would help.
const char* const see_help = "see quorvel-scan --help";

// Codes for the long options without a short letter. They start at 256, above any character, so
// getopt_long's result can never be mistaken for a letter such as 'l'. A new option needs a code
// here, a row in long_options and a case in parse_options; without the case it is reported as
// unknown. The help text is written by hand as well.
enum Long : int {
    opt_mode = 256,
    opt_depth,
    opt_resolution,
    opt_resolution_y,
    opt_source,
    opt_preview,
    opt_batch_count,
    opt_batch_start,
    opt_batch_increment,
    opt_batch_double,
    opt_batch_print,
    opt_batch_prompt,
    opt_no_crop,
    opt_skip_blank,
    opt_threshold,
    opt_gamma,
    opt_gamma_table,
    opt_format,
    opt_jpeg_quality,
    opt_png_level,
    opt_tiff_compression,
    opt_no_progress,
    opt_info,
    opt_plugin,
    opt_config,
    opt_skip_warmup,
    opt_warmup_timeout,
    opt_transfer,
    opt_line_counter,
    opt_dropout,
    opt_planes,
    opt_emu_document,
    opt_emu_feeder,
    opt_emu_lamp_ageing,
    opt_emu_fault,
    opt_emu_cold,
    opt_emu_realtime,
    opt_emu_write_firmware,
    opt_debug,
    opt_trace,
};

// With a null flag pointer, getopt_long returns the last column, so a long option that shares a
// letter with a short one also shares its case; --device and --device-name both arrive as 'd'. An
// optional_argument is taken only when attached with '=', never from the next word. The row of
// zeros ends the table and must stay last.
const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"list-devices", no_argument, nullptr, 'L'},
    {"formatted-device-list", required_argument, nullptr, 'f'},
    {"info", no_argument, nullptr, opt_info},
    {"all-options", no_argument, nullptr, 'A'},
    {"test", no_argument, nullptr, 'T'},
    {"dont-scan", no_argument, nullptr, 'n'},
    {"device", required_argument, nullptr, 'd'},
    {"device-name", required_argument, nullptr, 'd'},
    {"plugin", required_argument, nullptr, opt_plugin},
    {"config", required_argument, nullptr, opt_config},
    {"mode", required_argument, nullptr, opt_mode},
    {"depth", required_argument, nullptr, opt_depth},
    {"dropout", required_argument, nullptr, opt_dropout},
    {"planes", no_argument, nullptr, opt_planes},
    {"resolution", required_argument, nullptr, opt_resolution},
    {"y-resolution", required_argument, nullptr, opt_resolution_y},
    {"source", required_argument, nullptr, opt_source},
    {"preview", no_argument, nullptr, opt_preview},
    {"batch", optional_argument, nullptr, 'b'},
    {"batch-count", required_argument, nullptr, opt_batch_count},
    {"batch-start", required_argument, nullptr, opt_batch_start},
    {"batch-increment", required_argument, nullptr, opt_batch_increment},
    {"batch-double", no_argument, nullptr, opt_batch_double},
    {"batch-print", no_argument, nullptr, opt_batch_print},
    {"batch-prompt", no_argument, nullptr, opt_batch_prompt},
    {"no-crop", no_argument, nullptr, opt_no_crop},
    {"skip-blank", optional_argument, nullptr, opt_skip_blank},
    {"threshold", required_argument, nullptr, opt_threshold},
    {"gamma", required_argument, nullptr, opt_gamma},
    {"gamma-table", required_argument, nullptr, opt_gamma_table},
    {"output-file", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, opt_format},
    {"jpeg-quality", required_argument, nullptr, opt_jpeg_quality},
    {"png-level", required_argument, nullptr, opt_png_level},
    {"tiff-compression", required_argument, nullptr, opt_tiff_compression},
    {"progress", no_argument, nullptr, 'p'},
    {"no-progress", no_argument, nullptr, opt_no_progress},
    {"skip-warmup", no_argument, nullptr, opt_skip_warmup},
    {"warmup-timeout", required_argument, nullptr, opt_warmup_timeout},
    {"transfer", required_argument, nullptr, opt_transfer},
    {"line-counter", required_argument, nullptr, opt_line_counter},
    {"emu-document", required_argument, nullptr, opt_emu_document},
    {"emu-feeder", required_argument, nullptr, opt_emu_feeder},
    {"emu-lamp-ageing", required_argument, nullptr, opt_emu_lamp_ageing},
    {"emu-fault", required_argument, nullptr, opt_emu_fault},
    {"emu-cold", no_argument, nullptr, opt_emu_cold},
    {"emu-realtime", no_argument, nullptr, opt_emu_realtime},
    {"emu-write-firmware", required_argument, nullptr, opt_emu_write_firmware},
    {"verbose", no_argument, nullptr, 'v'},
    {"debug", required_argument, nullptr, opt_debug},
    {"trace", required_argument, nullptr, opt_trace},
    {nullptr, 0, nullptr, 0},
};

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Parses the whole of `text` as a decimal number within low and high, both included. The option
// name comes without its dashes, which the messages add.
long whole_number(const char* option, const std::string& text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Three cases need three tests: strtol leaves `end` on the terminating zero for an empty text
    // too, stops at the first foreign character in "12x", and reports a number too large for a
    // long only through errno.
    if (text.empty() || *end != '\0' || errno != 0) {
        throw HostError(std::string("--") + option + " wants a whole number, not '" + text + "'",
                        see_help);
    }
    if (v < low || v > high) {
        throw HostError(std::string("--") + option + " " + text + " is out of range",
                        "use " + std::to_string(low) + " to " + std::to_string(high));
    }
    return v;
}

// Like whole_number, but the option name is given with its dashes, because the short options -l,
// -t, -x and -y come through here too. `unit` is only appended to the range in the message, as in
// "use 0 to 100 per cent".
double real_number(const char* option, const std::string& text, double low, double high,
                   const char* unit = "") {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan". A NaN would slip through the range check below, since
    // both of its comparisons are false, so it has to be stopped here.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
        throw HostError(std::string(option) + " wants a number, not '" + text + "'", see_help);
    }
    if (v < low || v > high) {
        char range[64];
        // %g prints 0.05 where std::to_string would give 0.050000.
        std::snprintf(range, sizeof range, "use %g to %g%s", low, high, unit);
        throw HostError(std::string(option) + " " + text + " is out of range", range);
    }
    return v;
}

// A number may carry its unit, as scanimage takes it ("10mm", "300dpi"); the factors bring
// it to the option's own unit.
struct Unit {
    // In lower case, since without_unit lowers what the user typed before it compares.
    const char* name;
    double factor;
};
// Factors to millimetres: "2.5in" becomes 2.5 * 25.4 = 63.5. The double quote stands for inches as
// well.
constexpr Unit length_units[] = {{"mm", 1}, {"cm", 10}, {"in", 25.4}, {"\"", 25.4}};
// A unit added here with a factor other than 1 would need a change in resolution(), which drops
// the factor.
constexpr Unit resolution_units[] = {{"dpi", 1}};

// Splits trailing letters or a double quote off the number and returns the number's text with the
// factor of its unit: "10cm" gives "10" and 10. The number itself is not checked here; the
// caller's parser does that, and it also refuses "10 cm", where the space stays with the number.
std::pair<std::string, double> without_unit(const std::string& option, const std::string& text,
                                            std::span<const Unit> units) {
    // Walks back from the end to just after the last character that is neither a letter nor a
    // double quote.
    std::size_t end = text.size();
    while (end > 0 && (std::isalpha(static_cast<unsigned char>(text[end - 1])) != 0 || text[end - 1] == '"')) --end;
    const std::string unit = lower(text.substr(end));
    // A plain number has no unit and keeps the factor 1. When the whole text is letters, as in
    // "wide", it is handed back untouched, so that the number parser complains about it and not
    // about a unit.
    if (unit.empty() || end == 0) return {text, 1};  // no number: the number's own message
    std::string names;
    for (const Unit& u : units) {
        if (unit == u.name) return {text.substr(0, end), u.factor};
        // Collects the names passed over, which the message lists if none of them fits.
        names += (names.empty() ? "" : ", ") + std::string(u.name);
    }
    throw HostError(option + " does not take the unit '" + text.substr(end) + "'", "use " + names + ", or no unit");
}

// Millimetres, from 0 to a metre.
double length(const char* option, const std::string& text) {
    // `option` already has its dash here, as both helpers expect.
    const auto [number, factor] = without_unit(option, text, length_units);
    // The open range lets each finite number through; the limits are checked after the conversion,
    // for they are in millimetres. So "50cm" passes as 500 mm, and "50in" is refused as 1270 mm.
    const double mm = real_number(option, number, -HUGE_VAL, HUGE_VAL) * factor;
    if (mm < 0 || mm > 1000) throw HostError(std::string(option) + " " + text + " is out of range", "use 0 to 1000 mm");
    return mm;
}

// Checks only for a whole number from 1 to 9600, with or without "dpi"; whether the scanner offers
// that resolution is not decided here. The dashes are added for without_unit alone, since
// whole_number puts them in by itself.
unsigned resolution(const char* option, const std::string& text) {
    return static_cast<unsigned>(whole_number(option, without_unit(std::string("--") + option, text, resolution_units).first, 1, 9600));
}

// Matches without regard to case and returns the lower-case form, so callers can compare with
// plain literals such as "lineart". The entries of `allowed` must therefore be in lower case, and
// they appear in that form in the message.
std::string choice(const char* option, const std::string& text,
                   std::initializer_list<const char*> allowed) {
    const std::string value = lower(text);
    std::string list;
    for (const char* a : allowed) {
        if (value == a) return value;
        list += (list.empty() ? "" : ", ") + std::string(a);
    }
    throw HostError(std::string("--") + option + " does not know '" + text + "'", "use one of " + list);
}

// Several spellings lead to the feeder, which choice() could not express, as it returns the word
// and not its meaning. The message names just the two short forms.
host::Source source(const std::string& text) {
    const std::string v = lower(text);
    if (v == "flatbed") return host::Source::flatbed;
    if (v == "adf" || v == "automatic document feeder") return host::Source::feeder;
    throw HostError("--source does not know '" + text + "'", "use one of flatbed, adf");
}

// One row ties a device condition to the process's exit status and to its line in the help.
struct ConditionExit {
    host::DeviceCondition condition;
    int status;
    const char* meaning;  // for --help
};

// Scripts may rely on these numbers, so a new condition should take a free one. 0 and 1 have their
// own meanings, and a stop by a signal gives 128 plus its number. The help lines up its columns
// for statuses of one digit.
const ConditionExit condition_exits[] = {
    {host::DeviceCondition::feeder_empty, 3, "the document feeder is empty"},
    {host::DeviceCondition::paper_jam, 4, "paper jam in the document feeder"},
    {host::DeviceCondition::cover_open, 5, "the document feeder's cover is open"},
    {host::DeviceCondition::lamp_failure, 6, "the lamp did not warm up"},
    {host::DeviceCondition::busy, 7, "the scanner stayed busy, or another program has it"},
    {host::DeviceCondition::fatal_error, 8, "the scanner reports a fatal error"},
};

// Keeps empty parts, so the caller can refuse them: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        // When no separator is left, `at` is npos and the count is far larger than what remains;
        // substr cuts it to the rest of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Goes by the last extension, in any case, and returns nothing for one it does not know.
// parse_options also uses it to read --format, by putting a dot before the word.
std::optional<Format> format_from_name(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // A dot followed by a slash belongs to a folder: "scans.png/page" has no extension.
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return std::nullopt;
    const std::string ext = lower(name.substr(dot + 1));
    if (ext == "png") return Format::png;
    if (ext == "tif" || ext == "tiff") return Format::tiff;
    if (ext == "jpg" || ext == "jpeg") return Format::jpeg;
    if (ext == "pnm" || ext == "ppm" || ext == "pgm" || ext == "pbm") return Format::pnm;
    if (ext == "pdf") return Format::pdf;
    return std::nullopt;
}

// An explicit --format wins over the name, so "-o page.dat --format png" works. Standard output
// has no extension to go by and gets PNG. parse_options does not call this, so a name without a
// known extension passes there and fails only when the format is asked for.
Format output_format(const Options& o) {
    if (o.format) return *o.format;
    if (o.output == "-") return Format::png;
    if (auto f = format_from_name(o.output)) return *f;
    throw HostError("cannot tell the image format from the name '" + o.output + "'",
                    "end it in .png, .tiff, .jpg, .pnm or .pdf, or give --format");
}

// The spellings are ones that --format accepts.
const char* format_name(Format f) {
    switch (f) {
    case Format::png: return "png";
    case Format::tiff: return "tiff";
    case Format::jpeg: return "jpeg";
    case Format::pnm: return "pnm";
    case Format::pdf: return "pdf";
    }
    // Reached only for a value that none of the cases names.
    return "?";
}

// True for the formats in which one file can take a whole batch; with the others, each page of a
// batch needs a file of its own.
bool holds_pages(Format f) { return f == Format::tiff || f == Format::pdf; }

// Throws HostError at the first mistake. --help and --version only set a flag here, so a faulty
// option elsewhere on the same command line is still refused before the caller looks at them.
Options parse_options(int argc, char** argv) {
    Options o;
    // Keeps getopt_long from printing its own messages; the ':' and default cases below throw
    // instead.
    opterr = 0;
    // getopt_long keeps its position in this global, so it is set to the first argument before the
    // loop.
    optind = 1;
    // The leading colon makes getopt_long return ':' for a missing value, apart from '?' for an
    // unknown option. The two colons after b make its value optional, and then it must be
    // attached: "-bpage%d.png" works, while in "-b page%d.png" the name is left over and refused
    // after the loop.
    const std::string shorts = ":hVLf:ATnd:o:l:t:x:y:b::pv";
    // What shapes the scan, as the user wrote it: the preview has its own shape.
    std::vector<std::string> shaping;
    // o.output holds a default name, so its value cannot tell whether -o was given.
    bool output_given = false;
    // Kept apart until the loop is over, so that a clash with -o is found whichever of the two
    // comes first.
    std::string batch_name;
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, shorts.c_str(), long_options, nullptr);
        if (c == -1) break;
        // An option without a value and one with an empty value both give an empty `arg`; cases
        // that must tell them apart look at optarg.
        const std::string arg = optarg != nullptr ? optarg : "";
        std::string given = previous < argc ? argv[previous] : "";
        // Cut at the '=', so that a message quotes --depth and not --depth=8.
        given = given.substr(0, given.find('='));
        // This first switch only notes which options were present; their values are converted in
        // the second one. So even --source flatbed, which changes nothing, counts against
        // --preview.
        switch (c) {
        case opt_mode:
        case opt_depth:
        case opt_dropout:
        case opt_planes:
        case opt_resolution:
        case opt_resolution_y:
        case 'l':
        case 't':
        case 'x':
        case 'y':
        case opt_source:
            // A short option may have its value in the same word: "-x10" is noted as "-x", while a
            // long option has a dash in second place and is kept whole.
            shaping.push_back(given.size() > 2 && given[1] != '-' ? given.substr(0, 2) : given);
            break;
        default: break;
        }
        switch (c) {
        case 'h': o.help = true; break;
        case 'V': o.version = true; break;
        // Counts up from the level so far and stops at 3, whereas --debug sets the level outright.
        // The order therefore matters: "--debug 2 -v" gives 3, and "-v --debug 2" gives 2.
        case 'v': o.debug = std::min(o.debug + 1, 3); break;
        case opt_debug: o.debug = static_cast<int>(whole_number("debug", arg, 0, 3)); break;
        case opt_trace: o.trace = arg; break;
        case 'L': o.list_devices = true; break;
        case 'f':
            // Asking for a format asks for the list as well, so -f works without -L.
            o.list_devices = true;
            o.device_format = arg;
            break;
        case opt_info: o.info = true; break;
        case 'A': o.all_options = true; break;
        case 'T': o.self_test = true; break;
        case 'n': o.dont_scan = true; break;
        case 'd': o.device = arg; break;
        case opt_plugin: o.plugin = arg; break;
        case opt_config: o.config = arg; break;
        case opt_mode: o.mode = choice("mode", arg, {"color", "gray", "lineart"}); break;
        // Only a coarse range; the values between that are not possible, such as 4, are refused
        // after the loop.
        case opt_depth: o.depth = whole_number("depth", arg, 1, 16); break;
        case opt_dropout: o.dropout = choice("dropout", arg, {"red", "green", "blue"}); break;
        case opt_planes: o.planes = true; break;
        case opt_resolution: o.resolution = resolution("resolution", arg); break;
        case opt_resolution_y: o.resolution_y = resolution("y-resolution", arg); break;
        case 'l': o.left = length("-l", arg); break;
        case 't': o.top = length("-t", arg); break;
        case 'x': o.width = length("-x", arg); break;
        case 'y': o.height = length("-y", arg); break;
        case opt_source: o.source = source(arg); break;
        case opt_preview: o.preview = true; break;
        case 'b':
            o.batch = true;
            // A null optarg is a plain --batch, which leaves the naming to -o; an empty one is
            // "--batch=", which is refused.
            if (optarg != nullptr) {
                if (arg.empty()) throw HostError("--batch= names no files", "give a name with %d for the page number, or leave out the =");
                batch_name = arg;
            }
            break;
        case opt_batch_count:
            // A count makes no sense without a batch, so it turns one on. The lowest count is 1
            // because main.cpp takes 0 as no limit.
            o.batch = true;
            o.batch_count = whole_number("batch-count", arg, 1, 100000);
            break;
        case opt_batch_start: o.batch_start = whole_number("batch-start", arg, 0, 1000000000); break;
        case opt_batch_increment:
            o.batch_increment = whole_number("batch-increment", arg, -1000000, 1000000);
            // Negative steps are allowed and count down, as from 10 to 8 with -2.
            if (o.batch_increment == 0) throw HostError("--batch-increment 0 would give every page the same name", "use 1, 2 or -1");
            break;
        // Writes the same field as --batch-increment, so the later of the two on the command line
        // wins.
        case opt_batch_double: o.batch_increment = 2; break;
        case opt_batch_print: o.batch_print = true; break;
        case opt_batch_prompt:
            o.batch = true;
            o.batch_prompt = true;
            break;
        case opt_no_crop: o.crop = false; break;
        case opt_skip_blank:
            // As with --batch, the level must be attached: "--skip-blank=0.5". Without one the
            // default level applies. An empty level, as in "--skip-blank=", has a non-null optarg
            // and is refused as not being a number.
            o.skip_blank = optarg != nullptr ? real_number("--skip-blank", arg, 0, 100, " per cent") : default_blank_level;
            break;
        case opt_threshold: o.threshold = whole_number("threshold", arg, 0, 255); break;
        case opt_gamma: o.gamma = choice("gamma", arg, {"1.8", "linear"}); break;
        case opt_gamma_table: o.gamma_table = arg; break;
        case 'o':
            o.output = arg;
            output_given = true;
            break;
        case opt_format: {
            const std::string f = choice("format", arg, {"png", "tiff", "tif", "jpeg", "jpg", "pnm", "pdf"});
            // The dereference relies on format_from_name knowing each word in the list above, so a
            // word added there has to be added to that function too.
            o.format = *format_from_name("." + f);
            break;
        }
        case opt_jpeg_quality: o.jpeg_quality = whole_number("jpeg-quality", arg, 1, 100); break;
        case opt_png_level: o.png_level = whole_number("png-level", arg, 0, 9); break;
        case opt_tiff_compression: {
            const std::string name = choice("tiff-compression", arg, {"none", "deflate", "lzw"});
            // choice() has let through only the three names, so what is left at the end is lzw.
            o.tiff_compression = name == "none" ? TiffCompression::none : name == "deflate" ? TiffCompression::deflate : TiffCompression::lzw;
            break;
        }
        case 'p': o.progress = ProgressMode::always; break;
        case opt_no_progress: o.progress = ProgressMode::never; break;
        case opt_skip_warmup: o.skip_warmup = true; break;
        case opt_warmup_timeout:
            o.warmup_timeout = real_number("--warmup-timeout", arg, 0, 3600);
            break;
        case opt_transfer:
            o.transfer = choice("transfer", arg, {"esc-g", "fs-g"}) == "fs-g" ? host::Transfer::fs_g
                                                                           : host::Transfer::esc_g;
            break;
        case opt_line_counter: o.line_counter = whole_number("line-counter", arg, 0, 255); break;
        case opt_emu_document: o.emulator.document = arg; break;
        case opt_emu_feeder:
            // A repeated --emu-feeder adds its pages after the earlier ones.
            for (const std::string& page : split(arg, ',')) {
                if (page.empty()) throw HostError("--emu-feeder has an empty page name", "separate files with single commas");
                o.emulator.feeder.push_back(page);
            }
            break;
        case opt_emu_lamp_ageing:
            o.emulator.lamp_ageing = real_number("--emu-lamp-ageing", arg, host::min_lamp_ageing, host::max_lamp_ageing);
            break;
        // The text is not checked here. main.cpp looks through the list for "help" before it goes
        // on.
        case opt_emu_fault: o.emulator.faults.push_back(arg); break;
        case opt_emu_cold: o.emulator.cold = true; break;
        case opt_emu_realtime: o.emulator.realtime = true; break;
        case opt_emu_write_firmware: o.write_firmware = arg; break;
        case ':':
            throw HostError("option " + given + " needs a value", see_help);
        // Takes getopt_long's '?' for what it does not recognise, and any code from the tables
        // that has no case above.
        default:
            throw HostError("unknown option " + given, see_help);
        }
    }
    // Words that belong to no option end up from optind on. A value separated from an optional
    // argument, as in "--skip-blank 0.5", is caught here as well.
    if (optind < argc) {
        throw HostError(std::string("unexpected argument '") + argv[optind] + "'",
                        "options take the form --name value; " + std::string(see_help));
    }
    if (o.depth && *o.depth != 1 && *o.depth != 8 && *o.depth != 16) {
        throw HostError("--depth " + std::to_string(*o.depth) + " is not possible", "use 1, 8 or 16");
    }
    // Without --depth the fallback of 1 fits lineart, so only an explicit 8 or 16 is refused.
    if (o.mode == "lineart" && o.depth.value_or(1) != 1) {
        throw HostError("lineart is one bit per pixel", "leave out --depth, or use --mode gray");
    }
    // The reverse check: the fallback of 8 lets a missing --depth through, and only an explicit 1
    // is refused.
    if (o.mode != "lineart" && o.depth.value_or(8) == 1) {
        throw HostError("one bit per pixel is lineart", "use --mode lineart");
    }
    if (o.dropout && o.mode == "color") {
        throw HostError("--dropout picks one colour for gray or lineart", "add --mode gray or --mode lineart");
    }
    if (o.planes && o.mode != "color") {
        throw HostError("--planes is for colour scans", "leave it out, or use --mode color");
    }
    // Only the first of the noted options is named, so a user who gave several is told of them one
    // at a time.
    if (o.preview && !shaping.empty()) {
        throw HostError("the preview is the whole glass in colour at 300 x 225 dpi", "leave out " + shaping.front());
    }
    // Unlike the options noted in `shaping`, gamma is judged by its value, so an explicit --gamma
    // 1.8 is accepted. When both the curve and a batch are in the way, the message speaks of the
    // batch.
    if (o.preview && (o.gamma != "1.8" || o.batch)) {
        throw HostError("the preview is one page with the gamma 1.8 curve", o.batch ? "leave out the batch" : "leave out --gamma");
    }
    const bool feeder = o.source == host::Source::feeder;
    if (o.batch_prompt && feeder) {
        throw HostError("the feeder takes its pages by itself", "leave out --batch-prompt, or scan from the flatbed");
    }
    // o.batch may come from --batch-count alone, which therefore needs a feeder or --batch-prompt
    // too. With --batch-prompt the pages come from the glass, and the check before has already
    // ruled out the feeder.
    if (o.batch && !feeder && !o.batch_prompt) {
        throw HostError("a batch scans pages from the document feeder",
                        "add --source adf, or --batch-prompt to place each sheet on the glass");
    }
    if (o.skip_blank && !feeder) {
        throw HostError("--skip-blank drops blank pages from the document feeder", "add --source adf");
    }
    // Must come before the next check, which looks at o.output: "--batch=-" with --batch-print is
    // found only once the name has been moved there.
    if (!batch_name.empty()) {
        if (output_given) throw HostError("--batch=" + batch_name + " and -o both name the files", "give one of them");
        o.output = batch_name;
    }
    if (o.batch_print && o.output == "-") {
        throw HostError("--batch-print names files on standard output, which holds the images",
                        "give a file name with -o");
    }
    return o;
}

// A condition without a row in the table ends with the general failure status 1.
int exit_status(host::DeviceCondition condition) {
    for (const ConditionExit& c : condition_exits) {
        if (c.condition == condition) return c.status;
    }
    return 1;
}

// Puts the help together from fixed text, the default values spliced into it, and the table of
// exit statuses, which is built first and appended at the end.
std::string usage() {
    std::string exits = "\nExit status:\n  0    the scan is complete (-T: the scanner passed the test)\n"
                        "  1    any other failure (options, files, the connection to the scanner)\n";
    // The table is the only source of these lines, so a new row appears in the help by itself.
    for (const ConditionExit& c : condition_exits) {
        exits += "  " + std::to_string(c.status) + "    " + c.meaning + "\n";
    }
    // These follow 128 plus the signal's number, the value main.cpp returns or exits with: SIGINT
    // is 2, SIGTERM 15 and SIGHUP 1.
    exits += "  130  cancelled by Ctrl-C (SIGINT), 143 by SIGTERM, 129 by SIGHUP\n";
    // The raw text ends at the first closing parenthesis directly followed by a double quote, so
    // the help must not contain that pair by accident. Where a default is spliced in, the text is
    // closed that way on purpose and opened again, and the parenthesis that follows the reopening
    // is part of the help.
    return R"(Usage: quorvel-scan [OPTION]...
Scans an image with the quorvel plug-in; with no options, the built-in test chart on the
emulated scanner at 300 dpi in colour, into scan.png. Numbers may carry their unit, as in
-x 10mm, -x 2.5in or --resolution 300dpi.

Device:
  -d, --device-name NAME     the scanner: emulator (the default) or usb:BBB:DDD; see
                             --list-devices (--device NAME is the same)
  -L, --list-devices         list the emulator and the attached USB scanners that the
                             configuration selects, and exit
  -f, --formatted-device-list FORMAT
                             list them by FORMAT: %d the name, %v the vendor, %m the
                             model, %t the type, %i the number in the list, %n a new line,
                             %% a per cent sign
      --info                 show the scanner's identity, capabilities and status, and exit
  -A, --all-options          list every setting with what the scanner allows and its value,
                             and exit
  -T, --test                 test the scanner (identity, status, a small flatbed scan in
                             each mode, checked for the sizes announced) and exit
  -n, --dont-scan            check the settings with the scanner, but do not scan
      --plugin PATH          the plug-in to load (default: libquorvel.so.2)
      --config FILE          the configuration whose usb lines select the USB scanners
                             (default: )" + default_config_file + R"()

Scan:
      --mode MODE            color, gray or lineart (default: color); a lineart width is
                             a multiple of 8 pixels, rounded (up where the bed allows)
      --depth BITS           8 or 16 for color and gray; lineart is 1 (default: 8)
      --dropout COLOR        gray or lineart from one colour: red, green or blue
      --resolution DPI       150, 225, 300, 600, 900 or 1200 (default: 300)
      --y-resolution DPI     a different vertical resolution (100, 200, or a multiple of 75)
  -l MM                      left edge of the area (default: 0)
  -t MM                      top edge of the area (default: 0)
  -x MM                      width of the area (default: to the right edge)
  -y MM                      height of the area (default: to the bottom edge)
      --source SOURCE        flatbed or adf (default: flatbed); SANE's names Flatbed,
                             ADF and "Automatic Document Feeder" too
      --preview              the scanner's preview: the whole glass in colour at 300 x 225
                             dpi with the preview settings the scanner keeps (calibrated
                             first, as the first scan of a session is)
      --threshold N          lineart threshold, 0 to 255 (default: 128)
      --gamma CURVE          1.8 or linear (default: 1.8)
      --gamma-table FILE     user tone table: 256 numbers (all colours) or 768 (red, green,
                             blue), each 0 to 255
      --skip-warmup          ask the scanner to cut the lamp warm-up short
      --warmup-timeout S     give up when the lamp is not warm after S seconds (default: 60)

Batch:
  -b, --batch[=NAME]         scan feeder pages until the feeder is empty. NAME names the
                             files, with %d for the page number (page%03d.png); without a
                             %d, or without NAME, -o decides: one multi-page file for a
                             TIFF or PDF name, numbered files otherwise (-1, -2, ... before
                             the extension)
      --batch-count N        scan at most N pages
      --batch-start N        the number of the first file (default: 1)
      --batch-increment N    the step from one file's number to the next (default: 1)
      --batch-double         a step of 2, for the fronts and then the backs of sheets
      --batch-print          print each file's name on standard output once it is written
      --batch-prompt         sheets on the glass: before each, wait for Enter; Ctrl-D ends
                             the batch

Feeder pages:
      --no-crop              keep the whole length asked for; by default a page ends where
                             the paper ends (the lines the scanner paints white after it; in
                             lineart a white foot of the page looks the same and goes too)
      --skip-blank[=LEVEL]   drop blank pages and say which: a page is blank when at most
                             LEVEL per cent (default: 0.1) of it is ink, that is pixels
                             whose darkest colour is below 3/4 of white, counted without
                             a tenth of the page at each edge

Output:
  -o, --output-file FILE     the image file, or - for standard output (default: scan.png);
                             an existing file is replaced only by a complete image; a batch
                             that fails or is cancelled keeps the pages it finished
      --format FORMAT        png, tiff, jpeg, pnm or pdf (default: from the file name)
      --jpeg-quality N       1 to 100, for JPEG files and the colour and gray pages of a PDF
                             (default: 90)
      --png-level N          zlib compression level of a PNG file, 0 (none) to 9 (smallest
                             and slowest) (default: )" + std::to_string(default_png_level) + R"()
      --tiff-compression KIND
                             none, deflate or lzw, all lossless (default: lzw)
  -p, --progress             show a progress bar even when not on a terminal
      --no-progress          never show it

Transfer (for testing the protocol):
      --transfer KIND        esc-g or fs-g (default: esc-g)
      --line-counter N       lines per block, 0 for one block per line (default: chosen)
      --planes               receive colour as line-sequential planes

Emulator:
      --emu-document FILE    the document on the glass: a PNG file (default: the test chart);
                             its size comes from its resolution (pHYs), 300 ppi without one
      --emu-feeder FILES     pages in the feeder, comma-separated PNG files or "chart"
      --emu-lamp-ageing F    lamp brightness as a fraction of new, 0.05 to 1
      --emu-fault FAULT      inject a device fault (repeatable); --emu-fault help lists them
      --emu-cold             start the scanner without firmware, so that the plug-in uploads
                             dalmex.bin from $VELTA_FW_DIR (default /usr/share/velta); it
                             takes only the stand-in image of --emu-write-firmware
      --emu-realtime         deliver each line no earlier than the scanner would: its line
                             time, moves, lamp and feeder take their time on the wall clock
      --emu-write-firmware DIR
                             write that stand-in firmware file as DIR/dalmex.bin, and exit

Reporting a problem:
  -v, --verbose              the plug-in's diagnostics on standard error: once for each
                             failure with the device exchange behind it, twice for every
                             host and device command too, three times for their bytes
      --debug LEVEL          the same as LEVEL times -v, 0 to 3 (default: $QUORVEL_DEBUG)
      --trace FILE           record every device transfer into FILE, the document's image
                             data as its length and checksum (default: $QUORVEL_TRACE;
                             QUORVEL_TRACE_IMAGES=1 keeps the image data)

General:
  -h, --help                 show this help and exit
  -V, --version              show the version and exit
)" + exits;
}

}  // namespace quorvel::scan
