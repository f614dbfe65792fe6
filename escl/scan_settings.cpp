/*
 * Turns a posted settings document into a ScanSettings value, and maps sources, colour modes and
 * formats to their protocol names and back. parse_scan_settings loads the bytes with pugixml and
 * looks for each known element directly under the root. An absent element leaves the struct's
 * default, while an unusable source, mode, resolution, region or format ends the parse with a
 * reason in `error`. Whether a scanner can do what was asked is not decided here. The code keeps
 * no state besides its constant tables, so calls do not affect one another.
 */
#include "escl/scan_settings.h"

#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace quorvel::escl {

namespace {

// One table serves both directions: name_of searches it by value and color_mode_named by text. A
// mode without a row would be written as an empty name and could not be posted.
constexpr std::array<std::pair<ColorMode, std::string_view>, 5> color_mode_names{{
    {ColorMode::black_and_white1, "BlackAndWhite1"},
    {ColorMode::grayscale8, "Grayscale8"},
    {ColorMode::grayscale16, "Grayscale16"},
    {ColorMode::rgb24, "RGB24"},
    {ColorMode::rgb48, "RGB48"},
}};

constexpr std::array<std::pair<DocumentFormat, std::string_view>, 3> format_names{{
    {DocumentFormat::png, "image/png"},
    {DocumentFormat::jpeg, "image/jpeg"},
    {DocumentFormat::pdf, "application/pdf"},
}};

// Largest values taken: a length of 10 m and a resolution far past any scanner's.
constexpr std::uint32_t max_length = 118110;  // 1/300 inch
// Also keeps the later cast from unsigned to int lossless, since number() refuses anything larger.
constexpr int max_resolution = 19200;

// Elements are matched by local name: prefixes are the client's choice.
std::string_view local_name(const pugi::xml_node& n) {
    // "scan:ColorMode" gives "ColorMode", and a name without a colon comes back whole. The result
    // is a view into the document's own text, so it must not outlive the document.
    const std::string_view name = n.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Searches direct children only and returns the first match, so a repeated element is ignored
// after its first occurrence. The null node returned when nothing matches tests false, which is
// how callers recognise an absent optional element.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c) == name) return c;
    }
    return {};
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // Text that is empty or all blanks has no first character to keep, so it ends here before the
    // positions are used for arithmetic.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// An element without text gives an empty view, the same as a null node would, so callers that must
// tell the two apart test the node itself.
std::string_view text_of(const pugi::xml_node& n) { return trimmed(n.child_value()); }

// Accepts only a whole unsigned decimal number: from_chars takes no sign here, and it must stop
// exactly at the end of the text. "300" gives 300, while "300.5", "-1", an empty text and a value
// too big for 32 bits all fail. `out` is written only on success, so a default in it survives a
// failure.
bool number(const pugi::xml_node& n, std::uint32_t limit, std::uint32_t& out) {
    const std::string_view t = text_of(n);
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > limit) return false;
    out = v;
    return true;
}

// Uses the first ScanRegion and writes straight into `r`. After a failure `r` may be partly
// filled, and the caller then drops it.
bool parse_region(const pugi::xml_node& regions, Region& r, std::string& error) {
    const pugi::xml_node region = child(regions, "ScanRegion");
    if (!region) {
        error = "ScanRegions holds no ScanRegion";
        return false;
    }
    const pugi::xml_node units = child(region, "ContentRegionUnits");
    // The prefix is part of the text here, not of an element name, so local_name cannot remove it
    // and both spellings are compared. A region without the units element is read in the same
    // units.
    if (units && text_of(units) != "escl:ThreeHundredthsOfInches" && text_of(units) != "ThreeHundredthsOfInches") {
        error = "the region's units must be escl:ThreeHundredthsOfInches";
        return false;
    }
    const std::array<std::pair<std::string_view, std::uint32_t*>, 4> fields{{
        {"XOffset", &r.x}, {"YOffset", &r.y}, {"Width", &r.width}, {"Height", &r.height}}};
    for (const auto& [name, value] : fields) {
        const pugi::xml_node n = child(region, name);
        // A missing offset is the corner; a missing size is not a region.
        if (!n && (name == "XOffset" || name == "YOffset")) continue;
        if (!n || !number(n, max_length, *value)) {
            error = "the region's " + std::string(name) + " is missing or not a length";
            return false;
        }
    }
    // number() accepts 0 because an offset may be 0, so the sizes need this test of their own.
    if (r.width == 0 || r.height == 0) {
        error = "the region is empty";
        return false;
    }
    return true;
}

}  // namespace

std::string_view name_of(InputSource s) { return s == InputSource::feeder ? "Feeder" : "Platen"; }

std::string_view name_of(ColorMode m) {
    for (const auto& [mode, name] : color_mode_names) {
        if (mode == m) return name;
    }
    return {};
}

std::string_view name_of(DocumentFormat f) {
    for (const auto& [format, name] : format_names) {
        if (format == f) return name;
    }
    return {};
}

// The match is exact and case-sensitive: "RGB24" is found, "rgb24" is not.
std::optional<ColorMode> color_mode_named(std::string_view name) {
    for (const auto& [mode, n] : color_mode_names) {
        if (n == name) return mode;
    }
    return std::nullopt;
}

std::optional<DocumentFormat> format_named(std::string_view mime) {
    for (const auto& [format, n] : format_names) {
        if (n == mime) return format;
    }
    return std::nullopt;
}

int channels_of(ColorMode m) { return m == ColorMode::rgb24 || m == ColorMode::rgb48 ? 3 : 1; }

// Bits per sample, not per pixel: rgb48 is 16 and rgb24, through the default, is 8.
int depth_of(ColorMode m) {
    switch (m) {
    case ColorMode::black_and_white1: return 1;
    case ColorMode::grayscale16:
    case ColorMode::rgb48: return 16;
    default: return 8;
    }
}

std::optional<ScanSettings> parse_scan_settings(const char* data, std::size_t size, std::string& error) {
    // pugixml expands no entity but the five predefined ones; a DOCTYPE, where entities
    // would be declared, is refused outright rather than skipped.
    if (std::string_view(data, size).find("<!DOCTYPE") != std::string_view::npos) {
        error = "documents with a DOCTYPE are not accepted";
        return std::nullopt;
    }
    pugi::xml_document doc;
    // The encoding is fixed rather than detected, so the parser reads the bytes as the DOCTYPE
    // search above did. With detection, a UTF-16 document could hold a DOCTYPE that the byte
    // search does not see.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(data, size, pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed) {
        error = std::string("the document is not XML: ") + parsed.description();
        return std::nullopt;
    }
    const pugi::xml_node root = doc.document_element();
    if (local_name(root) != "ScanSettings") {
        error = "the document is no ScanSettings";
        return std::nullopt;
    }

    ScanSettings s;
    if (const pugi::xml_node n = child(root, "InputSource")) {
        const std::string_view v = text_of(n);
        if (v == "Platen") {
            s.source = InputSource::platen;
        } else if (v == "Feeder") {
            s.source = InputSource::feeder;
        } else {
            error = "unknown input source " + std::string(v);
            return std::nullopt;
        }
    }
    if (const pugi::xml_node n = child(root, "ColorMode")) {
        const auto mode = color_mode_named(text_of(n));
        if (!mode) {
            error = "unknown colour mode " + std::string(text_of(n));
            return std::nullopt;
        }
        s.color_mode = *mode;
    }
    // The two axes are read independently: a document with only XResolution 600 ends up as
    // 600x300, because the other keeps its default.
    const std::array<std::pair<std::string_view, int*>, 2> resolutions{
        {{"XResolution", &s.x_resolution}, {"YResolution", &s.y_resolution}}};
    for (const auto& [name, value] : resolutions) {
        const pugi::xml_node n = child(root, name);
        if (!n) continue;
        std::uint32_t v = 0;
        // Zero passes number(), so it is refused here; what remains is 1 to 19200.
        if (!number(n, max_resolution, v) || v == 0) {
            error = "the " + std::string(name) + " is not a resolution";
            return std::nullopt;
        }
        *value = static_cast<int>(v);
    }
    // An absent ScanRegions leaves the region unset, meaning the whole area, but one that is
    // present and holds no usable region is an error.
    if (const pugi::xml_node regions = child(root, "ScanRegions")) {
        Region r;
        if (!parse_region(regions, r, error)) return std::nullopt;
        s.region = r;
    }
    // The extended element names formats the older one cannot; it wins when both are given.
    pugi::xml_node format = child(root, "DocumentFormatExt");
    // The older element is consulted only when the newer one is absent, so an unsupported
    // DocumentFormatExt fails even beside a supported DocumentFormat.
    if (!format) format = child(root, "DocumentFormat");
    if (format) {
        const auto f = format_named(text_of(format));
        if (!f) {
            error = "unsupported document format " + std::string(text_of(format));
            return std::nullopt;
        }
        s.format = *f;
    }
    // These two flags are lenient: any text other than the exact word, "True" or "1" for instance,
    // means false and is no error.
    if (const pugi::xml_node n = child(root, "Intent")) s.preview = text_of(n) == "Preview";
    if (const pugi::xml_node n = child(root, "OneDocument")) s.one_document = text_of(n) == "true";
    return s;
}

}  // namespace quorvel::escl
