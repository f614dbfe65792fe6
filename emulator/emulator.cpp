/*
 * Plays the scanner's side of the exchange with the host, on a virtual clock that moves as bytes
 * are transferred. write() feeds bytes to a parser that recognises a command, gathers its payload
 * and runs a handler; handlers update the register blocks, memory, lamp and motor state and queue
 * their answers for read(). A scan command freezes the current registers into a ScanStream, and
 * read() then pulls blocks from it until the request can be met. A capture ends either through
 * finish_stream, when all its blocks are out, or through end_scan, when a command or a reset cuts
 * it short. Motion is booked at once in the position, while a busy-until time tells how long the
 * motor appears to run.
 */
#include "emulator/emulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvel::emu {
namespace {

// Bus cost of one callback transfer: a microframe plus the bytes at bulk speed.
constexpr std::uint64_t kTransferUs = 125;
// The division by this is in integers, so a 4096-byte read costs 125 + 102 = 227 us and one below
// 40 bytes costs the 125 alone.
constexpr std::uint64_t kBytesPerUs = 40;
// Carriage returns and feeder skips run at the speed of the fast skip ramp's end, the
// fastest the device's tables drive the motor: 292 us a full step, 3425 steps or 4.3 inches
// a second. A return covers its distance at that speed whatever the scan before it ran at,
// since the position is kept in full steps: home from the end of the bed (435 steps to the
// glass plus 11.7 inches, about 9800 steps) takes 2.9 s.
constexpr double kReturnStepUs = 292;
// A lamp that is off cools with this time constant.
constexpr double kLampCoolUs = 300e6;
// update_lamp derives its time constant from this level, so changing it keeps the configured
// warm-up time and alters the shape of the curve.
constexpr double kLampReady = 0.95;
// A lamp switched on again above this warmth needs no new warm-up.
constexpr double kLampStillWarm = 0.8;
// 16 MiB. A longer announced image is refused before any of it is gathered.
constexpr std::size_t kMaxFirmware = 1u << 24;

// The commands answered while no firmware runs: status, firmware download and firmware start.
bool boot_command(std::uint8_t prefix, std::uint8_t code)
{
    return prefix == kEsc && (code == 0x03 || code == 0x06 || code == 0x16);
}

// Longer text is cut and shorter text filled with spaces, which keeps the identity reply at its
// fixed length.
Bytes padded(const std::string& text, std::size_t n)
{
    Bytes out(n, ' ');
    std::copy_n(text.begin(), std::min(n, text.size()), out.begin());
    return out;
}

// The host turns the tone tables on for its image scans only, never for a calibration capture.
bool image_scan(const ScanSetup& s)
{
    return (s.graphic.gamma & 0x80) != 0;
}

}  // namespace

// Must stay 42 bytes long, the reply length that the framing of command 0x53 promises.
Bytes default_scan_parameters()
{
    Bytes b(42, 0);
    put32(&b[0], 300);   // main resolution
    put32(&b[4], 300);   // sub resolution
    put32(&b[16], 2550); // 8.5 inches
    put32(&b[20], 3510); // 11.7 inches
    b[24] = 0x13;        // colour, pixel-interleaved
    b[25] = 8;           // bits per sample
    b[29] = 4;           // tone curve 4
    b[33] = 0x80;        // threshold
    b[39] = 100;         // zoom main, percent
    b[40] = 100;         // zoom sub
    return b;
}

// Brings the device to its power-on state. The optics have to exist before the light record, the
// preview registers and the white bases, which are all taken from them.
Emulator::Emulator(DeviceConfig config) : config_(std::move(config))
{
    firmware_running_ = config_.firmware_running;
    // A device configured as already running counts as having a valid image, so a start command
    // succeeds without an upload.
    firmware_valid_ = firmware_running_;
    // A configured block of any other size is replaced as a whole.
    scan_parameters_ = config_.scan_parameters.size() == 42 ? config_.scan_parameters : default_scan_parameters();
    msa_ = config_.magnification;
    // Power-on tone tables: the identity on 12 bits.
    for (std::uint32_t c = 0; c < 3; ++c) {
        // 4096 entries of two bytes each, the same 8192 bytes that a tone table download must
        // have.
        Bytes table(8192);
        for (std::uint32_t i = 0; i < 4096; ++i) put16(&table[2 * i], i);
        memory_.write(kGammaAddress[c], table);
    }
    OpticsConfig optics = config_.optics;
    // The device's seed replaces whatever seed the optics settings carry.
    optics.seed = config_.seed;
    optics_ = std::make_unique<Optics>(optics);
    light_record_ = optics_->factory_record();
    preview_afe_ = optics_->preview_registers(1.0);
    // Power-on shading: no correction. The table reads 0 and the white bases sit at the
    // white target, so a capture with shading on passes its samples unchanged until the
    // host downloads references of its own.
    offsets_.white.fill(static_cast<std::uint16_t>(std::lround(optics_->config().strip * 65535.0)));
    // Without a warm-up time the lamp starts warm, and the next line then marks it ready.
    if (config_.lamp_warmup_ms == 0) warmth_ = 1;
    lamp_ready_ = warmth_ >= kLampReady;
}

Emulator::~Emulator() = default;

// ---- time and lamp -------------------------------------------------------------------

void Emulator::update_lamp(std::uint64_t from_us, std::uint64_t to_us)
{
    // set_lamp calls this with equal times: dt is then 0 and the exponentials leave the warmth
    // alone, but a lamp without warm-up time still becomes warm and ready at once.
    double dt = static_cast<double>(to_us - from_us);
    if (lamp_ != 0) {
        if (config_.lamp_warmup_ms == 0) {
            warmth_ = 1;
        } else {
            // 1 - e^(-t/tau) reaches the ready level after exactly the warm-up time.
            double tau = config_.lamp_warmup_ms * 1000.0 / std::log(1.0 / (1.0 - kLampReady));
            // Shrinks the part still missing, so splitting an interval into many small steps gives
            // the same warmth as one long step. With a 10 s warm-up tau is 10 s / ln 20, about
            // 3.34 s, and a cold lamp reaches 0.95 after 10 s.
            warmth_ = 1.0 - (1.0 - warmth_) * std::exp(-dt / tau);
        }
        // Readiness is latched here: it is not withdrawn while the lamp cools, and set_lamp judges
        // it anew when the lamp comes back on.
        if (warmth_ >= kLampReady) lamp_ready_ = true;
    } else {
        // A fully warm lamp falls to 0.8 after 300 s * ln 1.25, about 67 s; switched on again
        // later than that, it has to warm up anew.
        warmth_ *= std::exp(-dt / kLampCoolUs);
    }
}

// The lamp is brought up to date over the interval before the clock moves, because update_lamp
// needs both ends of it.
void Emulator::advance_us(std::uint64_t us)
{
    update_lamp(now_us_, now_us_ + us);
    now_us_ += us;
}

// A cancelled warm-up stops the report only; the warmth itself goes on rising in update_lamp.
bool Emulator::lamp_warming() const { return lamp_ != 0 && !warmup_cancelled_ && !lamp_ready_; }

double Emulator::lamp_brightness() const
{
    if (lamp_ == 0) return 0;
    return config_.lamp_intensity * (0.5 + 0.5 * warmth_);
}

// Restarts the lamp's thermal state as well as the setting: 0 ms makes it warm and ready, any
// other time makes it cold.
void Emulator::set_lamp_warmup(std::uint32_t ms)
{
    config_.lamp_warmup_ms = ms;
    warmth_ = ms == 0 ? 1.0 : 0.0;
    lamp_ready_ = ms == 0;
    warmup_cancelled_ = false;
}

// Only the step from off to on judges readiness again and forgets a cancelled warm-up. Going from
// one non-zero selection to another leaves both as they are.
void Emulator::set_lamp(std::uint8_t selection)
{
    if (selection != 0 && lamp_ == 0) {
        warmup_cancelled_ = false;
        lamp_ready_ = warmth_ >= kLampStillWarm;
    }
    // Has to be stored before update_lamp runs, since that call chooses between warming and
    // cooling by it.
    lamp_ = selection;
    update_lamp(now_us_, now_us_);
}

// ---- status --------------------------------------------------------------------------

std::uint8_t Emulator::status0()
{
    // Adds the busy bits of the fault settings to the real state. They are left out of
    // status_bytes, which can therefore be const.
    return static_cast<std::uint8_t>(status_bytes()[0] | faults_.take_busy());
}

std::uint8_t Emulator::status1() const
{
    // The option value itself forms the base of the byte; the paper and cover bits are added for
    // the feeder alone.
    std::uint8_t s = static_cast<std::uint8_t>(config_.option);
    if (config_.option == OptionUnit::feeder) {
        if (!jammed_) s |= status::paper_not_jam;
        // A page already taken into the paper path no longer counts as stacked, so the last page
        // can report paper_empty and paper_sensor together.
        if (next_page_ >= stack_.size()) s |= status::paper_empty;
        if (page_) s |= status::paper_sensor;
        if (cover_open_) s |= status::cover_open;
    }
    return s;
}

std::array<std::uint8_t, 2> Emulator::status_bytes() const
{
    // A jammed page stops the device: it reports a fatal error, and the jam bit tells why.
    std::uint8_t s = faults_.fatal() || jammed_ ? status::fatal : 0;
    // Busy and warming are reported by running firmware only, whereas the fatal bit above is set
    // either way.
    if (firmware_running_) {
        s |= status::firmware;
        if (motor_busy()) s |= status::busy_short;
        if (lamp_warming()) s |= status::warming;
    }
    return {s, status1()};
}

// ---- transport -----------------------------------------------------------------------

ssize_t Emulator::write(const void* buffer, std::size_t length)
{
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    // An injected failure is settled before anything else: the bytes never reach the parser, the
    // clock stands still and a half-received command is forgotten.
    if (faults_.take_transfer_failure()) {
        log_.add_transfer(true, data, length, false, now_us_);
        drop_command();
        return 0;
    }
    if (length == 0 || !data) {
        log_.add_transfer(true, nullptr, 0, false, now_us_);
        log_.warning("zero-length write");
        return 0;
    }
    log_.add_transfer(true, data, length, true, now_us_);
    // The clock moves before the bytes are parsed, so a command is dated by the end of its
    // transfer. start_scan takes that time as the start of the capture.
    advance_us(kTransferUs + length / kBytesPerUs);
    feed(data, length);
    return static_cast<ssize_t>(length);
}

// All or nothing: either `length` bytes are delivered or 0 is returned. While a capture streams,
// blocks are produced until enough bytes are waiting, and the bytes beyond the request stay queued
// for the next read.
ssize_t Emulator::read(void* buffer, std::size_t length)
{
    auto* data = static_cast<std::uint8_t*>(buffer);
    if (faults_.take_transfer_failure()) {
        log_.add_transfer(false, nullptr, length, false, now_us_);
        drop_command();
        return 0;
    }
    while (pending_reply_bytes() < length && stream_) {
        // Drops what the host has already read before a block is appended, so the buffer does not
        // grow with the length of the scan.
        if (reply_at_ > 0) {
            replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(reply_at_));
            reply_at_ = 0;
        }
        // Stream data goes straight into the queue and not through reply(), so its length is
        // counted for the log from the size before and after.
        std::size_t before = replies_.size();
        double end_us = stream_->next_block(replies_);
        if (Exchange* e = log_.current(); e && e->framing && e->framing->flow == Flow::scan_start) {
            e->in_length += replies_.size() - before;
            e->note = std::to_string(stream_->blocks_sent()) + " blocks, " + std::to_string(stream_->lines_sent()) +
                      " lines of " + std::to_string(stream_->setup().bytes_per_line) + " bytes";
        }
        // A host that reads early waits until the block is finished; one that reads late finds it
        // ready and the clock is left alone.
        if (end_us > static_cast<double>(now_us_)) advance_us(static_cast<std::uint64_t>(end_us) - now_us_);
        // finish_stream resets stream_, which ends the loop. The bytes already queued are still
        // delivered.
        if (stream_->done()) finish_stream();
    }
    // A request beyond what is left takes nothing from the queue, so the host can still fetch the
    // remainder with a shorter read.
    if (pending_reply_bytes() < length || length == 0 || !data) {
        log_.add_transfer(false, nullptr, length, false, now_us_);
        log_.error("read of " + std::to_string(length) + " bytes; the device has " +
                   std::to_string(pending_reply_bytes()) + " to send");
        return 0;
    }
    std::memcpy(data, replies_.data() + reply_at_, length);
    reply_at_ += length;
    // Emptying the queue once it is used up brings the read offset back to 0 without moving any
    // bytes.
    if (reply_at_ == replies_.size()) {
        replies_.clear();
        reply_at_ = 0;
    }
    log_.add_transfer(false, data, length, true, now_us_);
    advance_us(kTransferUs + length / kBytesPerUs);
    return static_cast<ssize_t>(length);
}

// Returns the parser to the state between commands. Queued replies are dropped too, except during
// a capture, where they are image data that the host can go on reading.
void Emulator::drop_command()
{
    have_prefix_ = false;
    expect_.reset();
    gathered_.clear();
    if (stream_) return;
    replies_.clear();
    reply_at_ = 0;
}

// Queues an answer for read() and copies it to the log. The copy stops at kKeepPayload bytes,
// while in_length counts the whole answer.
void Emulator::reply(ByteView bytes)
{
    replies_.insert(replies_.end(), bytes.begin(), bytes.end());
    if (Exchange* e = log_.current()) {
        // The inner min keeps the unsigned subtraction from wrapping once the log entry is full.
        std::size_t room = ExchangeLog::kKeepPayload - std::min(ExchangeLog::kKeepPayload, e->in.size());
        e->in.insert(e->in.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
        e->in_length += bytes.size();
    }
}

// Arranges for `then` to run once `need` payload bytes have arrived. With a need of 0 it runs at
// once, because no later byte would trigger it; DEVICE_RESET, for example, acts directly after its
// code byte.
void Emulator::expect(std::size_t need, void (Emulator::*then)(ByteView))
{
    gathered_.clear();
    if (need == 0) {
        (this->*then)({});
        return;
    }
    gathered_.reserve(need);
    expect_ = Expect{need, then};
}

// Parses a byte stream and not transfers: a command may be split over several writes, or several
// may share one. The prefix, the gathered bytes and the expectation are members so that they
// survive between calls.
void Emulator::feed(const std::uint8_t* data, std::size_t length)
{
    std::size_t i = 0;
    while (i < length) {
        if (expect_) {
            // Takes no more than the payload still lacks. With 8 needed, 3 gathered and 10 bytes
            // left in the transfer, 5 are taken and the other 5 are parsed as the next command.
            std::size_t n = std::min(expect_->need - gathered_.size(), length - i);
            gathered_.insert(gathered_.end(), data + i, data + i + n);
            i += n;
            if (gathered_.size() == expect_->need) {
                // The expectation is copied and cleared before the handler runs, because a handler
                // may set the next one, as firmware_length does for the image.
                auto then = expect_->then;
                expect_.reset();
                // Moved to a local because the handler gets a view of these bytes, and a nested
                // expect() clears gathered_ while that view is in use.
                Bytes payload = std::move(gathered_);
                gathered_.clear();
                if (Exchange* e = log_.current()) {
                    std::size_t keep = std::min(payload.size(), ExchangeLog::kKeepPayload);
                    e->out.insert(e->out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(keep));
                    e->out_length += payload.size();
                }
                (this->*then)(payload);
            }
            continue;
        }
        std::uint8_t b = data[i++];
        // Between commands only the two prefixes are accepted. Any other byte is logged by itself
        // and skipped, so the parser picks up again at the next prefix.
        if (!have_prefix_) {
            if (b == kEsc || b == kCmd) {
                header_prefix_ = b;
                have_prefix_ = true;
            } else {
                log_.begin(b, 0, nullptr, now_us_).note = "ignored";
                log_.error("stray byte " + hex(ByteView(&b, 1)) + " outside a command");
            }
            continue;
        }
        // Cleared first, so that the byte after this command is looked at as a new prefix.
        have_prefix_ = false;
        start_command(header_prefix_, b);
    }
}

void Emulator::start_command(std::uint8_t prefix, std::uint8_t code)
{
    // The two commands that may arrive during a capture without counting as an error. Their
    // handlers end the stream themselves.
    const bool stop = prefix == kCmd && (code == 0x18 || code == 0x28);
    if (pending_reply_bytes() > 0 && !(stream_ && stop)) {
        log_.error(std::to_string(pending_reply_bytes()) + " reply bytes never read before command " +
                   hex(Bytes{prefix, code}));
    }
    // Unread bytes are discarded so that the next read starts with this command's own answer and
    // not with the tail of the previous one.
    replies_.clear();
    reply_at_ = 0;
    // Must come before log_.begin: end_scan writes its note to the current exchange, which at this
    // point is not yet the new command's.
    if (stream_ && !stop) {
        log_.error("command " + hex(Bytes{prefix, code}) + " while a capture streams; capture abandoned");
        end_scan("abandoned");
    }
    // Kept in a member because run_fixed needs it after the payload has arrived, possibly in a
    // later write.
    framing_ = find_command(prefix, code);
    Exchange& e = log_.begin(prefix, code, framing_, now_us_);
    if (!framing_) {
        e.note = "no answer";
        log_.warning("unknown command " + hex(Bytes{prefix, code}));
        return;
    }
    // Returns without an expectation, so payload bytes the host sends regardless are parsed as new
    // commands. The refusal of a NAK below behaves the same way.
    if (!firmware_running_ && !boot_command(prefix, code)) {
        e.note = "no firmware running: no answer";
        log_.warning(std::string(framing_->name) + " sent while no firmware runs");
        framing_ = nullptr;
        return;
    }
    if (framing_->ack) {
        if (faults_.take_nak(prefix, code)) {
            e.ack = kNak;
            e.note = "NAK (fault)";
            reply({kNak});
            return;
        }
        // Queued before any payload is awaited, so the host can read the ACK before it sends the
        // rest of the command.
        e.ack = kAck;
        reply({kAck});
    }
    switch (framing_->flow) {
    case Flow::fixed: expect(framing_->out, &Emulator::run_fixed); break;
    case Flow::firmware_upload: expect(4, &Emulator::firmware_length); break;
    case Flow::table_download: expect(8, &Emulator::table_download_header); break;
    case Flow::table_upload: expect(8, &Emulator::table_upload_header); break;
    case Flow::init_preview:
        // The device speaks first here: it tells whether the preview set-up is already done, then
        // waits for the host's decision byte.
        reply({static_cast<std::uint8_t>(preview_ready_ ? 1 : 0)});
        expect(1, &Emulator::init_preview_answer);
        break;
    case Flow::get_origin: expect(1, &Emulator::get_origin_option); break;
    case Flow::scan_start: start_scan(code == 0x48); break;
    }
}

// Runs once the `out` bytes are in. The answer follows the ACK in the queue, so WRITE_BYTE yields
// two bytes, the ACK and its one reply byte. A length that disagrees with the framing is logged,
// and the answer is sent as it is.
void Emulator::run_fixed(ByteView payload)
{
    Bytes r = answer(*framing_, payload);
    if (r.size() != framing_->in) log_.error("internal: reply of " + std::to_string(r.size()) + " bytes");
    reply(r);
}

// ---- the command set -------------------------------------------------------------------

Bytes Emulator::answer(const CommandFraming& framing, ByteView p)
{
    // Each case relies on the framing table for the size of `p`, and an empty result means that
    // nothing follows the ACK.
    const Bytes ack{kAck};
    if (framing.prefix == kEsc) {
        switch (framing.code) {
        case 0x03: return {status0(), status1()};
        // Three fields of 8 characters and a version of 4 make the 28 bytes that the framing
        // promises.
        case 0x13: {
            Bytes id = padded("QUORVEL", 8);
            Bytes name = padded(config_.product_name, 8);
            id.insert(id.end(), name.begin(), name.end());
            Bytes kind = padded("FLATBED", 8);
            id.insert(id.end(), kind.begin(), kind.end());
            Bytes version = padded(config_.firmware_version, 4);
            id.insert(id.end(), version.begin(), version.end());
            return id;
        }
        case 0x16:
            // Starting needs both the byte 0x80 and a valid image. A refusal leaves
            // firmware_running_ untouched.
            if (p[0] == 0x80 && firmware_valid_) {
                firmware_running_ = true;
                log_.current()->note = "firmware started";
                return ack;
            }
            log_.current()->note = firmware_valid_ ? "bad start byte" : "no valid image";
            return {kNak};
        // The three memory writes share a layout: a 3-byte address, then 1, 2 or 4 data bytes.
        case 0x20: memory_.put_byte(le24(p.data()), p[3]); return ack;
        case 0x21: memory_.write(le24(p.data()), p.subspan(3, 2)); return ack;
        case 0x22: memory_.write(le24(p.data()), p.subspan(3, 4)); return ack;
        case 0x23: case 0x24: case 0x25: {
            // The step counter and the carriage sensor live in emulator state, so they are copied
            // into memory just before a read can see them.
            sync_registers();
            std::size_t n = framing.code == 0x23 ? 1 : framing.code == 0x24 ? 2 : 4;
            return memory_.read(le24(p.data()), n);
        }
        case 0x40: reset_device(); return {};
        }
        return {};
    }
    switch (framing.code) {
    case 0x01:
        // Only stores the block. The motion profile is built when a move or a scan starts, so
        // tables downloaded in between still count.
        motor_ = {le32(&p[0]), le16(&p[4]), le16(&p[6]), le16(&p[8]), p[10], p[11]};
        return ack;
    case 0x05: {
        std::vector<std::string> problems;
        MotorProfile profile(motor_, memory_, MotorProfile::Kind::move, &problems);
        for (auto& m : problems) log_.warning(m);
        if (feeder_motor_) {
            log_.current()->note = "feeder moves " + std::to_string(profile.total_steps()) + " steps";
            // A feeder move takes motor time only; the carriage position stays as it is.
            busy_until_us_ = motor_free_us() + static_cast<std::uint64_t>(profile.duration_us());
        } else {
            move_carriage(profile, motor_.backward(), motor_free_us());
        }
        return {};
    }
    case 0x11: ccd_drive_ = p[0]; return ack;
    // Ends the capture first, which books the steps made so far, and only then looks whether the
    // carriage has to return. If end_scan has already sent it home, no second return follows.
    case 0x18:
        if (stream_) end_scan("cancelled");
        if (carriage_away()) return_home();
        return ack;
    // Of the 26 bytes, the first three, byte 12 and byte 25 are kept.
    case 0x21: timing_ = {le24(&p[0]), p[12], p[25]}; return ack;
    case 0x22: shutter_ = le24(&p[0]); return ack;
    case 0x25: feeder_motor_ = p[0] == 1; return ack;
    // Leaves the carriage where it stopped, unless the capture itself asked for a return through
    // bit 0x20 of its read mode.
    case 0x28:
        if (stream_) end_scan("stopped");
        return ack;
    case 0x31:
        afe_.offset = {le16(&p[0]), le16(&p[2]), le16(&p[4])};
        afe_.config = p[6];
        afe_.config2 = p[7];
        afe_.gain = {p[8], p[9], p[10]};
        return ack;
    case 0x41:
        graphic_ = {le16(&p[0]), le16(&p[2]), le32(&p[4]), p[8], p[9], p[10], p[11], p[12],
                    p[13], p[14], p[15], p[16], p[17], le16(&p[18])};
        return ack;
    case 0x42:
        // Three white words fill bytes 0 to 5 and six black words bytes 6 to 17.
        for (int i = 0; i < 3; ++i) offsets_.white[i] = le16(&p[2 * i]);
        for (int i = 0; i < 6; ++i) offsets_.black[i] = le16(&p[6 + 2 * i]);
        return ack;
    case 0x43:
        for (int i = 0; i < 3; ++i) light_.scan[i] = le16(&p[2 * i]), light_.base[i] = le16(&p[6 + 2 * i]);
        return ack;
    case 0x45: log_.current()->note = "calibration failure noted"; return {};
    case 0x53: return scan_parameters_;
    case 0x55: log_.current()->note = "scan abort noted"; return {};
    case 0x57: scan_parameters_.assign(p.begin(), p.end()); return ack;
    case 0x77: warmup_cancelled_ = true; return {};
    case 0x80: std::copy_n(p.begin(), 4, customer_id_.begin()); return ack;
    case 0x81: return Bytes(customer_id_.begin(), customer_id_.end());
    case 0x85: {
        // The first polls answer 0 until the count runs out; then the button is reported once and
        // cleared.
        if (button_polls_before_ > 0) {
            --button_polls_before_;
            return {0};
        }
        std::uint8_t b = button_;
        button_ = 0;
        return {b};
    }
    case 0x8D: return {};
    // Storage is keyed by the 16-bit address with four bytes for each key, so writes to
    // neighbouring addresses do not overlap.
    case 0x8E: std::copy_n(p.begin() + 2, 4, eeprom_[le16(&p[0])].begin()); return ack;
    case 0x8F: {
        // Uses find and not the index operator, so that reading an address never written gives
        // four zeros without creating an entry.
        auto it = eeprom_.find(le16(&p[0]));
        if (it == eeprom_.end()) return Bytes(4, 0);
        return Bytes(it->second.begin(), it->second.end());
    }
    case 0x92: case 0x93: {
        // Mirrors the payload layout of ADC_WRITE_CMD, so the host reads back what it wrote; the
        // last byte stays 0.
        const AfeRegisters& a = framing.code == 0x92 ? afe_ : preview_afe_;
        Bytes r(12, 0);
        for (int i = 0; i < 3; ++i) put16(&r[2 * i], a.offset[i]);
        r[6] = a.config;
        r[7] = a.config2;
        for (int i = 0; i < 3; ++i) r[8 + i] = a.gain[i];
        return r;
    }
    case 0x96: for (int i = 0; i < 3; ++i) msa_[i] = le32(&p[4 * i]); return ack;
    case 0x97: {
        Bytes r;
        for (auto v : msa_) append32(r, v);
        return r;
    }
    case 0x99: return Bytes(config_.magnification_params.begin(), config_.magnification_params.end());
    case 0xA1:
        return {static_cast<std::uint8_t>((lamp_ == 4 ? 0x01 : 0) | (lamp_ == 1 ? 0x02 : 0) |
                                          (lamp_warming() ? 0x10 : 0))};
    case 0xA2: set_lamp(p[0]); return ack;
    case 0xA8: {
        const LightRecord& l = light_record_;
        // Bytes 3 and 4 are placeholders that put16 fills with the accumulation time.
        Bytes r{l.gain[0], l.gain[1], l.gain[2], 0, 0, l.mode, l.led, l.level[0], l.level[1], l.level[2]};
        put16(&r[3], l.acc_time_us);
        return r;
    }
    case 0xB0: {
        // 4 + 3 * 4 + 3 * 2 + 3 * 2 = 28 bytes. The one line time is repeated for the three
        // colours.
        Bytes r;
        append32(r, shutter_);
        for (int i = 0; i < 3; ++i) append32(r, timing_.shift_time_us);
        for (int i = 0; i < 3; ++i) append16(r, afe_.gain[i]);
        for (int i = 0; i < 3; ++i) append16(r, afe_.offset[i]);
        return r;
    }
    case 0xB2: {
        auto t = gamma_256(p[0]);
        return Bytes(t.begin(), t.end());
    }
    case 0xDE: fatal_led_ = p[0]; return ack;
    case 0xF3: return {0, 0};
    case 0xF4: {
        std::uint32_t steps = le16(&p[0]);
        // Queued behind any motion still running: 1000 steps keep the motor busy for another 292
        // ms.
        busy_until_us_ = motor_free_us() + static_cast<std::uint64_t>(steps * kReturnStepUs);
        return ack;
    }
    case 0xFA: return_home(); return {};
    }
    return {};
}

std::array<std::uint8_t, 256> Emulator::gamma_256(std::uint8_t colour) const
{
    // Entry i is the 12-bit table at the position where the host's 256-entry table puts
    // entry i (16 i + i / 16), cut to 8 bits.
    std::array<std::uint8_t, 256> out{};
    // A colour beyond 2 falls back to the first table.
    std::uint32_t base = kGammaAddress[colour < 3 ? colour : 0];
    // The last entry, 255, reads position 16 * 255 + 15 = 4095, the end of the table, so the full
    // range is covered.
    for (std::uint32_t i = 0; i < 256; ++i)
        out[i] = static_cast<std::uint8_t>((memory_.word(base + 2 * (16 * i + (i >> 4))) & 0x0FFF) >> 4);
    return out;
}

// First half of the upload. A length of 0 is refused because firmware_image reads the last byte of
// the image as its checksum.
void Emulator::firmware_length(ByteView p)
{
    firmware_length_ = le32(p.data());
    if (firmware_length_ == 0 || firmware_length_ > kMaxFirmware) {
        log_.current()->note = "refused image length " + std::to_string(firmware_length_);
        firmware_valid_ = false;
        reply({kNak});
        return;
    }
    expect(firmware_length_, &Emulator::firmware_image);
}

// The last byte must equal the sum of all the others modulo 256: 0xF0 and 0x20 need 0x10. When the
// configuration names an expected image, size and content must match as well, the checksum byte
// being left out of the comparison.
void Emulator::firmware_image(ByteView image)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
    bool ok = sum == image.back();
    const Bytes& want = config_.expected_firmware;
    if (ok && !want.empty())
        ok = want.size() == image.size() && std::equal(image.begin(), image.end() - 1, want.begin());
    // A rejected image also cancels an earlier valid one, so the next start command gets a NAK.
    // Firmware that is already running goes on.
    firmware_valid_ = ok;
    log_.current()->note = ok ? "image accepted" : sum != image.back() ? "checksum wrong" : "not the expected image";
    reply({ok ? kAck : kNak});
}

void Emulator::table_download_header(ByteView p)
{
    // Copied because the view ends with this call, and the address is needed again when the data
    // arrives.
    table_header_.assign(p.begin(), p.end());
    std::uint8_t type = p[0];
    std::uint32_t address = le32(&p[1]);
    std::uint32_t length = le24(&p[5]);
    bool gamma_at = std::find(std::begin(kGammaAddress), std::end(kGammaAddress), address) != std::end(kGammaAddress);
    // Unusual combinations are only logged; the data is still accepted and stored at the address
    // given. A tone table, type 2, is expected at one of the three tone addresses with exactly
    // 8192 bytes.
    if ((type == 2 && (!gamma_at || length != 8192)) || (type == 4 && address != kMotorTableAddress) ||
        (type == 5 && address != kShadingAddress) || (type != 2 && type != 4 && type != 5 && type != 6))
        log_.warning("table type " + std::to_string(type) + " of " + std::to_string(length) + " bytes at 0x" +
                     hex(Bytes{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                               static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}));
    // A length of 0 completes at once, and the host gets its second ACK without sending data.
    expect(length, &Emulator::table_download_data);
}

void Emulator::table_download_data(ByteView data)
{
    memory_.write(le32(&table_header_[1]), data);
    reply({kAck});
}

// Answers from memory at the address and length in the header, after bringing the mapped registers
// up to date. The data follows the ACK in the queue.
void Emulator::table_upload_header(ByteView p)
{
    sync_registers();
    Bytes data = memory_.read(le32(&p[1]), le24(&p[5]));
    reply(data);
}

// Only a byte of 1 runs the set-up and books the motor time; any other value leaves the preview
// state alone. Both get an ACK.
void Emulator::init_preview_answer(ByteView p)
{
    if (p[0] == 1) {
        // The two seconds of the set-up: the preview registers for the lamp it has, warm.
        preview_afe_ = optics_->preview_registers(config_.lamp_intensity);
        preview_ready_ = true;
        busy_until_us_ = motor_free_us() + 1500000;
    }
    reply({kAck});
}

void Emulator::get_origin_option(ByteView p)
{
    if (p[0] == 1) return;  // the host reads nothing back for this option
    const Origin& o = config_.origin;
    // A presence byte, a zero byte and four 16-bit values make up the 10 reply bytes. The casts
    // pass negative offsets on in two's complement.
    Bytes r{static_cast<std::uint8_t>(o.present ? 1 : 0), 0};
    append16(r, static_cast<std::uint16_t>(o.x_offset));
    append16(r, static_cast<std::uint16_t>(o.y_offset));
    append16(r, static_cast<std::uint16_t>(o.x_hole));
    append16(r, static_cast<std::uint16_t>(o.y_hole));
    reply(r);
}

// ---- memory-mapped registers, motion, reset ---------------------------------------------

void Emulator::sync_registers()
{
    // Memory holds a copy of these two registers that is refreshed on demand, so anything that
    // reads memory for the host must call this first.
    std::uint8_t counter[4];
    put32(counter, step_counter_);
    memory_.write(kStepCounterAddress, ByteView(counter, 4));
    memory_.put_byte(kSensorAddress, carriage_away() ? 0x08 : 0x00);
}

double Emulator::carriage_position() const { return position_; }

// return_home moves whole steps, so a remainder below half a step counts as being home.
bool Emulator::carriage_away() const { return std::abs(position_) >= 0.5; }

// The earliest time a new move can begin: when the last one ends, or now if the motor is idle.
// Moves started from here queue up one after the other.
std::uint64_t Emulator::motor_free_us() const { return std::max(busy_until_us_, now_us_); }

// Books the whole move at once; during the motion only the busy time shows that it is still under
// way. The step counter adds up in both directions, so it measures travel and not position.
void Emulator::move_carriage(const MotorProfile& profile, bool backward, std::uint64_t start_us)
{
    double steps = profile.total_steps();
    position_ += backward ? -steps : steps;
    step_counter_ += profile.total_steps();
    // The later of the two times is kept, because finish_stream passes a start in the past and
    // must not shorten a move that is already booked.
    busy_until_us_ = std::max(busy_until_us_, start_us + static_cast<std::uint64_t>(profile.duration_us()));
    if (Exchange* e = log_.current())
        e->note = "carriage " + std::string(backward ? "back " : "forward ") + std::to_string(profile.total_steps()) +
                  " steps to " + std::to_string(static_cast<long>(std::lround(position_)));
}

// Heads for 0 from either side: a positive position needs a backward move, a negative one a
// forward move.
void Emulator::return_home()
{
    auto steps = static_cast<std::uint32_t>(std::lround(std::abs(position_)));
    move_carriage(MotorProfile::constant(steps, kReturnStepUs), position_ > 0, motor_free_us());
}

Image Emulator::ground_truth(TruthRequest request, const Document* page) const
{
    // Around a feeder page the background is the backing, on the glass it is the lid.
    request.background = page ? optics_->config().backing : optics_->config().lid;
    // The namespace is needed because the member of the same name hides the free function.
    return emu::ground_truth(page ? page : flatbed_.get(), request);
}

std::array<std::vector<std::uint16_t>, 3> Emulator::tone_tables() const
{
    std::array<std::vector<std::uint16_t>, 3> tables;
    for (int c = 0; c < 3; ++c) {
        tables[c].resize(4096);
        // Entries are two bytes apart and read as stored, without the 12-bit mask that gamma_256
        // applies.
        for (std::uint32_t i = 0; i < 4096; ++i) tables[c][i] = memory_.word(kGammaAddress[c] + 2 * i);
    }
    return tables;
}

// Replaces the stack and starts it from its first page. A page already in the paper path stays
// there.
void Emulator::load_feeder(std::vector<std::shared_ptr<const Document>> pages)
{
    stack_ = std::move(pages);
    next_page_ = 0;
}

void Emulator::set_cover_open(bool open)
{
    // Compares with the old state before it is overwritten: closing an open cover clears a jam,
    // opening it does not.
    if (cover_open_ && !open) clear_jam();
    cover_open_ = open;
}

// Removes the stuck page without counting it as ejected.
void Emulator::clear_jam()
{
    if (!jammed_) return;
    jammed_ = false;
    page_.reset();
}

// Lets the page leave after a capture. A jam point beyond the last line read still takes effect
// here, as long as it lies before the page's end; the page then stays in the path.
void Emulator::eject_page()
{
    if (!page_ || jammed_) return;
    // The rest of the page runs out through the feeder: a jam on its way stops it there.
    if (jam_steps_ >= 0 && jam_steps_ <= page_end_steps_) {
        jammed_ = true;
        return;
    }
    page_.reset();
    ++ejected_;
}

// Called by the stream for each block to supply its status bits and step count. For feeder
// captures the paper's state is worked out on top of the fault settings; negative travel is
// reported as 0.
ScanStream::Trailer Emulator::trailer(std::uint32_t block, double travelled)
{
    ScanStream::Trailer t{faults_.trailer(block, stream_ && image_scan(stream_->setup())),
                          static_cast<std::uint32_t>(std::max(0.0, travelled))};
    if (!stream_ || !stream_->setup().feeder_motor) return t;
    // Paper steps are counted from the first line; the page end is where the trailing edge
    // cleared the last colour row.
    double read_from = stream_->setup().read_start_steps;
    double paper = read_from + travelled;
    // Checked before the page end, so a jam hides the end of the page when a block passes both.
    if (jam_steps_ >= 0 && paper >= jam_steps_) {
        jammed_ = true;
        t.bits |= 0x20;
    } else if (!page_) {
        t.bits |= 0x20;  // no paper came
    } else if (paper >= page_end_steps_) {
        t.bits |= 0x40;
        // Replaces the travelled steps by the distance from the first line to the page end: with
        // the first line at 100 and the end at 5100 it reports 5000. The lower bound keeps the
        // count from being 0.
        t.steps = static_cast<std::uint32_t>(std::max(1.0, std::round(page_end_steps_ - read_from)));
    }
    return t;
}

void Emulator::reset_device()
{
    // The capture is ended before the jam flag is cleared, because letting its page out can raise
    // a jam. Firmware, tables and register blocks are not touched by a reset.
    if (stream_) end_scan("reset");
    faults_.on_reset();
    jammed_ = false;
    if (carriage_away()) return_home();
    preview_ready_ = false;
}

// ---- captures --------------------------------------------------------------------------

void Emulator::start_scan(bool preview)
{
    // Collects every register block by value, so the capture works from the state at its start and
    // keeps it to the end.
    ScanSetup s;
    s.graphic = graphic_;
    s.timing = timing_;
    s.afe = preview ? preview_afe_ : afe_;
    s.offsets = offsets_;
    s.motor = motor_;
    s.ccd_drive = ccd_drive_;
    s.shutter = shutter_;
    s.preview = preview;
    s.motor_runs = (graphic_.read_mode & 0x80) != 0;
    s.feeder_motor = feeder_motor_;
    s.serial = ++captures_;
    s.start_us = now_us_;

    // The low three bits choose the clock mode. Modes 1, 2 and 3 bin 1, 2 and 4 pixels; any other
    // value is treated as mode 1.
    s.clock_mode = ccd_drive_ & 0x07;
    if (s.clock_mode < 1 || s.clock_mode > 3) {
        log_.warning("CCD clock mode " + std::to_string(s.clock_mode) + " not supported; 1200 dpi used");
        s.clock_mode = 1;
    }
    s.binning = s.clock_mode == 1 ? 1 : s.clock_mode == 2 ? 2 : 4;
    s.single = (ccd_drive_ & 0x08) != 0;
    // Bit 0x10 selects channel 0, bit 0x40 channel 2 and neither of them channel 1; with both set,
    // 0x10 wins.
    s.channel = (ccd_drive_ & 0x10) ? 0 : (ccd_drive_ & 0x40) ? 2 : 1;
    if (s.single != (graphic_.color == 1))
        log_.warning("CCD drive and graphic block disagree on single-channel reading; the CCD drive counts");
    switch (graphic_.data_format & 0x03) {
    case 0: s.depth = 16; break;
    case 1: s.depth = 8; break;
    case 3: s.depth = 1; break;
    default:
        log_.warning("sample depth code 2 is not defined; 8 bits sent");
        s.depth = 8;
    }
    s.averaging = averaging_for_code(graphic_.data_format);
    if (!s.averaging.known) log_.warning("unknown averaging code; none applied");
    if (graphic_.pixel_end <= graphic_.pixel_start) log_.warning("empty pixel window");
    // The comparison keeps an end before the start from wrapping to a huge unsigned width; such a
    // window has no pixels.
    s.ccd_pixels = graphic_.pixel_end > graphic_.pixel_start ? graphic_.pixel_end - graphic_.pixel_start : 0;
    // Multiplies before dividing, so a ratio of 1/2 turns 2552 pixels into 1276 and not into 0.
    s.out_pixels = s.ccd_pixels * static_cast<std::uint32_t>(s.averaging.num) / static_cast<std::uint32_t>(s.averaging.den);
    s.channels = s.single ? 1 : 3;
    // 100 colour pixels at 16 bits take 100 * 3 * 16 / 8 = 600 bytes. At 1 bit the division drops
    // an incomplete last byte.
    s.bytes_per_line = s.out_pixels * s.channels * static_cast<std::uint32_t>(s.depth) / 8;
    s.lines = graphic_.line_to_read;
    s.lc = graphic_.lc ? graphic_.lc : std::max<std::uint32_t>(s.lines, 1);
    s.start_position = position_;
    if (s.motor_runs) {
        std::vector<std::string> problems;
        s.profile = MotorProfile(motor_, memory_, MotorProfile::Kind::reading, &problems);
        for (auto& m : problems) log_.warning(m);
        // The first line is read after the profile's lead steps and the stable steps that follow.
        // trailer() later adds this offset to turn travel into paper steps.
        s.read_start_steps = s.profile.lead_steps() + motor_.stable_step;
        s.read_start_us = s.profile.time_at(s.read_start_steps);
    }
    if (s.timing.shift_time_us == 0) {
        log_.warning("line time 0; 1 us used");
        s.timing.shift_time_us = 1;
    }

    // What lies under the colour rows: the glass, or the feeder window with a page passing.
    Scene scene;
    scene.flatbed = flatbed_.get();
    scene.lamp = lamp_brightness();
    scene.origin_shift = config_.origin.present ? config_.origin.x_offset : 0;
    scene.magnification = config_.magnification[1] / 10000.0;
    // The feeder window counts only while the motor feeds paper and the carriage stands close
    // enough beneath it. Otherwise the scene stays on the glass.
    scene.feeder_view = s.feeder_motor && s.motor_runs &&
                        std::abs(position_ - geometry::kFeederWindowSteps) <= geometry::kWindowReach;
    // -1 stands for no jam. Reset for each capture, so that a jam point set for an earlier page
    // does not carry over.
    jam_steps_ = -1;
    if (scene.feeder_view) {
        // Takes the next page only when the path is empty; a page still in the path is scanned
        // again from its staging point.
        if (!page_ && next_page_ < stack_.size()) page_ = stack_[next_page_++];
        // The firmware stages the page its acceleration run and two line periods before the
        // first colour row, so a skip of s + 2 Rn steps starts at page row s.
        scene.page_stage_steps = s.profile.lead_steps() + 2.0 * graphic_.motor_step;
        if (page_) {
            // The extra 2/75 inch is the distance between the first and the last colour row, so
            // the page ends only when the last row has lost it.
            page_end_steps_ = scene.page_stage_steps +
                              (page_->height_inches() + 2 / 75.0) * geometry::kFeederStepsPerInch;
            scene.page = page_.get();
        }
        // The jam distance is in inches from the leading edge and is converted to paper steps
        // here.
        if (auto jam = faults_.take_jam()) jam_steps_ = scene.page_stage_steps + *jam * geometry::kFeederStepsPerInch;
    }
    optics_->set_scene(scene);
    std::vector<float> preview_black, preview_white;
    const bool pattern = config_.source == ImageSource::pattern;
    if (s.preview && !pattern && (s.graphic.shading & 0x80)) optics_->preview_references(s, preview_black, preview_white);

    Exchange* e = log_.current();
    stream_ = std::make_unique<ScanStream>(s, optics_.get(), pattern,
                                           ScanStream::Hooks{[this](std::uint32_t block, double travelled) {
                                               return trailer(block, travelled);
                                           }});
    stream_->white_target = optics_->config().strip * 65535.0;
    stream_->preview_black = std::move(preview_black);
    stream_->preview_white = std::move(preview_white);
    // Tone and shading tables are copied from memory now and only when their enable bit is set;
    // otherwise they stay empty.
    if (s.graphic.gamma & 0x80)
        for (int c = 0; c < 3; ++c) {
            auto& t = stream_->gamma[c];
            t.resize(4096);
            for (std::uint32_t i = 0; i < 4096; ++i) t[i] = memory_.word(kGammaAddress[c] + 2 * i);
        }
    if (s.graphic.shading & 0x80) {
        auto& t = stream_->shading_table;
        // One word for each CCD pixel and channel, based on the width before averaging and not on
        // the output width.
        t.resize(static_cast<std::size_t>(s.ccd_pixels) * s.channels);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = memory_.word(kShadingAddress + static_cast<std::uint32_t>(2 * i));
    }
    if (e) e->note = std::to_string(s.lines) + " lines of " + std::to_string(s.bytes_per_line) + " bytes in blocks of " +
                     std::to_string(s.lc);
    // A capture with nothing to send is closed right away, including its carriage move and page
    // handling.
    if (stream_->done()) finish_stream();
}

// Normal end of a capture. `s` refers into the stream, so everything taken from it, the return
// flag included, is read before stream_ is reset.
void Emulator::finish_stream()
{
    const ScanSetup& s = stream_->setup();
    if (s.motor_runs && !s.feeder_motor) {
        // The capture's move ran with it: what is left of it is the deceleration.
        move_carriage(s.profile, s.motor.backward(), s.start_us);
    }
    bool home = (s.graphic.read_mode & 0x20) != 0;
    if (s.feeder_motor && s.motor_runs) eject_page();
    faults_.clear_trailers(image_scan(s));
    stream_.reset();
    if (home && carriage_away()) return_home();
}

// Early end of a capture, with `why` going into the log. Callers must make sure that stream_
// exists, since it is used at once.
void Emulator::end_scan(const char* why)
{
    const ScanSetup& s = stream_->setup();
    if (s.motor_runs && !s.feeder_motor) {
        // Only the steps made up to now are booked, whereas finish_stream books the full profile.
        double steps = stream_->steps_at(static_cast<double>(now_us_));
        position_ += s.motor.backward() ? -steps : steps;
        step_counter_ += static_cast<std::uint32_t>(steps);
    }
    bool home = (s.graphic.read_mode & 0x20) != 0;
    // Needs the jam point and page end of this capture, and runs for cut-short scans too, so the
    // page does not stay behind for the next one unless it jams.
    if (s.feeder_motor && s.motor_runs) eject_page();
    if (Exchange* e = log_.current()) e->note = std::string("capture ") + why;
    faults_.clear_trailers(image_scan(s));
    stream_.reset();
    // Comes after the partial travel has been booked, so the return covers the distance really
    // moved.
    if (home && carriage_away()) return_home();
}

}  // namespace quorvel::emu
