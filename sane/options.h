// The values of the options of one opened scanner, the rules that keep them inside their
// constraints, and the scan they describe.
#pragma once

#include <sane/sane.h>

#include <array>
#include <string>
#include <vector>

#include "host/client.h"
#include "sane/option_table.h"

namespace quorvel::sane {

// A scan as the options describe it: the request for the client and what the front end
// is told to expect. An empty area makes `empty` true. A page cut to its paper has the
// request's height at most, and announces -1 lines: its length is known at its end.
struct ScanPlan {
    host::ScanRequest request;
    SANE_Parameters parameters{};
    bool crop = false;
    bool empty = false;
    std::uint32_t asked_width = 0;  // before a one-bit width was made whole bytes
};

class OptionSet {
public:
    OptionSet(const host::Identity& identity, const host::Capabilities& flatbed,
              const host::Capabilities& feeder);

    const SANE_Option_Descriptor* descriptor(SANE_Int n) const;
    bool is_option(SANE_Int n) const { return n >= 0 && n < SANE_Int(option_count); }
    // The button code a sensor option reports, 0 for other options.
    static int button_code(SANE_Int n);

    // Sensors are read by the caller, which polls the device.
    SANE_Status get(SANE_Int n, void* value) const;
    SANE_Status set(SANE_Int n, void* value, SANE_Int* info);

    ScanPlan plan() const;

private:
    struct SourceLimits {
        std::vector<SANE_Word> resolutions;  // SANE word list: count, then the values
        SANE_Range x{}, y{};                 // mm, fixed point
    };

    SANE_Option_Descriptor& at(Option o) { return descriptors_[static_cast<std::size_t>(o)]; }
    const SANE_Option_Descriptor& at(Option o) const { return descriptors_[static_cast<std::size_t>(o)]; }
    bool feeder() const { return source_ == source_feeder; }
    const SourceLimits& limits() const { return feeder() ? feeder_ : flatbed_; }
    void apply_source(SANE_Int* info);
    void apply_mode();
    void set_active(Option o, bool active);

    host::Identity identity_;
    SourceLimits flatbed_, feeder_;
    std::array<SANE_Option_Descriptor, option_count> descriptors_;
    std::vector<SANE_Word> depth_list_;    // 8 and 16
    std::vector<SANE_Word> lineart_depth_list_;  // 1
    SANE_Range threshold_range_{0, 255, 1};
    SANE_Range gamma_range_{0, 255, 1};

    std::string mode_ = mode_color;
    SANE_Word depth_ = 8;
    SANE_Word gray_depth_ = 8;  // kept while lineart shows 1
    SANE_Word resolution_ = 300;
    std::string source_ = source_flatbed;
    SANE_Bool preview_ = SANE_FALSE;
    SANE_Fixed tl_x_ = 0, tl_y_ = 0, br_x_ = 0, br_y_ = 0;
    SANE_Word threshold_ = 128;
    std::string dropout_ = dropout_none;
    std::string gamma_ = gamma_18;
    SANE_Bool custom_gamma_ = SANE_FALSE;
    std::array<SANE_Word, gamma_entries> gamma_table_{};
    SANE_Bool warmup_ = SANE_TRUE;
    SANE_Bool crop_ = SANE_TRUE;
};

}  // namespace quorvel::sane
