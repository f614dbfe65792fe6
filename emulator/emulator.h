// The emulated scanner: a CCD flatbed with an optional document feeder, seen from the
// device's side of the two host callbacks. See README.md next to this file.
//
//   quorvel::emu::Emulator device(config);     // configure
//   device.write(bytes, n) / device.read(buf, n) // the two callbacks (see c_adapter.h)
//   device.advance_ms(500)                     // virtual time (the plug-in's sleep hook)
//   device.faults().nak(0x1E, 0x57)            // faults on demand
//   device.log().print()                       // the decoded exchange
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/bytes.h"
#include "emulator/document.h"
#include "emulator/faults.h"
#include "emulator/ground_truth.h"
#include "emulator/log.h"
#include "emulator/memory.h"
#include "emulator/motion.h"
#include "emulator/optics.h"
#include "emulator/scan.h"
#include "emulator/state.h"

namespace quorvel::emu {

// Where scan data comes from.
enum class ImageSource : std::uint8_t {
    optics,   // the physical model: documents, lamp, CCD, front end
    pattern,  // samples that encode their own place (ScanStream::pattern_sample), unprocessed
};

struct DeviceConfig {
    bool firmware_running = true;  // false: a cold device that needs the firmware upload
    Bytes expected_firmware;       // the image it accepts (last byte: the checksum slot); empty: any
    OptionUnit option = OptionUnit::none;
    std::string product_name = "QV-F1200";  // identity bytes 8-15
    std::string firmware_version = "1.04";  // identity bytes 24-27
    std::array<std::uint32_t, 3> magnification{10000, 10000, 10000};  // R, G, B x 10000; the lens uses green
    std::array<std::uint8_t, 6> magnification_params{0x01, 0x00, 0x10, 0x27, 0x10, 0x27};
    Origin origin;
    std::uint32_t lamp_warmup_ms = 0;  // time from a cold lamp to ready
    double lamp_intensity = 1.0;       // lamp brightness relative to the factory record (ageing < 1)
    std::uint64_t seed = 1;            // noise, dust and sensor non-uniformity
    ImageSource source = ImageSource::optics;
    OpticsConfig optics;               // its seed is replaced by `seed`
    Bytes scan_parameters;             // the 42-byte block at power-on; empty: the defaults
};

// The 42-byte scan parameter block a new device holds: 300 x 300 dpi colour 8 bits over
// 8.5 x 11.7 inches, tone curve 4, threshold 128.
Bytes default_scan_parameters();

class Emulator {
public:
    explicit Emulator(DeviceConfig config = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // The host callbacks: `length` bytes from the plug-in, or `length` bytes to it. 0 on
    // failure (an injected fault, or a read for bytes the device does not send).
    ssize_t write(const void* buffer, std::size_t length);
    ssize_t read(void* buffer, std::size_t length);

    // Virtual time. Every transfer also costs its bus time; a plug-in sleep should advance it.
    void advance_ms(std::uint32_t ms) { advance_us(static_cast<std::uint64_t>(ms) * 1000); }
    void advance_us(std::uint64_t us);
    std::uint64_t now_us() const { return now_us_; }

    // Documents: the original on the glass, and the feeder's stack (top page first).
    void place_document(std::shared_ptr<const Document> document) { flatbed_ = std::move(document); }
    const Document* document() const { return flatbed_.get(); }
    void load_feeder(std::vector<std::shared_ptr<const Document>> pages);
    std::size_t feeder_pages_left() const { return stack_.size() - next_page_; }
    std::size_t pages_ejected() const { return ejected_; }
    bool paper_jammed() const { return jammed_; }
    // The feeder's cover, as a user opens and closes it (status byte 1 bit 0x80 while open).
    // Closing it ends a jam: the user has taken the jammed sheet out.
    void set_cover_open(bool open);
    bool cover_open() const { return cover_open_; }
    // The user takes a jammed sheet out of the paper path; the device is ready again.
    void clear_jam();
    const Optics& optics() const { return *optics_; }
    // The ideal image of a scan of the glass (or, with `page`, of a feeder page); the
    // background defaults to the lid (the feeder backing for a page).
    Image ground_truth(TruthRequest request, const Document* page = nullptr) const;
    // The tone tables the device holds now (red, green, blue), for TruthRequest::tone.
    std::array<std::vector<std::uint16_t>, 3> tone_tables() const;

    Faults& faults() { return faults_; }
    const ExchangeLog& log() const { return log_; }
    ExchangeLog& log() { return log_; }
    const DeviceConfig& config() const { return config_; }

    // Lamp: make the lamp cold with this warm-up time (takes effect now if it is on).
    void set_lamp_warmup(std::uint32_t ms);
    // A push-button press: reported by the PB_STATUS_CMD after `polls_before` more polls
    // that report none (a user pressing while a button daemon watches), then 0 again.
    void press_button(std::uint8_t code, std::uint32_t polls_before = 0)
    {
        button_ = code;
        button_polls_before_ = polls_before;
    }

    // What the device holds.
    bool firmware_running() const { return firmware_running_; }
    std::array<std::uint8_t, 2> status_bytes() const;  // without consuming faults
    const Bytes& scan_parameters() const { return scan_parameters_; }
    const AfeRegisters& afe() const { return afe_; }
    const AfeRegisters& preview_afe() const { return preview_afe_; }
    const CcdTiming& ccd_timing() const { return timing_; }
    std::uint8_t ccd_drive() const { return ccd_drive_; }
    std::uint32_t shutter() const { return shutter_; }
    const GraphicBlock& graphic() const { return graphic_; }
    const ImageOffsets& image_offsets() const { return offsets_; }
    const LightCorrection& light_correction() const { return light_; }
    const MotorControl& motor_control() const { return motor_; }
    const LightRecord& light_record() const { return light_record_; }
    const DeviceMemory& memory() const { return memory_; }
    DeviceMemory& memory() { return memory_; }
    std::uint32_t step_counter() const { return step_counter_; }
    double carriage_position() const;  // steps from home, forward positive
    bool carriage_away() const;
    bool motor_busy() const { return now_us_ < busy_until_us_; }
    bool feeder_motor_selected() const { return feeder_motor_; }
    std::uint8_t lamp_selection() const { return lamp_; }
    bool lamp_warming() const;
    double lamp_brightness() const;  // relative output now, 1 = factory level
    const std::map<std::uint16_t, std::array<std::uint8_t, 4>>& eeprom() const { return eeprom_; }
    std::array<std::uint8_t, 4> customer_id() const { return customer_id_; }
    std::uint8_t fatal_led() const { return fatal_led_; }
    const std::array<std::uint32_t, 3>& magnification() const { return msa_; }
    bool scanning() const { return stream_ != nullptr; }
    const ScanStream* stream() const { return stream_.get(); }
    std::uint32_t captures() const { return captures_; }
    std::size_t pending_reply_bytes() const { return replies_.size() - reply_at_; }
    // The 256-entry reading of the 4096-entry tone table of a colour (GAMMA_256_READ_CMD).
    std::array<std::uint8_t, 256> gamma_256(std::uint8_t colour) const;

private:
    struct Expect {
        std::size_t need;
        void (Emulator::*then)(ByteView);
    };

    void feed(const std::uint8_t* data, std::size_t length);
    // After a failed transfer, as when the host clears the failed pipe: the command being
    // parsed and its queued reply are gone; a capture goes on streaming.
    void drop_command();
    void start_command(std::uint8_t prefix, std::uint8_t code);
    void expect(std::size_t need, void (Emulator::*then)(ByteView));
    void reply(ByteView bytes);
    void reply(std::initializer_list<std::uint8_t> bytes) { reply(ByteView(bytes.begin(), bytes.size())); }
    void run_fixed(ByteView payload);
    Bytes answer(const CommandFraming& framing, ByteView payload);

    void firmware_length(ByteView payload);
    void firmware_image(ByteView payload);
    void table_download_header(ByteView payload);
    void table_download_data(ByteView payload);
    void table_upload_header(ByteView payload);
    void init_preview_answer(ByteView payload);
    void get_origin_option(ByteView payload);

    std::uint8_t status0();
    std::uint8_t status1() const;
    void sync_registers();
    void set_lamp(std::uint8_t selection);
    void update_lamp(std::uint64_t from_us, std::uint64_t to_us);
    void start_scan(bool preview);
    void end_scan(const char* why);
    void finish_stream();
    // When the motor can take a new move: now, or when the move it runs ends.
    std::uint64_t motor_free_us() const;
    // The carriage runs `profile` from device time `start_us`: position, step counter, busy.
    void move_carriage(const MotorProfile& profile, bool backward, std::uint64_t start_us);
    void return_home();
    void reset_device();
    ScanStream::Trailer trailer(std::uint32_t block, double travelled);
    void eject_page();

    DeviceConfig config_;
    ExchangeLog log_;
    Faults faults_;
    std::uint64_t now_us_ = 0;

    // Parser.
    std::uint8_t header_prefix_ = 0;
    bool have_prefix_ = false;
    std::optional<Expect> expect_;
    Bytes gathered_;
    const CommandFraming* framing_ = nullptr;
    Bytes replies_;
    std::size_t reply_at_ = 0;
    Bytes table_header_;
    std::uint32_t firmware_length_ = 0;

    // State.
    bool firmware_running_ = false;
    bool firmware_valid_ = false;
    Bytes scan_parameters_;
    AfeRegisters afe_;
    AfeRegisters preview_afe_;
    CcdTiming timing_;
    std::uint8_t ccd_drive_ = 1;
    std::uint32_t shutter_ = 0;
    GraphicBlock graphic_;
    ImageOffsets offsets_;
    LightCorrection light_;
    MotorControl motor_;
    LightRecord light_record_;
    DeviceMemory memory_;
    std::array<std::uint32_t, 3> msa_{};
    std::map<std::uint16_t, std::array<std::uint8_t, 4>> eeprom_;
    std::array<std::uint8_t, 4> customer_id_{};
    std::uint8_t fatal_led_ = 0;
    std::uint8_t button_ = 0;
    std::uint32_t button_polls_before_ = 0;
    bool preview_ready_ = false;

    // Lamp: selection byte and a thermal state 0 (cold) .. 1 (warm).
    std::uint8_t lamp_ = 0;
    double warmth_ = 0;
    bool warmup_cancelled_ = false;
    bool lamp_ready_ = false;  // reached the ready level since it was last switched on cold

    // Motion.
    // Carriage position from home in full motor steps (800 an inch), whatever micro-stepping
    // or line ratio the move that brought it there used.
    double position_ = 0;
    std::uint64_t busy_until_us_ = 0;
    std::uint32_t step_counter_ = 0;
    bool feeder_motor_ = false;

    // Scanning.
    std::unique_ptr<ScanStream> stream_;
    std::unique_ptr<Optics> optics_;
    std::shared_ptr<const Document> flatbed_;

    // Feeder: the stack, the page in the paper path and where its trailing edge passes the
    // last colour row (paper steps from the start of the move).
    std::vector<std::shared_ptr<const Document>> stack_;
    std::size_t next_page_ = 0;
    std::size_t ejected_ = 0;
    std::shared_ptr<const Document> page_;
    double page_end_steps_ = 0;
    double jam_steps_ = -1;
    bool jammed_ = false;
    bool cover_open_ = false;
    std::uint32_t captures_ = 0;
};

}  // namespace quorvel::emu
