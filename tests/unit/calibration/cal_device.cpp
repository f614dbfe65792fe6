/*
 * Simulates the scanner for calibration tests, from the bytes the host writes to the image data it
 * reads back. Written bytes pass through a small state machine that collects a command and its
 * payload; the finished command updates the simulated registers and queues its reply. A capture
 * computes samples from the lamp, shutter, offset and gain set at that moment, so the host sees
 * its own settings take effect. Protocol mistakes are collected in a list of errors rather than
 * thrown.
 */
#include "cal_device.h"

#include <algorithm>
#include <cmath>

#include "api/interpreter.h"
#include "calibration/afe_tables.h"

namespace {
// The callbacks carry no context argument, so they find their device here. The one constructed or
// connected last receives the traffic.
CalDevice* active = nullptr;

// Describes how many bytes follow a 0x1E command in each direction, which is what lets on_byte
// tell where a command ends.
struct Framing {
    BYTE code;
    bool ack;
    size_t out;  // payload bytes after the acknowledgement
    size_t in;   // reply bytes
};
// The commands of the calibration and the capture programming.
constexpr Framing framing[] = {
    {0x01, true, 12, 1},  {0x11, true, 1, 1},   {0x21, true, 26, 1}, {0x22, true, 3, 1},
    {0x31, true, 12, 1},  {0x41, true, 22, 1},  {0x42, true, 18, 1}, {0x43, true, 12, 1},
    {0x47, false, 0, 0},  {0x84, true, 8, 1},   {0x92, false, 0, 12}, {0x93, false, 0, 12},
    {0xA1, false, 0, 1},  {0xA2, true, 1, 1},   {0xA8, false, 0, 10}, {0x87, true, 1, 10},
};

WORD le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
}  // namespace

// Shared by all instances, since filling the patterns takes a pass over every element. They are
// rebuilt when either ripple setting differs from the cached one; -1 makes the first use fill
// them.
std::vector<double> CalDevice::response_;
std::vector<double> CalDevice::dark_pattern_;
double CalDevice::cached_ripple_ = -1;
double CalDevice::cached_dark_ripple_ = -1;

CalDevice::CalDevice() { active = this; }

CalDevice::~CalDevice()
{
    // A newer device may have taken over, and destroying an older one must not disconnect it.
    if (active == this) active = nullptr;
}

void CalDevice::connect()
{
    active = this;
    PmddReadProc = read_callback;
    PmddWriteProc = write_callback;
}

ssize_t CalDevice::read_callback(void* buffer, size_t length)
{
    return active ? active->on_read(static_cast<std::uint8_t*>(buffer), length) : 0;
}

ssize_t CalDevice::write_callback(void* buffer, size_t length)
{
    return active ? active->on_write(static_cast<const std::uint8_t*>(buffer), length) : 0;
}

double CalDevice::response(DWORD x) const
{
    // Fixed per-element pattern plus a fall-off towards the ends of a 10200-element lamp.
    if (cached_ripple_ != response_ripple || cached_dark_ripple_ != dark_ripple) {
        cached_ripple_ = response_ripple;
        cached_dark_ripple_ = dark_ripple;
        response_.resize(Elements);
        dark_pattern_.resize(Elements);
        for (DWORD e = 0; e < Elements; ++e) {
            const double ripple = response_ripple * std::sin(e * 0.37) * std::cos(e * 0.011);
            // Runs from -1 at element 0 to 0 at element 5100, so the fall-off factor is 0.96 at
            // the start and 1 in the middle.
            const double centre = (e - 5100.0) / 5100.0;
            response_[e] = (1.0 + ripple) * (1.0 - 0.04 * centre * centre);
            dark_pattern_[e] = dark_ripple * std::sin(e * 0.23);
        }
    }
    // Positions past the last element repeat its value.
    return response_[x < Elements ? x : Elements - 1];
}

double CalDevice::sample(int c, DWORD x, DWORD line) const
{
    // Must come before dark_pattern_ is read below, because response() is what fills both
    // patterns.
    double light = response(x);
    // Dust dims alternate groups of eight lines: 8 to 15, 24 to 31 and so on.
    if (x >= dust_x && x < dust_x + dust_width && (line / 8) % 2 == 1) light *= 1 - dust_depth;
    double signal = dark[c] + dark_pattern_[x < Elements ? x : Elements - 1];
    // Odd-numbered captures are brighter and even ones darker by the flicker share.
    const double brightness = lamp * (1 + (captures % 2 ? flicker : -flicker));
    // With the lamp off or inside the shield only the dark signal remains.
    if (lamp_select != 0 && x >= shield_end) signal += brightness * sensitivity[c] * shutter * light;
    const WORD offset = le16(afe.data() + 2 * c);
    const BYTE gain = afe[8 + c];
    // An offset of 128 is neutral and each step moves the signal by 16, so 144 adds 256. The table
    // holds gain in thousandths, and gains above 63 use its last entry.
    const double value = (signal + 16.0 * (static_cast<double>(offset) - 128.0)) *
                         Afe_Gain_Table[gain > 63 ? 63 : gain] / 1000.0;
    return std::clamp(value, 0.0, 65535.0);
}

std::array<BYTE, 10> CalDevice::light_record() const
{
    // Per channel, the gain register that brings the white strip's maximum closest to 224
    // at the record's exposure, and the level reached there.
    std::array<BYTE, 10> record = {0, 0, 0,
                                   static_cast<BYTE>(record_acc_time), static_cast<BYTE>(record_acc_time >> 8),
                                   record_mode, static_cast<BYTE>(record_exposure)};
    for (int c = 0; c < 3; ++c) {
        double best = 0;
        for (DWORD x = 316; x < 316 + 10200; x += 8)
            best = std::max(best, dark[c] + sensitivity[c] * record_exposure * response(x));
        int gain = 0;
        // Dividing by 256000 removes the thousandths and scales 16 bits to 8: a maximum of 57344
        // at factor 1000 gives 224. The strict comparison keeps the lower register on a tie.
        for (int g = 1; g < 64; ++g)
            if (std::abs(best * Afe_Gain_Table[g] / 256000.0 - 224) < std::abs(best * Afe_Gain_Table[gain] / 256000.0 - 224))
                gain = g;
        record[c] = static_cast<BYTE>(gain);
        record[7 + c] = static_cast<BYTE>(std::min(255.0, best * Afe_Gain_Table[gain] / 256000.0));
    }
    // Patches come last so that a test can override any computed byte.
    for (auto [index, value] : record_patch) record[index] = value;
    return record;
}

ssize_t CalDevice::on_write(const std::uint8_t* buffer, size_t length)
{
    // Reads and writes share one count starting at 1, so a test can make any single transfer fail.
    // The failed one leaves the device's registers and queue untouched.
    if (++transfers == fail_transfer) return 0;
    // Feeding single bytes lets a command be split over several writes, or several share one.
    for (size_t i = 0; i < length; ++i) on_byte(buffer[i]);
    return static_cast<ssize_t>(length);
}

ssize_t CalDevice::on_read(std::uint8_t* buffer, size_t length)
{
    if (++transfers == fail_transfer) return 0;
    // A read longer than the queue fails whole and consumes nothing.
    if (replies_.size() - reply_pos_ < length) {
        errors.push_back("read of " + std::to_string(length) + " bytes with " +
                         std::to_string(replies_.size() - reply_pos_) + " queued");
        return 0;
    }
    std::copy_n(replies_.begin() + reply_pos_, length, buffer);
    reply_pos_ += length;
    if (reply_pos_ == replies_.size()) {
        replies_.clear();
        reply_pos_ = 0;
    }
    return static_cast<ssize_t>(length);
}

// Waits for a prefix, then a code, then the payload; -1 in prefix_ or code_ means that byte has
// not come yet.
void CalDevice::on_byte(BYTE b)
{
    if (prefix_ < 0) {
        if (b != 0x1B && b != 0x1E) errors.push_back("stray byte " + std::to_string(b));
        prefix_ = b;
        return;
    }
    if (code_ < 0) {
        code_ = b;
        payload_.clear();
        if (prefix_ == 0x1B) {
            if (b != 0x03) errors.push_back("unexpected ESC command " + std::to_string(b));
            payload_len_ = 0;
            reply_len_ = 2;
            finish_command();
            return;
        }
        const Framing* f = std::find_if(std::begin(framing), std::end(framing),
                                        [b](const Framing& entry) { return entry.code == b; });
        if (f == std::end(framing)) {
            errors.push_back("unknown command " + std::to_string(b));
            prefix_ = code_ = -1;
            return;
        }
        // Queued before the payload arrives, because the host reads the acknowledgement before
        // sending the rest.
        if (f->ack) replies_.push_back(0x06);
        payload_len_ = f->out;
        reply_len_ = f->in;
        // Without a payload no further byte would come to trigger the check at the end of this
        // function.
        if (payload_len_ == 0) finish_command();
        return;
    }
    // For 0x84 the expected length starts at the 8 header bytes and grows once they are in: 00 02
    // 00 in the last three adds 512, making 520.
    payload_.push_back(b);
    // A table download announces its data length in its header.
    if (code_ == 0x84 && payload_.size() == 8) payload_len_ = 8 + (payload_[5] | payload_[6] << 8 | payload_[7] << 16);
    if (payload_.size() == payload_len_) finish_command();
}

void CalDevice::finish_command()
{
    // Commands without a case of their own below still answer with zeros of the length in the
    // table.
    std::vector<BYTE> reply(reply_len_, 0);
    const BYTE* p = payload_.data();
    if (prefix_ == 0x1B) {
        reply = {0x10, 0x00};  // firmware running, ready, lamp warm
    } else {
        switch (code_) {
        case 0x01:
            std::copy_n(p, 12, motor_.begin());
            motor_sent_ = true;
            break;
        case 0x11: ccd_drive = p[0]; break;
        case 0x22: shutter = p[0] | p[1] << 8 | p[2] << 16; break;
        case 0x31: std::copy_n(p, 12, afe.begin()); afe[11] = 0; break;
        case 0x41: std::copy_n(p, 22, graphic.begin()); break;
        case 0x42: std::copy_n(p, 18, image_offset.begin()); break;
        case 0x84: last_table.assign(payload_.begin() + 8, payload_.end()); break;
        case 0x92:
        case 0x93: std::copy_n(afe.begin(), 12, reply.begin()); break;
        case 0xA1: reply[0] = 0x03; break;
        case 0xA2: lamp_select = p[0]; break;
        case 0xA8: {
            const auto record = light_record();
            reply.assign(record.begin(), record.end());
            break;
        }
        case 0x87:
            // With a first byte of 1 the command gets its acknowledgement and nothing more;
            // otherwise ten zeros follow.
            if (p[0] == 1) reply.clear();
            break;
        // Appends the image to the queue itself; the reply built here is empty for this command.
        case 0x47: capture(); break;
        default: break;
        }
    }
    replies_.insert(replies_.end(), reply.begin(), reply.end());
    prefix_ = code_ = -1;
}

void CalDevice::capture()
{
    // Counted before any sample is computed, since sample() takes the flicker's sign from this
    // number.
    ++captures;
    capture_shutters.push_back(shutter);
    capture_types.push_back(graphic[11]);
    // Keeps the settings as they were at this capture, including whether motor data was sent since
    // the previous one.
    capture_log.push_back({graphic, shutter, lamp_select, motor_sent_, motor_});
    motor_sent_ = false;
    const DWORD start = le16(&graphic[0]);
    const DWORD end = le16(&graphic[2]);
    const DWORD lines = graphic[4] | graphic[5] << 8 | graphic[6] << 16 | graphic[7] << 24;
    const BYTE format = graphic[8];
    const bool eight_bits = (format & 3) == 1;
    // The high half of the format byte selects averaging: 0x31 means 8-bit samples, each averaged
    // over 8 elements.
    const DWORD average = (format >> 4) == 3 ? 8 : (format >> 4) == 1 ? 2 : 1;
    const bool single = graphic[13] == 1;
    // For single-channel captures the drive bits choose the channel, with 0x10 taking precedence
    // over 0x40 and channel 1 as the default.
    const int only = ccd_drive & 0x10 ? 0 : ccd_drive & 0x40 ? 2 : 1;
    // The white reference capture takes the black levels it was given off every sample.
    const bool white_reference = graphic[11] == 0x40;
    WORD black[3] = {};
    if (white_reference)
        for (int c = 0; c < 3; ++c) black[c] = le16(&image_offset[6 + 4 * c]);
    const std::array<BYTE, 3>* forced = nullptr;
    // Lets a test dictate the levels of 8-bit captures. The list is cycled, so with two entries
    // the third such capture uses the first again.
    if (eight_bits && !gain_levels.empty()) forced = &gain_levels[gain_captures_++ % gain_levels.size()];

    for (DWORD line = 0; line < lines; ++line) {
        // An incomplete group at the end is dropped: elements 0 to 20 averaged by 8 give two
        // pixels.
        for (DWORD x = start; x + average <= end; x += average) {
            for (int c = 0; c < 3; ++c) {
                if (single && c != only) continue;
                if (forced) {
                    replies_.push_back((*forced)[c]);
                    continue;
                }
                double sum = 0;
                for (DWORD k = 0; k < average; ++k) sum += sample(c, x + k, line);
                // Black comes off after averaging, and the clamp below keeps a darker sample at 0
                // instead of wrapping.
                double value = sum / average - black[c];
                value = std::clamp(value, 0.0, 65535.0);
                const WORD v = static_cast<WORD>(value);
                if (eight_bits) {
                    // The high byte is the 8-bit level, so 57344 is sent as 224.
                    replies_.push_back(static_cast<BYTE>(v >> 8));
                } else {
                    replies_.push_back(static_cast<BYTE>(v));
                    replies_.push_back(static_cast<BYTE>(v >> 8));
                }
            }
        }
    }
    // Two lines of two pixels in three 16-bit channels thus queue 24 bytes plus these 8.
    replies_.insert(replies_.end(), 8, 0);  // block trailer
}
