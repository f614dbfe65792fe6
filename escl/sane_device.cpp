/*
 * Finds the scanners libsane offers, describes what each can do in eSCL terms, and scans pages
 * from them. Sane brackets the use of the library; its discover opens each device briefly to read
 * its sources. For a scan, a SaneSession is opened, apply turns the settings into SANE options,
 * and scan_page then reads one page into memory in the layout the rest of the program expects.
 * Options are looked up by name through a small helper, and a single process-wide mutex guards the
 * calls into libsane.
 */
#include "escl/sane_device.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace quorvel::escl {

namespace {

// Not recursive: a function that holds it must not call another that takes it. That is why
// Options::set finishes its lookup before locking, and why scan_page calls cancel outside its own
// locked blocks.
std::mutex sane_lock;

constexpr double mm_per_inch = 25.4;

// Names of options in saneopts.h; a backend that lacks one simply has no such choice.
struct Options {
    // Borrowed from the session, which must stay open while this is used.
    SANE_Handle handle;

    // Option 0 holds the number of options, itself included, so the search runs from 1. An
    // inactive option counts as absent and gives -1. The search is repeated for every use because
    // setting one option, such as the source, can activate or deactivate others.
    SANE_Int index(const char* name) const {
        std::lock_guard lock(sane_lock);
        SANE_Int count = 0;
        if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return -1;
        for (SANE_Int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
            if (d != nullptr && d->name != nullptr && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) {
                return i;
            }
        }
        return -1;
    }
    // The descriptor belongs to the backend and is not to be freed. The index has to come from a
    // successful call of index.
    const SANE_Option_Descriptor* descriptor(SANE_Int i) const {
        std::lock_guard lock(sane_lock);
        return sane_get_option_descriptor(handle, i);
    }
    // False both when the option is absent and when the backend refuses the value; a caller that
    // must tell the two apart asks index first. The value must point to data of the option's own
    // type.
    bool set(const char* name, void* value) const {
        const SANE_Int i = index(name);
        if (i < 0) return false;
        std::lock_guard lock(sane_lock);
        return sane_control_option(handle, i, SANE_ACTION_SET_VALUE, value, nullptr) == SANE_STATUS_GOOD;
    }
    bool set_string(const char* name, const std::string& value) const {
        // SANE takes a pointer to non-const data, so it gets a copy and not the caller's string.
        std::string copy = value;
        return set(name, copy.data());
    }
    bool set_word(const char* name, SANE_Word value) const { return set(name, &value); }

    // The list of a string option, or nothing.
    std::vector<std::string> strings(const char* name) const {
        std::vector<std::string> out;
        const SANE_Int i = index(name);
        if (i < 0) return out;
        const SANE_Option_Descriptor* d = descriptor(i);
        if (d->constraint_type != SANE_CONSTRAINT_STRING_LIST) return out;
        // A null pointer ends the list; there is no count.
        for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s) out.emplace_back(*s);
        return out;
    }
    // The values a word option takes, as numbers; a range yields its common steps.
    std::vector<double> numbers(const char* name, const std::vector<double>& steps) const {
        std::vector<double> out;
        const SANE_Int i = index(name);
        if (i < 0) return out;
        const SANE_Option_Descriptor* d = descriptor(i);
        const auto value = [&](SANE_Word w) { return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w); };
        if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            // Element 0 of a SANE word list is the number of values that follow, hence the start
            // at 1.
            for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k) out.push_back(value(d->constraint.word_list[k]));
        } else if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
            const double lo = value(d->constraint.range->min), hi = value(d->constraint.range->max);
            // A range from 50 to 600 with the resolution steps 75 to 2400 yields 75, 100, 150,
            // 200, 300 and 600. The range's own step width is not looked at.
            for (double s : steps) {
                if (s >= lo && s <= hi) out.push_back(s);
            }
        }
        return out;
    }
    // The largest value of a range option (mm for the area's corners).
    double maximum(const char* name) const {
        // Answers 0 for an option that is absent or has no range.
        const SANE_Int i = index(name);
        if (i < 0) return 0;
        const SANE_Option_Descriptor* d = descriptor(i);
        if (d->constraint_type != SANE_CONSTRAINT_RANGE) return 0;
        return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(d->constraint.range->max) : d->constraint.range->max;
    }
};

// Only the haystack is lowered, so the needle has to be given in lower case. The unsigned char
// keeps bytes above 127 from reaching tolower as negative numbers, which it does not allow.
bool contains(const std::string& haystack, const char* needle) {
    std::string lower = haystack;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(needle) != std::string::npos;
}

// Backends name their sources freely, so parts of the name decide: "ADF Front" is the feeder, "ADF
// Duplex" is left out and "Flatbed" is the platen. A name that fits nothing, such as "Transparency
// Unit", gives no source and is not offered.
std::optional<InputSource> source_of(const std::string& sane_name) {
    if (contains(sane_name, "adf") || contains(sane_name, "feeder")) {
        if (contains(sane_name, "duplex") || contains(sane_name, "back")) return std::nullopt;
        return InputSource::feeder;
    }
    if (contains(sane_name, "flatbed") || contains(sane_name, "platen") || contains(sane_name, "normal")) {
        return InputSource::platen;
    }
    return std::nullopt;
}

// Lengths are counted in 1/300 inch: 210 mm is 210 / 25.4 * 300 = 2480.3, rounded to 2480. The way
// back through mm_of gives about 209.97 mm, so a size may shift by a fraction of a unit.
std::uint32_t three_hundredths(double mm) { return static_cast<std::uint32_t>(std::lround(mm / mm_per_inch * 300)); }
SANE_Fixed mm_of(std::uint32_t three_hundredths) { return SANE_FIX(three_hundredths * mm_per_inch / 300.0); }

// Reads the options as they are at this moment, and they may differ between sources. The caller
// therefore selects the source on the device first.
SourceCaps source_caps(const Options& o, InputSource source, const std::string& sane_name) {
    SourceCaps c;
    c.source = source;
    c.sane_name = sane_name;
    c.max_width = three_hundredths(o.maximum(SANE_NAME_SCAN_BR_X));
    c.max_height = three_hundredths(o.maximum(SANE_NAME_SCAN_BR_Y));
    for (double r : o.numbers(SANE_NAME_SCAN_RESOLUTION, {75, 100, 150, 200, 300, 600, 1200, 2400})) {
        c.resolutions.push_back(static_cast<int>(r));
    }
    // std::unique drops only equal neighbours, so the sort has to come before it. Two fractional
    // values cut to the same integer also become one here.
    std::sort(c.resolutions.begin(), c.resolutions.end());
    c.resolutions.erase(std::unique(c.resolutions.begin(), c.resolutions.end()), c.resolutions.end());
    const std::vector<double> depths = o.numbers(SANE_NAME_BIT_DEPTH, {1, 8, 16});
    // The 16-bit modes are offered only when the depth option lists 16 or has a range that
    // includes it; without such an option gray and colour stay at 8 bits.
    const bool deep = std::find(depths.begin(), depths.end(), 16.0) != depths.end();
    for (const std::string& m : o.strings(SANE_NAME_SCAN_MODE)) {
        if (m == SANE_VALUE_SCAN_MODE_LINEART) c.color_modes.push_back(ColorMode::black_and_white1);
        if (m == SANE_VALUE_SCAN_MODE_GRAY) {
            c.color_modes.push_back(ColorMode::grayscale8);
            if (deep) c.color_modes.push_back(ColorMode::grayscale16);
        }
        if (m == SANE_VALUE_SCAN_MODE_COLOR) {
            c.color_modes.push_back(ColorMode::rgb24);
            if (deep) c.color_modes.push_back(ColorMode::rgb48);
        }
    }
    return c;
}

// A name-based UUID (version 5 layout, FNV-1a rather than SHA-1 as the hash): the same
// device keeps its UUID across restarts, as clients that remember scanners expect.
std::string uuid_for(const std::string& name) {
    // Two 64-bit hashes with different starting values fill the 16 bytes. Changing any constant or
    // the byte order below would give every scanner a new UUID, and clients would take it for
    // another device.
    std::uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    for (unsigned char c : name) {
        h1 = (h1 ^ c) * 0x100000001b3ull;
        h2 = (h2 ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    std::uint8_t b[16];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<std::uint8_t>(h1 >> (8 * i));
        b[8 + i] = static_cast<std::uint8_t>(h2 >> (8 * i));
    }
    // The upper half of byte 6 becomes the version and the top two bits of byte 8 the variant:
    // 0xff turns into 0x5f and 0xbf.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x50);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the closing null.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace

// The pointer leads into this object's own list and is good only as long as that list is
// unchanged. Null means the scanner lacks the source.
const SourceCaps* ScannerInfo::find(InputSource s) const {
    for (const SourceCaps& c : sources) {
        if (c.source == s) return &c;
    }
    return nullptr;
}

// SANE_STATUS_EOF would come out as an error here, so scan_page deals with it before asking.
Condition condition_of(SANE_Status status) {
    switch (status) {
    case SANE_STATUS_GOOD: return Condition::none;
    case SANE_STATUS_NO_DOCS: return Condition::feeder_empty;
    case SANE_STATUS_JAMMED: return Condition::jammed;
    case SANE_STATUS_COVER_OPEN: return Condition::cover_open;
    case SANE_STATUS_DEVICE_BUSY: return Condition::busy;
    case SANE_STATUS_CANCELLED: return Condition::cancelled;
    default: return Condition::error;
    }
}

Sane::Sane() {
    std::lock_guard lock(sane_lock);
    SANE_Int version = 0;
    sane_init(&version, nullptr);
}

// Every session has to be closed by now, because sane_exit ends the use of all handles.
Sane::~Sane() {
    std::lock_guard lock(sane_lock);
    sane_exit();
}

// Keeps the order in which SANE lists the devices, not that of the names in `only`, and a name has
// to match a listed one exactly. A device that cannot be opened or used is reported and skipped;
// the others are still returned.
std::vector<ScannerInfo> Sane::discover(const std::vector<std::string>& only) {
    struct Listed {
        std::string name, vendor, model;
    };
    std::vector<Listed> listed;  // the list is libsane's only until the next call
    {
        std::lock_guard lock(sane_lock);
        const SANE_Device** list = nullptr;
        if (sane_get_devices(&list, SANE_TRUE) != SANE_STATUS_GOOD || list == nullptr) return {};
        for (const SANE_Device** d = list; *d != nullptr; ++d) {
            listed.push_back({(*d)->name, (*d)->vendor != nullptr ? (*d)->vendor : "",
                              (*d)->model != nullptr ? (*d)->model : ""});
        }
    }
    std::vector<ScannerInfo> found;
    for (const Listed& d : listed) {
        // A device the configuration names passes here and is also spared the network check below,
        // which applies only when no names are given.
        if (!only.empty() && std::find(only.begin(), only.end(), d.name) == only.end()) continue;
        // Network scanners stay with the program that serves them: a client's view of this
        // very server must never be served back.
        if (only.empty() && (d.name.rfind("net:", 0) == 0 || d.name.rfind("airscan:", 0) == 0 ||
                             d.name.rfind("escl:", 0) == 0)) {
            continue;
        }
        Condition why = Condition::none;
        // Opened only to read the sources; the session ends with this turn of the loop and leaves
        // the device free for jobs.
        std::optional<SaneSession> session = SaneSession::open(d.name, why);
        if (!session) {
            std::fprintf(stderr, "quorvel-escl: %s cannot be opened now and is not served\n", d.name.c_str());
            continue;
        }
        ScannerInfo info{d.name, d.vendor, d.model, uuid_for(d.name), session->sources()};
        if (info.sources.empty() || info.sources.front().resolutions.empty()) {
            std::fprintf(stderr, "quorvel-escl: %s offers no source or resolution this server can use\n",
                         d.name.c_str());
            continue;
        }
        found.push_back(std::move(info));
    }
    return found;
}

// Sets `why` only on failure, and then never to none, so a caller can rely on it as the reason.
std::optional<SaneSession> SaneSession::open(const std::string& name, Condition& why) {
    SANE_Handle handle = nullptr;
    std::lock_guard lock(sane_lock);
    const SANE_Status status = sane_open(name.c_str(), &handle);
    if (status != SANE_STATUS_GOOD) {
        why = condition_of(status);
        if (why == Condition::none) why = Condition::error;
        return std::nullopt;
    }
    return SaneSession(handle);
}

// The emptied source matters twice: the handle is closed once only, and the temporary in open is
// destroyed while sane_lock is held, so its destructor must return before it tries to lock.
SaneSession::SaneSession(SaneSession&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

SaneSession::~SaneSession() {
    if (handle_ == nullptr) return;
    std::lock_guard lock(sane_lock);
    sane_cancel(handle_);
    sane_close(handle_);
}

std::vector<SourceCaps> SaneSession::sources() {
    const Options o{handle_};
    std::vector<SourceCaps> out;
    const std::vector<std::string> names = o.strings(SANE_NAME_SCAN_SOURCE);
    // A scanner without a source option is taken as a platen. Its empty name tells apply that
    // there is no source to select.
    if (names.empty()) {
        out.push_back(source_caps(o, InputSource::platen, ""));
        return out;
    }
    for (const std::string& name : names) {
        const std::optional<InputSource> source = source_of(name);
        if (!source) continue;
        bool seen = false;
        for (const SourceCaps& c : out) seen = seen || c.source == *source;
        // The first name for a kind of source wins: after "ADF Front", a further "ADF" is passed
        // over. The name is set on the device before source_caps reads the options, and one the
        // device refuses is not offered.
        if (seen || !o.set_string(SANE_NAME_SCAN_SOURCE, name)) continue;
        out.push_back(source_caps(o, *source, name));
    }
    // The glass first: it is the default of every client.
    std::stable_sort(out.begin(), out.end(), [](const SourceCaps& a, const SourceCaps& b) {
        return a.source == InputSource::platen && b.source != InputSource::platen;
    });
    return out;
}

// Sets the source first, because the choices of the other options can depend on it, then mode,
// depth, resolution and area. A refusal stops at once with the reason in `message`, and the
// options set until then stay set.
bool SaneSession::apply(const ScanSettings& s, const SourceCaps& caps, std::string& message) {
    const Options o{handle_};
    if (!caps.sane_name.empty() && !o.set_string(SANE_NAME_SCAN_SOURCE, caps.sane_name)) {
        message = "the scanner refused the source " + caps.sane_name;
        return false;
    }
    const char* mode = s.color_mode == ColorMode::black_and_white1 ? SANE_VALUE_SCAN_MODE_LINEART
                       : channels_of(s.color_mode) == 1             ? SANE_VALUE_SCAN_MODE_GRAY
                                                                    : SANE_VALUE_SCAN_MODE_COLOR;
    // A mode option that is absent is passed over; only one that exists and refuses the value is a
    // failure. The depth, resolution and corners follow the same rule.
    if (o.index(SANE_NAME_SCAN_MODE) >= 0 && !o.set_string(SANE_NAME_SCAN_MODE, mode)) {
        message = std::string("the scanner refused the mode ") + mode;
        return false;
    }
    // Line art is one bit per pixel by its mode, so the depth is left alone.
    if (s.color_mode != ColorMode::black_and_white1 && o.index(SANE_NAME_BIT_DEPTH) >= 0 &&
        !o.set_word(SANE_NAME_BIT_DEPTH, depth_of(s.color_mode))) {
        message = "the scanner refused the depth";
        return false;
    }
    const SANE_Int r = o.index(SANE_NAME_SCAN_RESOLUTION);
    if (r >= 0) {
        // Backends declare the resolution either as an integer or as 16.16 fixed point, where 300
        // is 19660800; the wrong form would be off by a factor of 65536.
        const bool fixed = o.descriptor(r)->type == SANE_TYPE_FIXED;
        if (!o.set_word(SANE_NAME_SCAN_RESOLUTION, fixed ? SANE_FIX(s.x_resolution) : s.x_resolution)) {
            message = "the scanner refused the resolution";
            return false;
        }
    }
    Region area = s.region.value_or(Region{0, 0, caps.max_width, caps.max_height});
    // Clients round the bed's size their own way: a region a little past it is the bed.
    area.width = std::min(area.width, caps.max_width - std::min(area.x, caps.max_width));
    // With a height limit of 3508, a region at 3000 that is 600 high is cut to 508. Taking the
    // smaller of offset and limit first keeps the unsigned subtraction from wrapping: an offset
    // past the limit leaves 0, which is refused below.
    area.height = std::min(area.height, caps.max_height - std::min(area.y, caps.max_height));
    if (area.width == 0 || area.height == 0) {
        message = "the region lies outside the scan area";
        return false;
    }
    // SANE wants the two corners and not a size, so the far one is offset plus length.
    const std::array<std::pair<const char*, std::uint32_t>, 4> corners{{{SANE_NAME_SCAN_TL_X, area.x},
                                                                        {SANE_NAME_SCAN_TL_Y, area.y},
                                                                        {SANE_NAME_SCAN_BR_X, area.x + area.width},
                                                                        {SANE_NAME_SCAN_BR_Y, area.y + area.height}}};
    for (const auto& [name, value] : corners) {
        if (o.index(name) >= 0 && !o.set_word(name, mm_of(value))) {
            message = std::string("the scanner refused the area's ") + name;
            return false;
        }
    }
    return true;
}

// Expects apply to have succeeded. Returns none with a complete page, or else the reason, with
// whatever was read so far possibly left in `page`. An empty feeder shows already at sane_start.
// No sane_cancel follows a good page, so the next call can go on with the next sheet.
Condition SaneSession::scan_page(Page& page, const std::atomic<bool>& cancel,
                                 const std::function<void(double)>& progress) {
    SANE_Parameters p{};
    {
        std::lock_guard lock(sane_lock);
        const SANE_Status started = sane_start(handle_);
        if (started != SANE_STATUS_GOOD) return condition_of(started);
        // Asked after sane_start, when SANE's parameters are those of the running scan and no
        // longer an estimate.
        if (sane_get_parameters(handle_, &p) != SANE_STATUS_GOOD) return Condition::error;
    }
    // Frames of one colour each (three-pass scanners) are not taken.
    if ((p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB) || !p.last_frame || p.bytes_per_line <= 0 ||
        (p.depth != 1 && p.depth != 8 && p.depth != 16)) {
        return Condition::error;
    }
    // The height stays 0 until the data is in, since the number of lines may not be known yet.
    page.format = host::PageFormat{static_cast<std::uint32_t>(p.pixels_per_line), 0,
                                   p.format == SANE_FRAME_RGB ? 3 : 1, p.depth, 0, 0,
                                   static_cast<std::size_t>(p.bytes_per_line)};
    page.data.clear();
    // Lines = -1: the length shows at the end of the frame (a feeder page to its end).
    const std::size_t expected = p.lines > 0 ? std::size_t(p.lines) * std::size_t(p.bytes_per_line) : 0;
    page.data.reserve(expected);
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        // The parameter hides the method, hence this->. The loop does not end here: after
        // sane_cancel the next sane_read reports the cancellation, and that status is what gets
        // returned.
        if (cancel) this->cancel();
        SANE_Int got = 0;
        SANE_Status status;
        {
            // Locked for a single read, so that other sessions and cancel get their turn between
            // chunks.
            std::lock_guard lock(sane_lock);
            status = sane_read(handle_, chunk, sizeof chunk, &got);
        }
        if (status == SANE_STATUS_EOF) break;
        if (status != SANE_STATUS_GOOD) return condition_of(status);
        // A read may bring less than a full chunk; only `got` bytes are valid.
        page.data.insert(page.data.end(), chunk, chunk + got);
        // Without a known length there is no share to report. The cap holds the value at 1 if the
        // scanner sends more than it announced.
        if (expected > 0) progress(std::min(1.0, double(page.data.size()) / double(expected)));
    }
    // Only whole lines count: 1050 bytes at 100 a line make 10 lines, and the last 50 bytes are
    // cut off.
    page.format.height = static_cast<std::uint32_t>(page.data.size() / page.format.bytes_per_line);
    page.data.resize(page.format.height * page.format.bytes_per_line);
    if (page.format.height == 0) return Condition::error;
    if (p.depth == 1) {
        for (std::uint8_t& b : page.data) b = static_cast<std::uint8_t>(~b);  // SANE's 1 is black
    } else if (p.depth == 16 && std::endian::native == std::endian::big) {
        // SANE delivers 16-bit samples in the machine's byte order. The swap brings them to low
        // byte first, as they already are on a little-endian machine.
        for (std::size_t i = 0; i + 1 < page.data.size(); i += 2) std::swap(page.data[i], page.data[i + 1]);
    }
    return Condition::none;
}

// Waits for a sane_read in progress on any session, and must not be called with sane_lock held.
void SaneSession::cancel() {
    std::lock_guard lock(sane_lock);
    sane_cancel(handle_);
}

}  // namespace quorvel::escl
