// A scan job's settings as a client posts them (scan:ScanSettings), and the names the
// protocol gives to sources, colour modes and formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::escl {

enum class InputSource { platen, feeder };
enum class ColorMode { black_and_white1, grayscale8, grayscale16, rgb24, rgb48 };
enum class DocumentFormat { png, jpeg, pdf };

std::string_view name_of(InputSource s);    // Platen, Feeder
std::string_view name_of(ColorMode m);      // RGB24, ...
std::string_view name_of(DocumentFormat f);  // image/png, ...
std::optional<ColorMode> color_mode_named(std::string_view name);
std::optional<DocumentFormat> format_named(std::string_view mime);
int channels_of(ColorMode m);
int depth_of(ColorMode m);

// A region in 1/300 inch from the top left corner of the source's area.
struct Region {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct ScanSettings {
    InputSource source = InputSource::platen;
    ColorMode color_mode = ColorMode::rgb24;
    DocumentFormat format = DocumentFormat::jpeg;
    int x_resolution = 300;
    int y_resolution = 300;
    std::optional<Region> region;  // none: the whole area
    bool preview = false;          // scan:Intent Preview
    // This server's own element: a feeder job's pages as one multi-page document, handed
    // over when the feeder is empty. The browser page asks for it; other clients never do.
    bool one_document = false;
};

// The namespaces of the protocol's documents, and this server's own.
inline constexpr const char* pwg_namespace = "http://www.pwg.org/schemas/2010/12/sm";
inline constexpr const char* scan_namespace = "http://schemas.hp.com/imaging/escl/2011/05/03";
inline constexpr const char* own_namespace = "urn:quorvel:escl";

// Parses a posted document. Documents with a DOCTYPE are refused, so no entity is ever
// expanded. Returns the settings, or nothing with the reason in `error`.
std::optional<ScanSettings> parse_scan_settings(const char* data, std::size_t size, std::string& error);

}  // namespace quorvel::escl
