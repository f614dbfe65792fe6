/*
 * Builds the -A listing as one string and prints nothing itself. The source in use decides which
 * capabilities and which bed size supply the allowed values. Each option then becomes a Setting
 * holding its allowed values and its present value as text, and group appends these under the
 * three titles. Values are shown as they stand in the options, without being checked against the
 * ranges beside them.
 */
#include "all_options.h"

#include <cstdio>

#include "host/area.h"

namespace quorvel::scan {

namespace {

// The unit is written once, after the last value: 100 and 200 with "dpi" give "100|200dpi". An
// empty list gives the unit alone.
std::string joined(const std::vector<std::uint32_t>& values, const char* unit) {
    std::string text;
    for (std::uint32_t v : values) text += (text.empty() ? "" : "|") + std::to_string(v);
    return text + unit;
}

// To a tenth, without a trailing ".0".
std::string number(double value) {
    // For example, 215.9 stays "215.9" and 216.04 becomes "216". A small negative such as -0.04
    // prints as "-0.0", is cut to "-0" and ends as "0".
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string s = text;
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s == "-0" ? "0" : s;
}

// An empty allowed marks a switch that takes no value, and group then leaves out the gap after the
// option.
struct Setting {
    std::string option;   // as it is typed
    std::string allowed;  // values or range, with the unit
    std::string value;    // now; "inactive" where it does not apply
    const char* meaning;
};

// Each setting takes two lines, such as "--depth 8|16 [8]" and, indented further, its meaning.
void group(std::string& out, const char* title, const std::vector<Setting>& settings) {
    out += std::string("  ") + title + ":\n";
    for (const Setting& s : settings) {
        out += "    " + s.option + (s.allowed.empty() ? "" : " " + s.allowed) + " [" + s.value + "]\n";
        out += std::string("        ") + s.meaning + "\n";
    }
}

}  // namespace

std::string all_options(const Options& o, const ScannerRanges& scanner) {
    const host::Identity& id = scanner.identity;
    // Asking for the feeder on a scanner without one falls back to the flatbed, and the
    // resolutions, bed and --source value below all follow this flag rather than the option.
    const bool feeder = o.source == host::Source::feeder && id.has_feeder();
    const host::Capabilities& caps = feeder ? scanner.feeder : scanner.flatbed;
    const host::BedMm bed = host::bed_mm(id, feeder ? host::Source::feeder : host::Source::flatbed);
    const double width = bed.width, length = bed.length;
    const double left = o.left.value_or(0), top = o.top.value_or(0);
    const bool lineart = o.mode == "lineart";
    // Lineart shows 1 whatever --depth says; otherwise an unset depth counts as 8.
    const std::string depth = lineart ? "1" : std::to_string(o.depth.value_or(8));

    std::string out = "All options specific to device `" + o.device + "':\n";
    group(out, "Scan mode",
          {{"--mode", "color|gray|lineart", o.mode, "Colour, gray, or black and white by the threshold."},
           {"--depth", lineart ? "1" : "8|16", depth, "Bits per sample."},
           {"--dropout", "red|green|blue", o.mode == "color" ? "inactive" : o.dropout.value_or("none"),
            "Gray or lineart from one colour instead of all three."},
           {"--resolution", joined(caps.main_resolutions, "dpi"), std::to_string(o.resolution),
            "Resolution across, and down unless --y-resolution differs."},
           {"--y-resolution", joined(caps.sub_resolutions, "dpi"), std::to_string(o.resolution_y.value_or(o.resolution)),
            "Resolution down the page (100 and 200 too)."},
           {"--source", id.has_feeder() ? "flatbed|adf" : "flatbed", feeder ? "adf" : "flatbed",
            "The glass, or the document feeder."},
           {"--preview", "", o.preview ? "yes" : "no", "The scanner's quick preview of the whole glass."},
           {"--threshold", "0..255", lineart ? std::to_string(o.threshold) : "inactive",
            "Lineart: samples below it are black."},
           {"--gamma", "1.8|linear", o.gamma, "The tone curve."},
           {"--gamma-table", "FILE", o.gamma_table.empty() ? "none" : o.gamma_table,
            "A tone table of 256 or 768 numbers, 0 to 255."}});
    // An unset width or height is what remains of the bed past the left or top edge: with a bed
    // 216 mm wide and -l 10, -x shows 206. The upper limits stay those of the whole bed.
    group(out, "Geometry",
          {{"-l", "0.." + number(width) + "mm", number(left), "Left edge of the scan area."},
           {"-t", "0.." + number(length) + "mm", number(top), "Top edge of the scan area."},
           {"-x", "0.." + number(width) + "mm", number(o.width.value_or(width - left)), "Width of the scan area."},
           {"-y", "0.." + number(length) + "mm", number(o.height.value_or(length - top)), "Height of the scan area."}});
    group(out, "Lamp",
          {{"--skip-warmup", "", o.skip_warmup ? "yes" : "no", "Ask the scanner to cut the lamp warm-up short."},
           {"--warmup-timeout", "0..3600s", number(o.warmup_timeout),
            "How long to wait for the lamp."}});
    return out;
}

}  // namespace quorvel::scan
