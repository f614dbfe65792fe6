// The device's framing: every command of the device command set answers with exactly the
// acknowledgement and reply lengths the command set defines, however the writes are cut.
#include <gtest/gtest.h>

#include "emulator/emulator.h"
#include "host.h"

namespace quorvel::emu::test {
namespace {

struct Framing {
    std::uint8_t prefix, code;
    bool ack;
    std::size_t out, in;
};

// Written from the command set's tables, not from the emulator's own table.
const Framing kFraming[] = {
    {0x1B, 0x03, false, 0, 2},  {0x1B, 0x13, false, 0, 28}, {0x1B, 0x20, true, 4, 1},
    {0x1B, 0x21, true, 5, 1},   {0x1B, 0x22, true, 7, 1},   {0x1B, 0x23, true, 3, 1},
    {0x1B, 0x24, true, 3, 2},   {0x1B, 0x25, true, 3, 4},   {0x1B, 0x40, true, 0, 0},
    {0x1E, 0x18, false, 0, 1},  {0x1E, 0x28, false, 0, 1},  {0x1E, 0x45, true, 0, 0},
    {0x1E, 0x53, false, 0, 42}, {0x1E, 0x55, true, 0, 0},   {0x1E, 0x57, true, 42, 1},
    {0x1E, 0x77, true, 0, 0},   {0x1E, 0x85, false, 0, 1},  {0x1E, 0x8D, true, 0, 0},
    {0x1E, 0xA8, false, 0, 10}, {0x1E, 0xDE, true, 1, 1},   {0x1E, 0x01, true, 12, 1},
    {0x1E, 0x05, true, 0, 0},   {0x1E, 0x25, true, 1, 1},   {0x1E, 0xF4, true, 2, 1},
    {0x1E, 0x11, true, 1, 1},   {0x1E, 0x21, true, 26, 1},  {0x1E, 0x22, true, 3, 1},
    {0x1E, 0x31, true, 12, 1},  {0x1E, 0x41, true, 22, 1},  {0x1E, 0x42, true, 18, 1},
    {0x1E, 0x43, true, 12, 1},  {0x1E, 0x92, false, 0, 12}, {0x1E, 0x93, false, 0, 12},
    {0x1E, 0xB0, false, 0, 28}, {0x1E, 0x80, true, 4, 1},   {0x1E, 0x81, true, 0, 4},
    {0x1E, 0x8E, true, 6, 1},   {0x1E, 0x8F, true, 2, 4},   {0x1E, 0x96, true, 12, 1},
    {0x1E, 0x97, false, 0, 12}, {0x1E, 0x99, false, 0, 6},  {0x1E, 0xB2, true, 1, 256},
    {0x1E, 0xA1, false, 0, 1},  {0x1E, 0xA2, true, 1, 1},   {0x1E, 0xF3, false, 0, 2},
    {0x1E, 0xFA, true, 0, 0},   {0x1E, 0x87, true, 1, 10},
};

TEST(EmulatorFraming, EveryCommandAnswersWithItsLengths)
{
    for (const auto& f : kFraming) {
        SCOPED_TRACE(hex(Bytes{f.prefix, f.code}));
        Emulator device;
        Host host(device);
        ASSERT_TRUE(host.w({f.prefix, f.code}));
        if (f.ack) {
            EXPECT_EQ(host.r(1), Bytes{kAck});
        }
        if (f.out) {
            ASSERT_TRUE(host.w(Bytes(f.out, 0)));
        }
        if (f.in) {
            EXPECT_EQ(host.r(f.in).size(), f.in);
        }
        EXPECT_TRUE(host.r(1).empty()) << "the device sends more than the command defines";
        EXPECT_EQ(device.log().errors().size(), 1u) << device.log().print();  // only the last read
    }
}

TEST(EmulatorFraming, VariableLengthCommands)
{
    Emulator device;
    Host host(device);
    // Table download: header, the bytes it announces, one reply byte; the upload gives them back.
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    Bytes header{6, 0x00, 0x10, 0x30, 0x00, 0x2C, 0x01, 0x00};  // type 6, 0x301000, 300 bytes
    Bytes payload = header;
    payload.insert(payload.end(), data.begin(), data.end());
    EXPECT_EQ(host.acked(0x84, payload, 1), Bytes{kAck});
    EXPECT_EQ(host.acked(0x83, header, 300), data);
    EXPECT_TRUE(host.r(1).empty());
    // Get origin with option 1 answers nothing; with 0 ten bytes.
    EXPECT_TRUE(host.acked(0x87, {1}, 0).empty());
    EXPECT_TRUE(host.r(1).empty());
    EXPECT_EQ(host.acked(0x87, {0}, 10).size(), 10u);
    // Preview initialisation: read 1, write 1, read 1.
    ASSERT_TRUE(host.w({0x1E, 0x68}));
    EXPECT_EQ(host.r(1), Bytes{0});
    ASSERT_TRUE(host.w({1}));
    EXPECT_EQ(host.r(1).size(), 1u);
    ASSERT_TRUE(host.w({0x1E, 0x68}));
    EXPECT_EQ(host.r(1), Bytes{1}) << "preview stays initialised";
}

TEST(EmulatorFraming, WriteBoundariesDoNotMatter)
{
    // Each command's bytes in one write, or one byte per write: the same replies.
    Bytes block = default_scan_parameters();
    block[0] = 0x58;
    Bytes set_block{0x1E, 0x57};
    set_block.insert(set_block.end(), block.begin(), block.end());
    const std::pair<Bytes, std::size_t> commands[] = {
        {set_block, 2}, {{0x1E, 0x53}, 42}, {{0x1B, 0x03}, 2}, {{0x1E, 0x8F, 0x0B, 0x00}, 5},
        {{0x1E, 0x84, 6, 0, 0, 0x30, 0, 3, 0, 0, 1, 2, 3}, 2}, {{0x1E, 0x83, 6, 0, 0, 0x30, 0, 3, 0, 0}, 4},
    };
    auto run = [&](bool bytewise) {
        Emulator device;
        Host host(device);
        Bytes replies;
        for (const auto& [bytes, in] : commands) {
            if (bytewise)
                for (std::uint8_t byte : bytes) EXPECT_TRUE(host.w({byte}));
            else
                EXPECT_TRUE(host.w(bytes));
            Bytes r = host.r(in);
            EXPECT_EQ(r.size(), in) << device.log().print();
            replies.insert(replies.end(), r.begin(), r.end());
        }
        EXPECT_TRUE(device.log().errors().empty()) << device.log().print();
        return replies;
    };
    Bytes together = run(false);
    EXPECT_EQ(together, run(true));
    ASSERT_GT(together.size(), 4u);
    EXPECT_EQ(together[2], 0x58) << "the parameter block was stored";
    EXPECT_EQ(Bytes(together.end() - 3, together.end()), (Bytes{1, 2, 3}));
}

TEST(EmulatorFraming, UnknownCommandsAndStrayReads)
{
    Emulator device;
    Host host(device);
    ASSERT_TRUE(host.w({0x1E, 0x46}));  // named for the device but not implemented
    EXPECT_TRUE(host.r(1).empty()) << "no acknowledgement for an unknown command";
    ASSERT_TRUE(host.w({0x1E, 0xC3}));
    EXPECT_TRUE(host.r(1).empty());
    EXPECT_EQ(device.log().errors().size(), 2u);
    EXPECT_NE(device.log().print().find("FB_CALI_CMD"), std::string::npos);
    // The device keeps working afterwards.
    EXPECT_EQ(host.status().size(), 2u);
}

TEST(EmulatorFraming, UnreadReplyBeforeTheNextCommandIsAnError)
{
    Emulator device;
    Host host(device);
    ASSERT_TRUE(host.w({0x1E, 0x53}));
    EXPECT_EQ(host.r(10).size(), 10u);
    EXPECT_EQ(host.status().size(), 2u);  // 32 bytes of the block were never read
    ASSERT_EQ(device.log().errors().size(), 1u);
    EXPECT_NE(device.log().errors()[0].find("32 reply bytes never read"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::emu::test
