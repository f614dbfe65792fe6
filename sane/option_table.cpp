/*
 * Builds the fixed part of the SANE option list: names, texts, types, sizes and capabilities, but
 * no current values. Small helpers each fill one descriptor, and the public function places them
 * in an array by Option value. Descriptors hold bare pointers to literals and choice lists, so
 * these must outlive every copy of the array.
 */
#include "sane/option_table.h"

#include <sane/saneopts.h>

#include <cstring>

namespace quorvel::sane {

namespace {

// SANE requires an option that can be set to be readable too, hence both bits.
constexpr SANE_Int settable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
// Set by the hardware, read by the front end: how button daemons find buttons.
constexpr SANE_Int sensor = SANE_CAP_SOFT_DETECT | SANE_CAP_HARD_SELECT | SANE_CAP_ADVANCED;

// A heading has no value, so its size and capabilities are 0, yet it takes up an index. Name and
// desc are empty rather than null, so comparing or printing them needs no null check.
SANE_Option_Descriptor group(SANE_String_Const title) {
    SANE_Option_Descriptor d{};
    d.name = "";
    d.title = title;
    d.desc = "";
    d.type = SANE_TYPE_GROUP;
    d.cap = 0;
    d.size = 0;
    return d;
}

// The default size of one SANE_Word fits BOOL, INT and FIXED options; strings and vectors must
// pass their own size in bytes.
SANE_Option_Descriptor plain(SANE_String_Const name, SANE_String_Const title, SANE_String_Const desc,
                             SANE_Value_Type type, SANE_Unit unit, SANE_Int cap,
                             SANE_Int size = sizeof(SANE_Word)) {
    SANE_Option_Descriptor d{};
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = size;
    d.cap = cap;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

// Buffer size for a string option: "Gray" and "Color" give 5 + 1 = 6 with the terminating NUL, and
// a list holding only null gives 1.
template <std::size_t N>
SANE_Int longest(const std::array<SANE_String_Const, N>& list) {
    std::size_t n = 0;
    for (SANE_String_Const s : list) {
        // The null that ends a SANE string list is an array element too, and strlen must not get
        // it.
        if (s != nullptr) n = std::max(n, std::strlen(s));
    }
    return static_cast<SANE_Int>(n + 1);
}

// The list is kept by address: pass an array with static lifetime, ended by null, since front ends
// walk it until they meet one.
template <std::size_t N>
SANE_Option_Descriptor choice(SANE_String_Const name, SANE_String_Const title, SANE_String_Const desc,
                              const std::array<SANE_String_Const, N>& list) {
    SANE_Option_Descriptor d = plain(name, title, desc, SANE_TYPE_STRING, SANE_UNIT_NONE, settable, longest(list));
    // Replaces the NONE set by plain; it tells readers which member of the constraint union is
    // valid, so the two change together.
    d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d.constraint.string_list = list.data();
    return d;
}

}  // namespace

std::array<SANE_Option_Descriptor, option_count> base_descriptors() {
    // An Option left unassigned below stays zeroed: null name, and type 0, which SANE reads as
    // BOOL.
    std::array<SANE_Option_Descriptor, option_count> d{};
    const auto at = [&](Option o) -> SANE_Option_Descriptor& { return d[static_cast<std::size_t>(o)]; };

    // Readable but not settable; SANE reserves index 0 for this option.
    at(Option::count) = plain(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS,
                              SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CAP_SOFT_DETECT);

    at(Option::group_standard) = group(SANE_TITLE_STANDARD);
    at(Option::mode) = choice(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, mode_list);
    // Leaves here without a constraint, as do resolution, the corners and threshold.
    at(Option::depth) = plain(SANE_NAME_BIT_DEPTH, SANE_TITLE_BIT_DEPTH, SANE_DESC_BIT_DEPTH,
                              SANE_TYPE_INT, SANE_UNIT_BIT, settable);
    at(Option::resolution) = plain(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                                   SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI, settable);
    at(Option::source) = choice(SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE, source_list);
    at(Option::preview) = plain(SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW, SANE_DESC_PREVIEW,
                                SANE_TYPE_BOOL, SANE_UNIT_NONE, settable);

    at(Option::group_geometry) = group(SANE_TITLE_GEOMETRY);
    // SANE_Fixed has 16 fractional bits, so 25.4 mm is the word 1664614.
    at(Option::tl_x) = plain(SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X,
                             SANE_TYPE_FIXED, SANE_UNIT_MM, settable);
    at(Option::tl_y) = plain(SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y,
                             SANE_TYPE_FIXED, SANE_UNIT_MM, settable);
    at(Option::br_x) = plain(SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X,
                             SANE_TYPE_FIXED, SANE_UNIT_MM, settable);
    at(Option::br_y) = plain(SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y,
                             SANE_TYPE_FIXED, SANE_UNIT_MM, settable);
    at(Option::crop) = plain("crop", "Crop to the paper",
                             "A page from the document feeder ends where its paper ends; off, every page "
                             "has the whole length asked for, white below the paper",
                             SANE_TYPE_BOOL, SANE_UNIT_NONE, settable);

    at(Option::group_enhancement) = group(SANE_TITLE_ENHANCEMENT);
    at(Option::threshold) = plain(SANE_NAME_THRESHOLD, SANE_TITLE_THRESHOLD, SANE_DESC_THRESHOLD,
                                  SANE_TYPE_INT, SANE_UNIT_NONE, settable);
    at(Option::dropout) = choice("dropout", "Drop-out colour",
                                 "Gray and lineart from one colour only, so that a colour of that "
                                 "hue drops out of the image; None merges the three colours",
                                 dropout_list);
    at(Option::gamma) = choice("gamma", "Tone curve",
                               "The scanner's tone curve: gamma 1.8, or linear", gamma_list);
    at(Option::custom_gamma) = plain(SANE_NAME_CUSTOM_GAMMA, SANE_TITLE_CUSTOM_GAMMA, SANE_DESC_CUSTOM_GAMMA,
                                     SANE_TYPE_BOOL, SANE_UNIT_NONE, settable);
    // The size is in bytes and tells the front end the vector's length: 256 entries would give
    // 1024.
    at(Option::gamma_table) = plain(SANE_NAME_GAMMA_VECTOR, SANE_TITLE_GAMMA_VECTOR, SANE_DESC_GAMMA_VECTOR,
                                    SANE_TYPE_INT, SANE_UNIT_NONE, settable,
                                    static_cast<SANE_Int>(gamma_entries * sizeof(SANE_Word)));

    at(Option::group_advanced) = group(SANE_TITLE_ADVANCED);
    at(Option::warmup) = plain(SANE_NAME_WARMUP, SANE_TITLE_WARMUP, SANE_DESC_WARMUP,
                               SANE_TYPE_BOOL, SANE_UNIT_NONE, settable | SANE_CAP_ADVANCED);

    at(Option::group_sensors) = group(SANE_TITLE_SENSORS);
    // Without SOFT_SELECT, SANE_OPTION_IS_SETTABLE is false for the buttons, so front ends can
    // only read them.
    at(Option::button_scan) = plain(SANE_NAME_SCAN, SANE_TITLE_SCAN, SANE_DESC_SCAN,
                                    SANE_TYPE_BOOL, SANE_UNIT_NONE, sensor);
    at(Option::button_copy) = plain(SANE_NAME_COPY, SANE_TITLE_COPY, SANE_DESC_COPY,
                                    SANE_TYPE_BOOL, SANE_UNIT_NONE, sensor);
    at(Option::button_email) = plain(SANE_NAME_EMAIL, SANE_TITLE_EMAIL, SANE_DESC_EMAIL,
                                     SANE_TYPE_BOOL, SANE_UNIT_NONE, sensor);
    at(Option::button_pdf) = plain(SANE_NAME_PDF, SANE_TITLE_PDF, SANE_DESC_PDF,
                                   SANE_TYPE_BOOL, SANE_UNIT_NONE, sensor);
    at(Option::button_extra) = plain("extra", "Extra button", "Extra button",
                                     SANE_TYPE_BOOL, SANE_UNIT_NONE, sensor);
    return d;
}

}  // namespace quorvel::sane
