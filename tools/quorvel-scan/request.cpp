/*
 * Turns the parsed options into a host::ScanRequest and refuses impossible ones with a HostError
 * that carries a hint. build_request starts from lamp_and_transfer, or for a preview from
 * host::preview_request, then settles colour, depth, resolution and tone tables. The millimetre
 * area is converted last, because the conversion needs the resolution and depth already chosen.
 * Tone tables come from read_gamma_table, which checks the number count before it fills a table.
 */
#include "request.h"

#include <cmath>
#include <sstream>

#include "emulator/regular_file.h"
#include "host/area.h"
#include "host/error.h"

namespace quorvel::scan {

namespace {

using host::HostError;

}  // namespace

std::array<host::GammaTable, 3> read_gamma_table(const std::string& path) {
    // 768 numbers with their comments fit many times over; a larger file is read no further.
    constexpr std::size_t largest_file = std::size_t{1} << 20;
    std::string text;
    try {
        text = emu::read_regular_file(path, largest_file);
    } catch (const std::runtime_error& e) {
        throw HostError(std::string("the gamma table ") + e.what(),
                        "give 256 (all colours) or 768 (red, green, blue) numbers");
    }
    // strtol below stops at a NUL, so without this check a word made of 12, a NUL and more bytes
    // would pass as 12.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
        throw HostError("the gamma table " + path + " is not text: it holds a NUL byte at offset " +
                            std::to_string(nul),
                        "give 256 (all colours) or 768 (red, green, blue) numbers as text");
    }
    std::istringstream in(text);
    std::vector<long> values;
    std::string line;
    while (std::getline(in, line)) {
        // With no '#' in the line, find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        for (char& c : line) {
            if (c == ',') c = ' ';
        }
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            char* end = nullptr;
            const long v = std::strtol(word.c_str(), &end, 10);
            // A word must be used up entirely, so "12.5" and "0x10" are refused. A number too
            // large for long comes back as LONG_MAX and fails the range check.
            if (*end != '\0' || v < 0 || v > 255) {
                throw HostError("the gamma table " + path + " holds '" + word + "'",
                                "write whole numbers from 0 to 255");
            }
            values.push_back(v);
        }
    }
    if (values.size() != 256 && values.size() != 768) {
        throw HostError("the gamma table " + path + " has " + std::to_string(values.size()) +
                            " numbers",
                        "give 256 (all colours) or 768 (red, green, blue)");
    }
    std::array<host::GammaTable, 3> tables;
    for (int c = 0; c < 3; ++c) {
        // With 768 numbers the colours start at 0, 256 and 512; with 256 the base stays 0 and the
        // three tables are equal.
        const std::size_t base = values.size() == 768 ? c * 256 : 0;
        for (int i = 0; i < 256; ++i) tables[c][i] = static_cast<std::uint8_t>(values[base + i]);
    }
    return tables;
}

host::ScanRequest lamp_and_transfer(const Options& o) {
    host::ScanRequest r;
    r.transfer = o.transfer;
    if (o.line_counter) r.line_counter = static_cast<std::uint8_t>(*o.line_counter);
    r.skip_warmup = o.skip_warmup;
    // The option is in seconds and may have a fraction: 2.5 becomes 2500 ms.
    r.warmup_limit = std::chrono::milliseconds(std::llround(o.warmup_timeout * 1000));
    return r;
}

host::ScanRequest build_request(const Options& o, const host::Identity& identity, std::string* notice) {
    // A preview keeps the source, colour, resolution and area that host::preview_request chose;
    // only the transfer and lamp settings and a gamma table are taken from the options.
    if (o.preview) {
        host::ScanRequest r = host::preview_request(identity);
        const host::ScanRequest with = lamp_and_transfer(o);
        r.transfer = with.transfer;
        r.line_counter = with.line_counter;
        r.skip_warmup = with.skip_warmup;
        r.warmup_limit = with.warmup_limit;
        if (!o.gamma_table.empty()) r.tables = read_gamma_table(o.gamma_table);
        return r;
    }
    host::ScanRequest r = lamp_and_transfer(o);
    r.source = o.source;
    // Planes count only in colour mode and dropout only outside it. A dropout that is neither
    // "red" nor "green" is taken as blue.
    if (o.mode == "color") {
        r.color = o.planes ? host::ColorCode::planes : host::ColorCode::color;
    } else if (!o.dropout) {
        r.color = host::ColorCode::gray;
    } else {
        r.color = *o.dropout == "red"     ? host::ColorCode::red
                  : *o.dropout == "green" ? host::ColorCode::green
                                          : host::ColorCode::blue;
    }
    // An explicit depth wins over the mode's default, even for lineart.
    r.depth = o.depth.value_or(o.mode == "lineart" ? 1 : 8);
    r.resolution_x = o.resolution;
    r.resolution_y = o.resolution_y.value_or(o.resolution);
    r.threshold = static_cast<std::uint8_t>(o.threshold);
    r.gamma = o.gamma == "linear" ? host::GammaCurve::linear : host::GammaCurve::gamma_18;
    if (!o.gamma_table.empty()) r.tables = read_gamma_table(o.gamma_table);

    if (o.source == host::Source::feeder && !identity.has_feeder()) {
        throw HostError("this scanner has no document feeder", "scan from the flatbed");
    }
    const double left = o.left.value_or(0), top = o.top.value_or(0);
    const host::BedMm bed = host::bed_mm(identity, o.source);
    // The last two values are the right and bottom edges, not a size. Without a width the area
    // runs to the bed's edge, so a left of 50 on a bed 200 wide leaves 150.
    const host::MmArea asked{left, top, o.width ? left + *o.width : bed.width, o.height ? top + *o.height : bed.length};
    const host::PixelArea a = host::pixel_area(identity, o.source, asked, r.resolution_x, r.resolution_y, r.depth);
    const char* where = o.source == host::Source::feeder ? "page" : "glass";
    // The limits quoted in the messages come from the bed in pixels at the chosen resolution, the
    // same pixel area the checks below belong to.
    const std::string width = host::mm_text(a.bed.width, r.resolution_x);
    const std::string length = host::mm_text(a.bed.height, r.resolution_y);
    const std::string size = width + " x " + length + " mm";
    if (a.starts_outside) {
        throw HostError("the area starts outside the " + std::string(where) + " (" + size + ")",
                        "use a smaller -l or -t");
    }
    if (a.past_right) {
        throw HostError("the area is wider than the " + std::string(where) + " (" + size + ")",
                        "make -l plus -x at most " + width + " mm");
    }
    if (a.past_bottom) {
        throw HostError("the area is longer than the " + std::string(where) + " (" + size + ")",
                        "make -t plus -y at most " + length + " mm");
    }
    if (a.empty()) throw HostError("the area is less than a pixel", "give a larger -x and -y");
    // The caller's string is written only when the width was rounded; otherwise it keeps what it
    // held.
    if (notice != nullptr && a.width_rounded()) {
        *notice = "lineart width rounded to " + std::to_string(a.area.width) + " pixels";
    }
    r.area = a.area;
    return r;
}

}  // namespace quorvel::scan
