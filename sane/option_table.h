// The backend's options as SANE front-ends see them: names, titles, types and units of
// saneopts.h where it has them, in the usual groups. Constraints that depend on the device
// (resolutions, bed sizes) are filled in by OptionSet.
#pragma once

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <array>
#include <cstddef>

namespace quorvel::sane {

enum class Option : SANE_Int {
    count,
    group_standard, mode, depth, resolution, source, preview,
    group_geometry, tl_x, tl_y, br_x, br_y, crop,
    group_enhancement, threshold, dropout, gamma, custom_gamma, gamma_table,
    group_advanced, warmup,
    group_sensors, button_scan, button_copy, button_email, button_pdf, button_extra,
    end
};

inline constexpr std::size_t option_count = static_cast<std::size_t>(Option::end);
inline constexpr std::size_t gamma_entries = 256;

inline constexpr SANE_String_Const mode_color = SANE_VALUE_SCAN_MODE_COLOR;
inline constexpr SANE_String_Const mode_gray = SANE_VALUE_SCAN_MODE_GRAY;
inline constexpr SANE_String_Const mode_lineart = SANE_VALUE_SCAN_MODE_LINEART;
inline constexpr SANE_String_Const source_flatbed = "Flatbed";
inline constexpr SANE_String_Const source_feeder = "ADF";
inline constexpr SANE_String_Const dropout_none = "None";
inline constexpr SANE_String_Const gamma_linear = "Linear";
inline constexpr SANE_String_Const gamma_18 = "1.8";

// NULL-terminated, as SANE string lists are.
inline constexpr std::array<SANE_String_Const, 4> mode_list{mode_color, mode_gray, mode_lineart, nullptr};
inline constexpr std::array<SANE_String_Const, 3> source_list{source_flatbed, source_feeder, nullptr};
inline constexpr std::array<SANE_String_Const, 2> flatbed_only_list{source_flatbed, nullptr};
// Gray from one colour: none merges the three.
inline constexpr std::array<SANE_String_Const, 5> dropout_list{dropout_none, "Red", "Green", "Blue", nullptr};
inline constexpr std::array<SANE_String_Const, 3> gamma_list{gamma_18, gamma_linear, nullptr};

// The push-button codes of the push-button request, in order 1 to 5.
inline constexpr Option first_button = Option::button_scan;
inline constexpr int button_codes = 5;

// Descriptors without constraints; OptionSet completes the device-dependent ones.
std::array<SANE_Option_Descriptor, option_count> base_descriptors();

}  // namespace quorvel::sane
