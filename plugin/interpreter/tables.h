// Constants of this scanner that the setting checks and the request replies carry.
#pragma once

#include <array>

#include "platform/types.h"

namespace scanner_tables {

// Main-scan resolutions, dpi, accepted by the resolution command and listed by ESC i.
constexpr std::array<WORD, 6> FLATBED_MAIN_DPI = {150, 225, 300, 600, 900, 1200};
constexpr std::array<WORD, 4> FEEDER_MAIN_DPI = {150, 225, 300, 600};
// Sub-scan resolutions ESC i lists.
constexpr std::array<WORD, 8> FLATBED_SUB_DPI = {150, 225, 300, 600, 900, 1200, 1800, 2400};
constexpr std::array<WORD, 4> FEEDER_SUB_DPI = {150, 225, 300, 600};

constexpr DWORD R_STD = 1200;      // basic resolution, dpi
constexpr DWORD R_MIN = 150;       // lowest resolution, dpi
constexpr DWORD X_STD_MAX = 10200;  // flatbed width at R_STD, pixels (8.5 in)
constexpr DWORD Y_STD_MAX = 14040;  // flatbed length at R_STD, lines (11.7 in)
constexpr DWORD ADF_X_STD = 10200;  // feeder width (8.5 in)
constexpr DWORD ADF_Y_STD = 16800;  // feeder length (14 in)

// Area limits.
constexpr DWORD LINE_HUNDREDTHS = 850;      // line width, 1/100 in
constexpr DWORD FLATBED_HUNDREDTHS = 1170;  // flatbed length, 1/100 in
constexpr DWORD FEEDER_HUNDREDTHS = 1400;   // feeder length, 1/100 in
constexpr DWORD MAX_AREA_WIDTH = 10720;     // widest area, pixels
// Widest line so that one line stays within 65528 bytes, by bytes per pixel.
constexpr DWORD WIDTH_CAP_1_BYTE = 65528;
constexpr DWORD WIDTH_CAP_2_BYTES = 32760;
constexpr DWORD WIDTH_CAP_3_BYTES = 21840;
constexpr DWORD WIDTH_CAP_6_BYTES = 10920;
constexpr DWORD SUB_CAP_16_BIT = 65535;

// ESC I: identity at 600 dpi.
constexpr WORD ESC_I_DPI = 600;
constexpr WORD ESC_I_WIDTH = 5100;
constexpr WORD ESC_I_LENGTH = 7020;

// ESC f: feeder area at 600 dpi.
constexpr WORD ESC_F_FEEDER_WIDTH = 5100;
constexpr WORD ESC_F_FEEDER_LENGTH = 8400;

constexpr char AREA_TEXT[] = "World Wide";  // ESC 0xDD, padded with spaces to 20 bytes

constexpr char PRODUCT_VERSION_TEXT[] =
    "This is Product version. Please obtain the Carriage Calibration version to operate the "
    "scanner.";
constexpr char PRODUCT_VERSION_TITLE[] = "Product Version";

}  // namespace scanner_tables
