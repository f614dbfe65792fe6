// Firmware upload and the state the device keeps between commands.
#include <gtest/gtest.h>

#include "emulator/emulator.h"
#include "emulator/firmware.h"
#include "host.h"

namespace quorvel::emu::test {
namespace {

// Puts the four-byte length in front of the image, which is the form the upload command takes.
Bytes upload_body(const Bytes& image)
{
    Bytes b;
    append32(b, static_cast<std::uint32_t>(image.size()));
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

Bytes image_with_checksum(std::size_t n) { return with_checksum(stand_in_firmware(n)); }

struct UploadCase {
    const char* name;
    Bytes image;
    Bytes expected;  // what the device accepts (empty: any)
    bool accepted;
};

// Each case takes a fresh device through the whole upload, then checks the verdict in four ways:
// the reply to the last byte, the reply to 0x80, the emulator's own state and the status bit.
TEST(EmulatorFirmware, UploadAcceptanceAndRefusal)
{
    Bytes good = image_with_checksum(1000);
    Bytes bad_sum = good;
    // Damages the checksum byte alone; the data before it stays as it was.
    bad_sum.back() ^= 1;
    Bytes other = image_with_checksum(1000);
    other[5] ^= 0x40;
    // Has to come after the change to the data. With a valid checksum the image can be refused
    // only because it differs from the expected one.
    other = with_checksum(other);
    const UploadCase cases[] = {
        {"any image with its checksum", good, {}, true},
        {"one-byte image, checksum 0", Bytes{0}, {}, true},
        {"wrong checksum", bad_sum, {}, false},
        {"the expected image", good, good, true},
        {"a different image", other, good, false},
        {"a shorter image", image_with_checksum(999), good, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceConfig config;
        config.firmware_running = false;
        config.expected_firmware = c.expected;
        Emulator device(config);
        Host host(device);
        // Bit 0x10 of the first status byte tells that firmware runs; it must be clear before the
        // upload and follow the verdict after it.
        EXPECT_EQ(host.status()[0] & 0x10, 0);
        // Without firmware only the boot commands answer.
        ASSERT_TRUE(host.w({0x1E, 0x53}));
        EXPECT_TRUE(host.r(1).empty());
        // The plug-in's split: length, body without the last byte, the checksum byte.
        Bytes body = upload_body(c.image);
        ASSERT_TRUE(host.w({0x1B, 0x06}));
        EXPECT_EQ(host.r(1), Bytes{kAck});
        ASSERT_TRUE(host.w(Bytes(body.begin(), body.begin() + 4)));
        // A one-byte image is nothing but its checksum: the body is four length bytes and that
        // byte, so there is no middle part to send.
        if (c.image.size() > 1) {
            ASSERT_TRUE(host.w(Bytes(body.begin() + 4, body.end() - 1)));
        }
        ASSERT_TRUE(host.w(Bytes(body.end() - 1, body.end())));
        EXPECT_EQ(host.r(1), Bytes{c.accepted ? kAck : kNak});
        EXPECT_EQ(host.acked(0x16, {}, 0, kEsc), Bytes{});
        // Asks for the verdict again, which must be the same as the one the upload ended with.
        ASSERT_TRUE(host.w({0x80}));
        EXPECT_EQ(host.r(1), Bytes{c.accepted ? kAck : kNak});
        EXPECT_EQ(device.firmware_running(), c.accepted);
        EXPECT_EQ((host.status()[0] & 0x10) != 0, c.accepted);
    }
}

TEST(EmulatorFirmware, ZeroLengthImageIsRefusedAtOnce)
{
    DeviceConfig config;
    config.firmware_running = false;
    Emulator device(config);
    Host host(device);
    // The refusal has to come straight after the length, with no checksum byte sent.
    EXPECT_EQ(host.acked(0x06, {0, 0, 0, 0}, 1, kEsc), Bytes{kNak});
    EXPECT_FALSE(device.firmware_running());
}

TEST(EmulatorState, IdentityAndParameterBlock)
{
    DeviceConfig config;
    config.product_name = "QV-TEST1";
    config.firmware_version = "2.10";
    Emulator device(config);
    Host host(device);
    Bytes id = host.plain(0x13, 28, kEsc);
    ASSERT_EQ(id.size(), 28u);
    // The name fills bytes 8 to 15 and the version bytes 24 to 27. Both test strings have exactly
    // the width of their field, so no padding enters the comparison.
    EXPECT_EQ(std::string(id.begin() + 8, id.begin() + 16), "QV-TEST1");
    EXPECT_EQ(std::string(id.begin() + 24, id.end()), "2.10");
    Bytes block = host.plain(0x53, 42);
    EXPECT_EQ(block, default_scan_parameters());
    EXPECT_EQ(le32(&block[0]), 300u);
    // Changes the last of the 42 bytes, so a device that stored only the front of the block would
    // fail the comparison below.
    block[41] = 0x5A;
    EXPECT_EQ(host.acked(0x57, block, 1), Bytes{kAck});
    EXPECT_EQ(host.plain(0x53, 42), block);
}

TEST(EmulatorState, NonVolatileMemoryCustomerIdAndMagnification)
{
    DeviceConfig config;
    config.magnification = {10020, 10010, 9990};
    Emulator device(config);
    Host host(device);
    host.acked(0x8E, {0x0B, 0x00, 1, 2, 3, 4}, 1);
    // Neighbouring addresses show that each one names a cell of four bytes. If they counted bytes,
    // this write would turn the first value into 1, 9, 9, 9.
    host.acked(0x8E, {0x0C, 0x00, 9, 9, 9, 9}, 1);
    EXPECT_EQ(host.acked(0x8F, {0x0B, 0x00}, 4), (Bytes{1, 2, 3, 4}));
    // A cell that was not written reads as zeros.
    EXPECT_EQ(host.acked(0x8F, {0x22, 0x00}, 4), (Bytes{0, 0, 0, 0}));
    host.acked(0x80, {'A', 'B', 'C', 'D'}, 1);
    EXPECT_EQ(host.acked(0x81, {}, 4), (Bytes{'A', 'B', 'C', 'D'}));
    Bytes msa = host.plain(0x97, 12);
    // The block holds three 32-bit values in the order of the configuration; offset 4 is the
    // second.
    EXPECT_EQ(le32(&msa[4]), 10010u);
    Bytes next(12);
    put32(&next[0], 10000), put32(&next[4], 10100), put32(&next[8], 10000);
    host.acked(0x96, next, 1);
    EXPECT_EQ(host.plain(0x97, 12), next);
}

TEST(EmulatorState, FrontEndRegistersAndPreviewSet)
{
    Emulator device;
    Host host(device);
    Bytes regs{0x90, 0, 0x91, 0, 0x92, 0, 0x08, 0x00, 10, 11, 12, 0};
    host.acked(0x31, regs, 1);
    EXPECT_EQ(host.plain(0x92, 12), regs);
    Bytes preview = host.plain(0x93, 12);
    // Had the write through 0x31 reached both sets, the two reads would be equal.
    EXPECT_NE(preview, regs) << "the preview set is the device's own";
    EXPECT_EQ(preview[11], 0);
}

TEST(EmulatorState, ToneTablesReadBackAt256Entries)
{
    Emulator device;
    Host host(device);
    // Power-on identity table reads back as the identity.
    Bytes identity = host.acked(0xB2, {1}, 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(identity[i], i);
    // A downloaded table (entry x -> 4095 - x for blue) reads back inverted.
    Bytes payload{2, 0x00, 0x40, 0x38, 0x00, 0x00, 0x20, 0x00};
    // The header above announces 0x2000 = 8192 bytes, low byte first, which these 4096 two-byte
    // words must match exactly.
    for (std::uint32_t x = 0; x < 4096; ++x) append16(payload, 4095 - x);
    EXPECT_EQ(host.acked(0x84, payload, 1), Bytes{kAck});
    Bytes blue = host.acked(0xB2, {2}, 256);
    EXPECT_EQ(blue[0], 255);
    EXPECT_EQ(blue[255], 0);
    // Entry i of the short table is taken from the middle of its sixteen, 16 * i + 8, and cut to 8
    // bits. For 128 that is word 2056, holding 4095 - 2056 = 2039, and 2039 >> 4 = 127.
    EXPECT_EQ(blue[128], (4095 - (16 * 128 + 8)) >> 4);
    EXPECT_EQ(host.acked(0xB2, {0}, 256), identity) << "red untouched";
}

TEST(EmulatorState, LampWarmUpInVirtualTime)
{
    DeviceConfig config;
    config.lamp_warmup_ms = 20000;
    Emulator device(config);
    Host host(device);
    EXPECT_EQ(host.status()[0] & 0x01, 0) << "a lamp that is off does not warm up";
    host.acked(0xA2, {1}, 1);
    EXPECT_EQ(host.status()[0] & 0x01, 0x01);
    // Bit 0x10 of this reply is set during the warm-up and gone at 0x02 once the lamp is ready.
    EXPECT_EQ(host.plain(0xA1, 1), Bytes{0x12});
    device.advance_ms(19000);
    EXPECT_EQ(host.status()[0] & 0x01, 0x01);
    // Brings the total to 20100 ms, just past the configured 20000. The clock is the emulator's
    // own, so the test does not wait.
    device.advance_ms(1100);
    EXPECT_EQ(host.status()[0] & 0x01, 0);
    EXPECT_EQ(host.plain(0xA1, 1), Bytes{0x02});
    // Switched off briefly the lamp stays warm; a cancelled warm-up reports ready at once.
    host.acked(0xA2, {0}, 1);
    device.advance_ms(2000);
    host.acked(0xA2, {1}, 1);
    EXPECT_EQ(host.status()[0] & 0x01, 0);
    // Puts the lamp, warm until now, back into a warm-up, so that there is one to cancel.
    device.set_lamp_warmup(5000);
    EXPECT_EQ(host.status()[0] & 0x01, 0x01);
    host.acked(0x77, {}, 0);
    EXPECT_EQ(host.status()[0] & 0x01, 0);
    EXPECT_LT(device.lamp_brightness(), 0.6) << "cancelling the warm-up does not make the lamp bright";
}

TEST(EmulatorState, OptionUnitInStatus)
{
    const std::pair<OptionUnit, std::uint8_t> cases[] = {
        {OptionUnit::none, 0x00}, {OptionUnit::other, 0x01}, {OptionUnit::feeder, 0x02}};
    for (auto [unit, bits] : cases) {
        DeviceConfig config;
        config.option = unit;
        Emulator device(config);
        Host host(device);
        // The option unit is in the low three bits; the mask keeps other bits of the byte out of
        // the comparison.
        EXPECT_EQ(host.status()[1] & 0x07, bits);
    }
}

TEST(EmulatorMotion, MovesCountStepsAndKeepTheCarriageOutBit)
{
    Emulator device;
    Host host(device);
    auto counter = [&] { return le32(host.acked(0x25, {0x44, 0xF8, 0x37}, 4, kEsc).data()); };
    // Bit 0x08 of this reply is clear with the carriage at home and set once it has moved away.
    auto sensor = [&] { return host.acked(0x23, {0x22, 0xF8, 0x37}, 1, kEsc)[0]; };
    EXPECT_EQ(counter(), 0u);
    EXPECT_EQ(sensor() & 0x08, 0);
    // The short-skip table: one word of 104 us per sixteenth step.
    host.acked(0x84, {4, 0x00, 0x00, 0x01, 0x02, 2, 0, 0, 104, 0}, 1);
    Bytes control(12, 0);
    put32(&control[0], 300);
    // 0x18 runs forwards and 0x38 backwards: bit 0x20 is the direction.
    control[10] = 0x18;
    host.acked(0x01, control, 1);
    host.acked(0x05, {}, 0);
    EXPECT_EQ(host.status()[0] & 0x02, 0x02) << "busy while the carriage moves";
    // One step is sixteen entries of 104 us, or 1664 us, so 300 steps take 499.2 ms. The division
    // cuts that to 499, and the added 1 carries the clock past the end of the move.
    device.advance_ms(300 * 1664 / 1000 + 1);
    EXPECT_EQ(host.status()[0] & 0x02, 0);
    EXPECT_EQ(counter(), 300u);
    EXPECT_EQ(sensor() & 0x08, 0x08);
    EXPECT_DOUBLE_EQ(device.carriage_position(), 300);
    // Backwards past home, then home again.
    control[10] = 0x38;
    put32(&control[0], 500);
    host.acked(0x01, control, 1);
    host.acked(0x05, {}, 0);
    // The position is 300 - 500 = -200, already that of the finished move although the test has
    // not advanced the clock.
    EXPECT_DOUBLE_EQ(device.carriage_position(), -200);
    host.acked(0xFA, {}, 0);
    EXPECT_DOUBLE_EQ(device.carriage_position(), 0);
    device.advance_ms(2000);
    // The counter adds steps in both directions: 300 out, 500 back and 200 home.
    EXPECT_EQ(counter(), 1000u);
    EXPECT_EQ(sensor() & 0x08, 0);
}

TEST(EmulatorMotion, RampTimingMatchesTheFixedSkipFormula)
{
    // A 128-entry ramp summing to 67865 us ending at 292 us: a move of n >= 256 steps takes
    // 2 x 67865 + (n - 256) x 292 us.
    DeviceMemory memory;
    Bytes table;
    std::uint32_t sum = 0;
    for (int i = 0; i < 128; ++i) {
        // Falls evenly from 2500 to 292 in whole microseconds: entry 1 is 2500 - 17 = 2483.
        std::uint32_t v = i == 127 ? 292 : 2500 - (2500 - 292) * i / 127;
        sum += v;
        append16(table, v);
    }
    memory.write(kMotorTableAddress, table);
    // 127 is the index of the last ramp entry, so each ramp has 128 steps.
    MotorControl control{1000, 0, 127, 127, 0x10, 0};
    MotorProfile profile(control, memory, MotorProfile::Kind::move);
    EXPECT_EQ(profile.total_steps(), 1000u);
    EXPECT_DOUBLE_EQ(profile.lead_steps(), 0);
    // Uses the sum of the table built above, so the expected time follows its entries. Of the 1000
    // steps 128 go up, 744 cruise and 128 go down.
    EXPECT_DOUBLE_EQ(profile.duration_us(), 2.0 * sum + (1000 - 256) * 292.0);
    // Two points on the way up, one in the cruise and one after step 872, where the slowing
    // begins; on each, steps_at must undo time_at.
    for (double at : {0.5, 64.25, 500.25, 940.5})
        EXPECT_NEAR(profile.steps_at(profile.time_at(at)), at, 1e-9) << at;
    // Shorter than its two ramps: half the way up, the same entries back down.
    MotorProfile short_move({100, 0, 127, 127, 0x10, 0}, memory, MotorProfile::Kind::move);
    // With 50 steps up and 50 down the halves mirror each other. Step 80, checked next, lies on
    // the way down.
    EXPECT_DOUBLE_EQ(short_move.duration_us(), 2 * short_move.time_at(50));
    EXPECT_NEAR(short_move.steps_at(short_move.time_at(80)), 80, 1e-9);
}

TEST(EmulatorMotion, AReadingMoveCountsItsStepsAfterTheRamp)
{
    // The same ramp in a capture: 128 steps up, the 1000 counted steps at the cruise period
    // (the first 200 before the first line), 128 steps down.
    DeviceMemory memory;
    Bytes table;
    std::uint32_t sum = 0;
    for (int i = 0; i < 128; ++i) {
        std::uint32_t v = i == 127 ? 292 : 2500 - (2500 - 292) * i / 127;
        sum += v;
        append16(table, v);
    }
    memory.write(kMotorTableAddress, table);
    MotorProfile profile({1000, 200, 127, 127, 0, 0}, memory, MotorProfile::Kind::reading);
    EXPECT_DOUBLE_EQ(profile.lead_steps(), 128);
    EXPECT_EQ(profile.total_steps(), 1256u);
    // The 200 steps before the first line count from the end of the ramp, so that line starts at
    // step 328.
    EXPECT_DOUBLE_EQ(profile.time_at(128 + 200), sum + 200 * 292.0);
    EXPECT_DOUBLE_EQ(profile.time_at(128 + 1000), sum + 1000 * 292.0);
    EXPECT_DOUBLE_EQ(profile.duration_us(), 2.0 * sum + 1000 * 292.0);
    for (double at : {30.5, 700.0, 1200.75})
        EXPECT_NEAR(profile.steps_at(profile.time_at(at)), at, 1e-9) << at;
    // The feeder's 48-step ramp in half steps ends without a deceleration.
    MotorProfile feeder({100, 4, 47, 0, 0x02, 0}, memory, MotorProfile::Kind::reading);
    // An acceleration index of 47 gives 48 steps and a deceleration of 0 gives none, so the total
    // is 48 + 100.
    EXPECT_DOUBLE_EQ(feeder.lead_steps(), 48);
    EXPECT_EQ(feeder.total_steps(), 148u);
    // At constant speed nothing runs before the counted steps.
    MotorProfile constant({100, 4, 0, 0, 0x08, 0}, memory, MotorProfile::Kind::reading);
    EXPECT_DOUBLE_EQ(constant.lead_steps(), 0);
    // Each step is sixteen periods of 2500 us, the first entry of the table: 100 steps take 4
    // seconds.
    EXPECT_DOUBLE_EQ(constant.duration_us(), 100 * 16 * 2500.0);
}

}  // namespace
}  // namespace quorvel::emu::test
