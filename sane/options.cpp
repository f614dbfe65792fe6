/*
 * Holds a scanner's option values, keeps them inside the constraints shown to the front end, and
 * turns them into a scan request. The constructor builds limits for the sources and points the
 * descriptors at them; set() then matches, rounds or clamps incoming values through those same
 * descriptors. A change of mode or source goes on to apply_mode() or apply_source(), which swap
 * constraints and active flags. plan() derives the request and the announced parameters together.
 * Since the descriptors point into the object's own members, an OptionSet has to stay at one
 * address while they are in use.
 */
#include "sane/options.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/area.h"

namespace quorvel::sane {

namespace {


std::vector<SANE_Word> word_list(const std::vector<std::uint32_t>& values) {
    // The braces make a one-element vector holding the length; parentheses would make that many
    // zeros. The values 75, 150, 300 become 3, 75, 150, 300.
    std::vector<SANE_Word> list{SANE_Word(values.size())};
    for (std::uint32_t v : values) list.push_back(SANE_Word(v));
    return list;
}

// The list entry nearest to `v` (a SANE word list starts with its length).
SANE_Word nearest(const SANE_Word* list, SANE_Word v) {
    // Needs at least one value after the length. The strict comparison below keeps the earlier
    // entry on a tie: with 150 and 300 listed, 225 gives 150 and 226 gives 300. Subtracting in 64
    // bits keeps extreme values from overflowing.
    SANE_Word best = list[1];
    for (SANE_Int i = 1; i <= list[0]; ++i) {
        if (std::llabs(std::int64_t(list[i]) - v) < std::llabs(std::int64_t(best) - v)) best = list[i];
    }
    return best;
}

// Moves `v` into the range, then to the nearest step counted from `min`; a quant of 0 skips the
// rounding. From 0 to 100 in steps of 15, 50 gives (50 + 7) / 15 = 3 steps, so 45, while 100 gives
// 7 steps, 105, which the upper limit brings back to 100.
SANE_Word clamp_to(const SANE_Range& r, SANE_Word v) {
    v = std::clamp(v, r.min, r.max);
    if (r.quant > 0) {
        const std::int64_t steps = (std::int64_t(v) - r.min + r.quant / 2) / r.quant;
        v = static_cast<SANE_Word>(std::min<std::int64_t>(r.min + steps * r.quant, r.max));
    }
    return v;
}

// The constraint's own spelling of `text`, matched without regard to case; null for none.
SANE_String_Const match(const SANE_String_Const* list, const char* text) {
    for (; *list != nullptr; ++list) {
        if (::strcasecmp(*list, text) == 0) return *list;
    }
    return nullptr;
}

host::ColorCode dropout_code(const std::string& dropout) {
    if (dropout == "Red") return host::ColorCode::red;
    if (dropout == "Green") return host::ColorCode::green;
    if (dropout == "Blue") return host::ColorCode::blue;
    return host::ColorCode::gray;
}

}  // namespace

OptionSet::OptionSet(const host::Identity& identity, const host::Capabilities& flatbed,
                     const host::Capabilities& feeder)
    : identity_(identity), descriptors_(base_descriptors()), depth_list_{2, 8, 16}, lineart_depth_list_{1, 1} {
    const auto limits_of = [&](const host::Capabilities& caps, host::Source source) {
        const host::BedMm bed = host::bed_mm(identity, source);
        SourceLimits l;
        l.resolutions = word_list(caps.main_resolutions);
        l.x = {0, SANE_FIX(bed.width), 0};
        l.y = {0, SANE_FIX(bed.length), 0};
        return l;
    };
    // Used for a flatbed that reports no resolutions, so that its list still has an entry for
    // nearest() and plan() to read.
    std::vector<std::uint32_t> fallback{identity.min_resolution};
    flatbed_ = limits_of(flatbed.main_resolutions.empty()
                             ? host::Capabilities{identity.basic_resolution, fallback, fallback}
                             : flatbed,
                         host::Source::flatbed);
    // Without both a feeder in the identity and resolutions for it, feeder_ stays empty; the
    // source list then offers the flatbed alone, so set() cannot select the feeder.
    const bool has_feeder = identity.has_feeder() && !feeder.main_resolutions.empty();
    if (has_feeder) feeder_ = limits_of(feeder, host::Source::feeder);
    at(Option::source).constraint.string_list = has_feeder ? source_list.data() : flatbed_only_list.data();

    at(Option::depth).constraint_type = SANE_CONSTRAINT_WORD_LIST;
    at(Option::resolution).constraint_type = SANE_CONSTRAINT_WORD_LIST;
    for (Option o : {Option::tl_x, Option::tl_y, Option::br_x, Option::br_y}) {
        at(o).constraint_type = SANE_CONSTRAINT_RANGE;
    }
    at(Option::threshold).constraint_type = SANE_CONSTRAINT_RANGE;
    at(Option::threshold).constraint.range = &threshold_range_;
    at(Option::gamma_table).constraint_type = SANE_CONSTRAINT_RANGE;
    at(Option::gamma_table).constraint.range = &gamma_range_;

    for (std::size_t i = 0; i < gamma_entries; ++i) gamma_table_[i] = SANE_Word(i);
    resolution_ = nearest(flatbed_.resolutions.data(), 300);
    br_x_ = flatbed_.x.max;
    br_y_ = flatbed_.y.max;
    // Comes after the resolution and corners have their first values, because it clamps them and
    // gives the descriptors their first ranges and resolution list. No front end is waiting for
    // reload flags yet, hence the null.
    apply_source(nullptr);
    apply_mode();
    set_active(Option::gamma_table, false);
}

const SANE_Option_Descriptor* OptionSet::descriptor(SANE_Int n) const {
    return is_option(n) ? &descriptors_[std::size_t(n)] : nullptr;
}

int OptionSet::button_code(SANE_Int n) {
    const SANE_Int first = static_cast<SANE_Int>(first_button);
    // Relies on the sensor options standing side by side in Option, in code order: button_scan is
    // 22 and gives 1, button_extra is 26 and gives 5, while 21 and 27 give 0.
    return n >= first && n < first + button_codes ? n - first + 1 : 0;
}

void OptionSet::set_active(Option o, bool active) {
    SANE_Int& cap = at(o).cap;
    cap = active ? cap & ~SANE_CAP_INACTIVE : cap | SANE_CAP_INACTIVE;
}

// Runs after mode_ has its new value. Swapping the word list is what makes set() round depths for
// the new mode: lineart offers 1 alone, the others 8 and 16. Threshold is active in lineart,
// dropout in gray and lineart.
void OptionSet::apply_mode() {
    const bool lineart = mode_ == mode_lineart;
    at(Option::depth).constraint.word_list = lineart ? lineart_depth_list_.data() : depth_list_.data();
    depth_ = lineart ? 1 : gray_depth_;
    set_active(Option::threshold, lineart);
    set_active(Option::dropout, mode_ != mode_color);
}

// A new source brings its own resolutions and bed; values are moved inside them, and an
// area that reached the old bed's far edge reaches the new one's.
void OptionSet::apply_source(SANE_Int* info) {
    // source_ already names the new source, so these are the new limits, while the descriptors
    // still hold the old ranges. The far-edge test must read those before they are replaced below.
    const SourceLimits& l = limits();
    const SANE_Range* old_x = at(Option::br_x).constraint.range;
    const SANE_Range* old_y = at(Option::br_y).constraint.range;
    // With an old bed 210 mm wide, a right edge at 210 moves to 216 on a 216 mm bed, but one at
    // 200 stays at 200. A null range means there was no earlier bed.
    const bool full_x = old_x != nullptr && br_x_ == old_x->max;
    const bool full_y = old_y != nullptr && br_y_ == old_y->max;
    at(Option::resolution).constraint.word_list = l.resolutions.data();
    at(Option::tl_x).constraint.range = &l.x;
    at(Option::br_x).constraint.range = &l.x;
    at(Option::tl_y).constraint.range = &l.y;
    at(Option::br_y).constraint.range = &l.y;
    resolution_ = nearest(l.resolutions.data(), resolution_);
    tl_x_ = clamp_to(l.x, tl_x_);
    tl_y_ = clamp_to(l.y, tl_y_);
    br_x_ = full_x ? l.x.max : clamp_to(l.x, br_x_);
    br_y_ = full_y ? l.y.max : clamp_to(l.y, br_y_);
    set_active(Option::crop, feeder());
    if (info != nullptr) *info |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
}

SANE_Status OptionSet::get(SANE_Int n, void* value) const {
    if (!is_option(n) || value == nullptr) return SANE_STATUS_INVAL;
    const auto word = [&](SANE_Word w) {
        *static_cast<SANE_Word*>(value) = w;
        return SANE_STATUS_GOOD;
    };
    const auto text = [&](const std::string& s) {
        std::strcpy(static_cast<char*>(value), s.c_str());
        return SANE_STATUS_GOOD;
    };
    switch (static_cast<Option>(n)) {
    case Option::count: return word(SANE_Word(option_count));
    case Option::mode: return text(mode_);
    case Option::depth: return word(depth_);
    case Option::resolution: return word(resolution_);
    case Option::source: return text(source_);
    case Option::preview: return word(preview_);
    case Option::tl_x: return word(tl_x_);
    case Option::tl_y: return word(tl_y_);
    case Option::br_x: return word(br_x_);
    case Option::br_y: return word(br_y_);
    case Option::threshold: return word(threshold_);
    case Option::dropout: return text(dropout_);
    case Option::gamma: return text(gamma_);
    case Option::custom_gamma: return word(custom_gamma_);
    case Option::gamma_table:
        std::copy(gamma_table_.begin(), gamma_table_.end(), static_cast<SANE_Word*>(value));
        return SANE_STATUS_GOOD;
    case Option::warmup: return word(warmup_);
    case Option::crop: return word(crop_);
    default: return SANE_STATUS_INVAL;  // groups; sensors are the caller's
    }
}

// The descriptor's type picks the branch. A refused value is not stored and leaves `info`
// untouched; an adjusted one is written back through `value` and flagged SANE_INFO_INEXACT, so the
// front end learns what was kept.
SANE_Status OptionSet::set(SANE_Int n, void* value, SANE_Int* info) {
    if (!is_option(n) || value == nullptr) return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = descriptors_[std::size_t(n)];
    if (!SANE_OPTION_IS_SETTABLE(d.cap) || !SANE_OPTION_IS_ACTIVE(d.cap)) return SANE_STATUS_INVAL;
    SANE_Int changes = 0;
    const Option o = static_cast<Option>(n);

    if (d.type == SANE_TYPE_STRING) {
        const SANE_String_Const chosen = match(d.constraint.string_list, static_cast<const char*>(value));
        if (chosen == nullptr) return SANE_STATUS_INVAL;
        // The match can differ from the input in case alone, so both have the same length and the
        // copy back fits the caller's buffer: "adf" returns as "ADF".
        if (std::strcmp(chosen, static_cast<const char*>(value)) != 0) changes |= SANE_INFO_INEXACT;
        // gamma_ takes what the three tests leave over, as warmup_ does for the switches below, so
        // a new string or switch option needs a test of its own.
        std::string& target = o == Option::mode ? mode_ : o == Option::source ? source_
                              : o == Option::dropout ? dropout_ : gamma_;
        const bool changed = target != chosen;
        target = chosen;
        if (changed && o == Option::mode) {
            apply_mode();
            changes |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
        }
        // Has to follow the assignment to `target`, since apply_source() finds the new limits
        // through source_.
        if (changed && o == Option::source) apply_source(&changes);
        // The value written back is the constraint's spelling.
        if (changes & SANE_INFO_INEXACT) std::strcpy(static_cast<char*>(value), chosen);
    } else if (d.type == SANE_TYPE_BOOL) {
        const SANE_Bool b = *static_cast<const SANE_Bool*>(value);
        if (b != SANE_TRUE && b != SANE_FALSE) return SANE_STATUS_INVAL;
        SANE_Bool& target = o == Option::preview        ? preview_
                            : o == Option::custom_gamma ? custom_gamma_
                            : o == Option::crop         ? crop_
                                                        : warmup_;
        const bool changed = target != b;
        target = b;
        if (o == Option::preview || o == Option::crop) changes |= SANE_INFO_RELOAD_PARAMS;
        if (changed && o == Option::custom_gamma) {
            set_active(Option::gamma_table, b == SANE_TRUE);
            changes |= SANE_INFO_RELOAD_OPTIONS;
        }
    } else if (o == Option::gamma_table) {
        // An array of 256 words, adjusted one by one: a single 300 is stored as 255 and marks the
        // whole call inexact.
        auto* words = static_cast<SANE_Word*>(value);
        for (std::size_t i = 0; i < gamma_entries; ++i) {
            const SANE_Word v = clamp_to(gamma_range_, words[i]);
            if (v != words[i]) {
                changes |= SANE_INFO_INEXACT;
                words[i] = v;
            }
            gamma_table_[i] = v;
        }
    } else {
        auto* word = static_cast<SANE_Word*>(value);
        // Depth and resolution have a word list, corners and threshold a range. Corners are not
        // compared with one another here; plan() marks an empty area and Scanner::start() refuses
        // it.
        const SANE_Word v = d.constraint_type == SANE_CONSTRAINT_WORD_LIST ? nearest(d.constraint.word_list, *word)
                                                                          : clamp_to(*d.constraint.range, *word);
        if (v != *word) {
            changes |= SANE_INFO_INEXACT;
            *word = v;
        }
        switch (o) {
        case Option::depth: depth_ = gray_depth_ = v; break;
        case Option::resolution: resolution_ = v; break;
        case Option::tl_x: tl_x_ = v; break;
        case Option::tl_y: tl_y_ = v; break;
        case Option::br_x: br_x_ = v; break;
        case Option::br_y: br_y_ = v; break;
        case Option::threshold: threshold_ = v; break;
        default: return SANE_STATUS_INVAL;
        }
        if (o != Option::threshold) changes |= SANE_INFO_RELOAD_PARAMS;
    }
    if (info != nullptr) *info = changes;
    return SANE_STATUS_GOOD;
}

// Changes no state, so it serves both to predict the parameters and to start a page. Request and
// parameters come from the same area, colour and depth, because Session compares the page it
// receives with what was announced.
ScanPlan OptionSet::plan() const {
    ScanPlan plan;
    host::ScanRequest& r = plan.request;
    const SourceLimits& l = limits();
    r.source = feeder() ? host::Source::feeder : host::Source::flatbed;
    r.color = mode_ == mode_color ? host::ColorCode::color : dropout_code(dropout_);
    r.depth = depth_;
    // A preview is the whole bed at the lowest resolution.
    const std::uint32_t resolution = preview_ ? std::uint32_t(l.resolutions[1]) : std::uint32_t(resolution_);
    r.resolution_x = r.resolution_y = resolution;
    const host::BedMm bed = host::bed_mm(identity_, r.source);
    const host::MmArea mm = preview_ ? host::MmArea{0, 0, bed.width, bed.length}
                                     : host::MmArea{SANE_UNFIX(tl_x_), SANE_UNFIX(tl_y_), SANE_UNFIX(br_x_),
                                                    SANE_UNFIX(br_y_)};
    const host::PixelArea area = host::pixel_area(identity_, r.source, mm, resolution, resolution, r.depth);
    r.area = area.area;
    plan.asked_width = area.asked_width;
    plan.empty = r.area.width == 0 || r.area.height == 0;
    r.threshold = static_cast<std::uint8_t>(threshold_);
    r.gamma = gamma_ == gamma_linear ? host::GammaCurve::linear : host::GammaCurve::gamma_18;
    // The same 256 values go into each table. Narrowing them to a byte loses nothing, as set()
    // keeps them within 0 to 255.
    if (custom_gamma_) {
        auto& tables = r.tables.emplace();
        for (host::GammaTable& t : tables) {
            for (std::size_t i = 0; i < gamma_entries; ++i) t[i] = static_cast<std::uint8_t>(gamma_table_[i]);
        }
    }
    // FS G: its block trailers carry the device's cancel and feeder errors.
    r.transfer = host::Transfer::fs_g;
    r.skip_warmup = !warmup_;

    SANE_Parameters& p = plan.parameters;
    p.format = host::channels_of(r.color) == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.depth = r.depth;
    p.pixels_per_line = SANE_Int(r.area.width);
    // Crop may stay switched on while the flatbed is selected; it takes effect with the feeder,
    // and not for a preview, which shows the whole bed.
    plan.crop = feeder() && crop_ == SANE_TRUE && !preview_;
    p.lines = plan.crop ? -1 : SANE_Int(r.area.height);
    p.bytes_per_line = SANE_Int(host::line_bytes(r.color, r.depth, r.area.width));
    return plan;
}

}  // namespace quorvel::sane
