// Every fault a test can order, and the log that explains a failure.
#include <gtest/gtest.h>

#include "capture.h"
#include "emulator/c_adapter.h"
#include "emulator/emulator.h"

namespace quorvel::emu::test {
namespace {

TEST(EmulatorFaults, NakForACommand)
{
    Emulator device;
    Host host(device);
    // Without a count the fault serves one command; line by line below, the same command is then
    // accepted with its payload.
    device.faults().nak(0x1E, 0x57);
    ASSERT_TRUE(host.w({0x1E, 0x57}));
    EXPECT_EQ(host.r(1), Bytes{kNak});
    EXPECT_EQ(host.status().size(), 2u) << "after a NAK the device expects a new command";
    EXPECT_EQ(host.acked(0x57, default_scan_parameters(), 1), Bytes{kAck}) << "only once";
    device.faults().nak(0x1B, 0x25, -1);
    // plain() is used because acked() itself expects an ACK; here the single byte read is the NAK.
    // The count of -1 outlasts all three tries.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.plain(0x25, 1, kEsc), Bytes{kNak});
    EXPECT_TRUE(device.log().errors().empty()) << device.log().print();
}

TEST(EmulatorFaults, NakForTheKthAcknowledgedCommand)
{
    Emulator device;
    Host host(device);
    device.faults().nak_acknowledged(2);
    EXPECT_EQ(host.status().size(), 2u) << "status is not acknowledged and does not count";
    EXPECT_EQ(host.acked(0x57, default_scan_parameters(), 1), Bytes{kAck});
    // Sent by hand, since acked() would fail on the NAK and still write the payload. The first
    // acknowledged command was the 0x57 above.
    ASSERT_TRUE(host.w({0x1E, 0x57}));
    EXPECT_EQ(host.r(1), Bytes{kNak}) << "the second acknowledged command";
    EXPECT_EQ(host.acked(0x57, default_scan_parameters(), 1), Bytes{kAck}) << "only once";
    EXPECT_TRUE(device.log().errors().empty()) << device.log().print();
}

TEST(EmulatorFaults, TheKthTransferFails)
{
    Emulator device;
    Host host(device);
    // Writes and reads share one count: the header write is transfer 1, the status read transfer
    // 2.
    device.faults().fail_transfer(2);
    ASSERT_TRUE(host.w({0x1B, 0x03}));
    Bytes buffer(2);
    // Read from the device directly, because r() turns any short read into an empty result and
    // would hide the return value 0.
    EXPECT_EQ(device.read(buffer.data(), 2), 0) << "the second transfer";
    EXPECT_TRUE(host.r(2).empty()) << "the reply went with the failed transfer";
    EXPECT_EQ(host.status().size(), 2u) << "the next command is answered";
    ASSERT_GE(device.log().transfers().size(), 3u);
    EXPECT_FALSE(device.log().transfers()[1].ok);

    // A failed payload write: the device does not take the next command for its payload.
    device.faults().fail_transfer(3);
    // The count starts afresh when the fault is ordered: this write is 1, the ACK read 2, the
    // payload write 3.
    ASSERT_TRUE(host.w({0x1E, 0x57}));
    EXPECT_EQ(host.r(1), Bytes{kAck});
    EXPECT_FALSE(host.w(default_scan_parameters()));
    // If the device still waited for its 42 payload bytes, it would swallow this status command
    // and give no reply.
    EXPECT_EQ(host.status().size(), 2u);
}

TEST(EmulatorFaults, BusyForPollsAndFatalError)
{
    Emulator device;
    Host host(device);
    // The bits are ORed into the idle status 0x10, so two polls give 0x10 | 0x40 = 0x50 and the
    // third is plain again.
    device.faults().busy(0x40, 2);
    EXPECT_EQ(host.status()[0], 0x50);
    EXPECT_EQ(host.status()[0], 0x50);
    EXPECT_EQ(host.status()[0], 0x10);
    device.faults().busy(0x02, 1);
    EXPECT_EQ(host.status()[0], 0x12);
    EXPECT_EQ(host.status()[0], 0x10);
    device.faults().fatal_error();
    EXPECT_EQ(host.status()[0], 0x90);
    EXPECT_EQ(host.status()[0], 0x90) << "standing until the device is reset";
    host.acked(0x40, {}, 0, kEsc);
    EXPECT_EQ(host.status()[0], 0x10);
}

TEST(EmulatorFaults, CancelAndErrorBitsInTrailers)
{
    Emulator device;
    Host host(device);
    device.faults().trailer_bits(0, 0x20);
    device.faults().trailer_bits(1, 0x80);
    program(host, Capture{});
    ASSERT_TRUE(host.w({0x1E, 0x47}));
    // The 10 lines arrive as blocks of 4, 4 and 2. A line is 64 pixels x 3 colours x 2 bytes = 384
    // bytes, and each block ends in an 8-byte trailer.
    Bytes b0 = host.r(4 * 384 + 8), b1 = host.r(4 * 384 + 8), b2 = host.r(2 * 384 + 8);
    ASSERT_FALSE(b2.empty());
    // Third byte from the end is trailer byte 5, the one that also carries the feeder's page-end
    // bit 0x40.
    EXPECT_EQ(b0[b0.size() - 3], 0x20);
    EXPECT_EQ(b1[b1.size() - 3], 0x80);
    EXPECT_EQ(b2[b2.size() - 3], 0x00);
}

TEST(EmulatorFaults, CAdapterReachesTheCurrentDevice)
{
    std::uint8_t buffer[2] = {0x1B, 0x03};
    set_current(nullptr);
    EXPECT_EQ(quorvel_emulator_write(buffer, 2), 0);
    Emulator device;
    set_current(&device);
    EXPECT_EQ(quorvel_emulator_write(buffer, 2), 2);
    EXPECT_EQ(quorvel_emulator_read(buffer, 2), 2);
    EXPECT_EQ(buffer[0], 0x10);
    // The current device outlives this test, so it must be cleared before the local Emulator is
    // destroyed.
    set_current(nullptr);
}

TEST(EmulatorLog, PrintsCommandNamesAndFields)
{
    Emulator device;
    Host host(device);
    host.acked(0x57, default_scan_parameters(), 1);
    program(host, Capture{});
    // 0x9D is 157, the shutter value looked for in the printed log.
    host.acked(0x22, {0x9D, 0, 0}, 1);
    std::string text = device.log().print();
    EXPECT_NE(text.find("SET_SCAN_PARAM_CMD     ACK  R 300x300 S 0,0 A 2550x3510 C 0x13 D 8"), std::string::npos) << text;
    EXPECT_NE(text.find("CCD_DRIVE_CMD          ACK  clock mode 2"), std::string::npos) << text;
    EXPECT_NE(text.find("pixels 100..164 lines 10 format 0x00 ratio 3:8"), std::string::npos) << text;
    EXPECT_NE(text.find("CCD_CMD_2              ACK  shutter 157"), std::string::npos) << text;
    EXPECT_EQ(device.log().names(), "1E 57 SET_SCAN_PARAM_CMD\n1E 11 CCD_DRIVE_CMD\n1E 21 CCD_CMD\n"
                                    "1E 41 GRAPHIC_PROCESS_CMD\n1E 22 CCD_CMD_2\n");
}

}  // namespace
}  // namespace quorvel::emu::test
