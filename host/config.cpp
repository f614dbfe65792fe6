/*
 * Reads scanner settings line by line into a Config, and finds the folders and the file they come
 * from. The value checks throw HostError; parse_config catches it for each line, hands it to the
 * caller's warning function with the file name and line number, and goes on. Emulator options
 * gather apart from the result and are copied in at the end, because the line that enables them
 * may stand below them. config_folders gives the search order, and find_config_file takes the
 * first match in it.
 */
#include "host/config.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/error.h"

namespace quorvel::host {

namespace {

// Text of nothing but blanks gives an empty string. '\r' counts as a blank, so a file with CRLF
// line ends reads like one without.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The first word and what follows it.
std::pair<std::string, std::string> split_word(const std::string& text) {
    // Expects text without leading blanks, or the first word comes out empty. Only the first gap
    // splits: "document my page.png" gives "document" and "my page.png", so a value may hold
    // blanks.
    const auto end = text.find_first_of(" \t");
    if (end == std::string::npos) return {text, ""};
    return {text.substr(0, end), trim(text.substr(end))};
}

double real_in(const std::string& text, double low, double high, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod does not reset errno, which is why it is cleared first. Empty text needs its own
    // test, as `end` then already points at the terminating zero; in "60s" it stops at the 's'.
    // Both bounds are allowed values.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < low || v > high) {
        std::ostringstream range;
        range << low << " to " << high;
        throw HostError(what + " '" + text + "' is not a number from " + range.str(), "");
    }
    return v;
}

void require_value(const std::string& keyword, const std::string& value) {
    if (value.empty()) throw HostError("'" + keyword + "' needs a value", "");
}

// A document named in the file: "chart", or a PNG file, which a relative name finds beside
// the file (a front end's current folder is anybody's guess).
std::string document_path(const std::string& name, const std::string& folder) {
    if (name == "chart") return name;
    // The name must not be empty, since front() is undefined then; the callers check that first.
    // With the folder "/etc/sane.d", "page.png" becomes "/etc/sane.d/page.png", while
    // "/tmp/page.png" stays as it is.
    const std::string path = name.front() == '/' || folder.empty() ? name : folder + "/" + name;
    if (::access(path.c_str(), R_OK) != 0) {
        throw HostError("the document " + path + " cannot be read: " + std::strerror(errno), "");
    }
    return path;
}

void emulator_option(EmulatorOptions& e, const std::string& text, const std::string& folder) {
    const auto [name, value] = split_word(text);
    if (name == "cold" || name == "realtime") {
        if (!value.empty()) throw HostError("'option " + name + "' takes no value", "");
        (name == "cold" ? e.cold : e.realtime) = true;
        return;
    }
    require_value("option " + name, value);
    if (name == "document") {
        e.document = document_path(value, folder);
    } else if (name == "feeder") {
        // Pages gather in a local list, so a bad name in the middle leaves e.feeder as it was. A
        // further 'feeder' line adds to the stack instead of replacing it.
        std::vector<std::string> pages;
        std::size_t start = 0;
        for (;;) {
            const auto at = value.find(',', start);
            // For "a.png, chart" the first turn takes 0 to 5 and the second starts at 6. On the
            // last turn `at` is npos, and the huge count makes substr run to the end. A trailing
            // comma yields one more, empty page, which is refused.
            const std::string page = trim(value.substr(start, at - start));
            if (page.empty()) throw HostError("'option feeder' has an empty page name", "");
            pages.push_back(document_path(page, folder));
            if (at == std::string::npos) break;
            start = at + 1;
        }
        e.feeder.insert(e.feeder.end(), pages.begin(), pages.end());
    } else if (name == "lamp-ageing") {
        e.lamp_ageing = real_in(value, min_lamp_ageing, max_lamp_ageing, "the lamp ageing");
    } else if (name == "fault") {
        // Checked here so that a bad fault is reported against its own line, not when the emulator
        // opens.
        check_fault(value);
        e.faults.push_back(value);
    } else {
        throw HostError("the emulator has no option '" + name + "'", "");
    }
}

}  // namespace

Config parse_config(std::istream& in, const std::string& file_name, const ConfigWarning& warn) {
    Config config;
    // Only the emulator takes options, so they count wherever they stand in the file.
    EmulatorOptions emulator;
    // An emulator set up from a file has the feeder even when no option gives it pages.
    emulator.feeder_unit = true;
    // 0 means no 'emulator' line so far, as line numbers start at 1.
    int emulator_line = 0;
    std::vector<int> option_lines;
    const auto slash = file_name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : file_name.substr(0, slash);
    const auto skipped = [&](int number, const std::string& why) {
        warn(file_name + ":" + std::to_string(number) + ": " + why + "; line ignored");
    };
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        // The comment is cut off before trimming, so blanks ahead of '#' go too. Without a '#',
        // find gives npos and substr keeps the whole line.
        const std::string line = trim(raw.substr(0, raw.find('#')));
        if (line.empty()) continue;
        const auto [keyword, value] = split_word(line);
        try {
            if (keyword == "plugin") {
                require_value(keyword, value);
                config.plugin = value;
            } else if (keyword == "warmup-timeout") {
                require_value(keyword, value);
                // Seconds in the file, fractions allowed: 0.25 becomes 250 ms.
                config.warmup_limit = std::chrono::milliseconds(
                    std::llround(real_in(value, 0, 3600, "the warm-up timeout") * 1000));
            } else if (keyword == "trace") {
                require_value(keyword, value);
                config.trace = value;
            } else if (keyword == "emulator") {
                if (!value.empty()) throw HostError("'emulator' takes no value", "");
                if (emulator_line != 0) {
                    throw HostError("the emulator is enabled on line " + std::to_string(emulator_line) + " already", "");
                }
                emulator_line = number;
            } else if (keyword == "usb") {
                config.usb.push_back(parse_usb_selector(value));
            } else if (keyword == "option") {
                emulator_option(emulator, value, folder);
                // Reached only when the option was accepted; a refused one has had its warning and
                // must not get a second below.
                option_lines.push_back(number);
            } else {
                throw HostError("unknown keyword '" + keyword + "'", "");
            }
        } catch (const HostError& e) {
            skipped(number, e.what());
        }
    }
    if (emulator_line != 0) {
        config.emulator = emulator;
    } else {
        // This has to wait for the end of the file, so these warnings follow those of later lines.
        for (int number : option_lines) {
            skipped(number, "'option' configures the emulated scanner, which no 'emulator' line enables");
        }
    }
    return config;
}

std::vector<std::string> config_folders(const std::string& default_folder) {
    const std::vector<std::string> defaults = {".", default_folder};
    const char* env = std::getenv("SANE_CONFIG_DIR");
    if (env == nullptr || *env == '\0') return defaults;
    std::vector<std::string> folders;
    const std::string list = env;
    std::size_t start = 0;
    for (;;) {
        const auto at = list.find(':', start);
        const std::string folder = list.substr(start, at - start);
        if (!folder.empty()) folders.push_back(folder);
        if (at == std::string::npos) break;
        start = at + 1;
    }
    // The list is not empty here, so back() is valid. "/a::/b:" gives /a, /b and then the
    // defaults; ":" alone gives just the defaults.
    if (list.back() == ':') folders.insert(folders.end(), defaults.begin(), defaults.end());
    return folders;
}

std::string find_config_file(const std::vector<std::string>& folders, const std::string& name) {
    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + name;
        // A file that exists but cannot be read is passed over, and the search goes on in the next
        // folder.
        if (::access(path.c_str(), R_OK) == 0) return path;
    }
    return "";
}

}  // namespace quorvel::host
