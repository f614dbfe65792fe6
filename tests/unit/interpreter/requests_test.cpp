/*
 * Checks the commands that return data to the host, from fixed identity strings to status and scan
 * parameter blocks. A test scripts the device exchanges in the order they must happen, sends the
 * command and compares the bytes that come back. Replies in two steps are read as a 4-byte header
 * (0x02, a status byte, a little-endian length) and then as data; the FS requests are read
 * directly after the write. The header takes a device status read of its own, which is scripted
 * ahead of the exchanges for the data.
 */
#include <functional>

#include "host_fixture.h"

namespace {

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// A 28-byte identity block: product name at 8, version at 24.
Bytes identity_block()
{
    // The bytes run upwards from 0xC0, so the first eight, 0xC0 to 0xC7, are recognisable when a
    // reply passes the block on unchanged.
    Bytes b = counting(28, 0xC0);
    const Bytes name = text("QV-F4500");
    std::copy(name.begin(), name.end(), b.begin() + 8);
    b[24] = '1';
    b[25] = '.';
    b[26] = '0';
    b[27] = '7';
    return b;
}

class Requests : public HostTest {};

TEST_F(Requests, IdentityConstants)
{
    expect_status();
    Request r = request({0x1B, 'I'}, 10);
    EXPECT_EQ(r.header.result, 1);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 0x0A, 0x00}));
    EXPECT_EQ(r.data.result, 1);
    // Three letters, a 16-bit 600, another letter and two more 16-bit numbers make 3 + 2 + 1 + 2 +
    // 2 = 10 bytes, the length announced in the header.
    EXPECT_EQ(r.data.bytes,
              (Bytes{'D', '2', 'R'} + le16(600) + Bytes{'A'} + le16(5100) + le16(7020)));
    EXPECT_TRUE(idle());

    expect_status();
    r = request({0x1B, 0xDD}, 20);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 20, 0}));
    EXPECT_EQ(r.data.bytes, text("World Wide          "));
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Requests, ResolutionListsBySource)
{
    // A 16-bit 1200, the byte 0xAA and eleven zeros take 14 bytes. Two lists follow, each closed
    // by a 16-bit zero: 6 and 8 resolutions for the flatbed, so 14 + 14 + 18 = 46 bytes, and 4 and
    // 4 for the feeder, so 14 + 10 + 10 = 34.
    const Bytes flatbed = le16(1200) + Bytes{0xAA} + Bytes(11, 0) + le16(150) + le16(225) +
                          le16(300) + le16(600) + le16(900) + le16(1200) + le16(0) + le16(150) +
                          le16(225) + le16(300) + le16(600) + le16(900) + le16(1200) + le16(1800) +
                          le16(2400) + le16(0);
    const Bytes feeder = le16(1200) + Bytes{0xAA} + Bytes(11, 0) + le16(150) + le16(225) +
                         le16(300) + le16(600) + le16(0) + le16(150) + le16(225) + le16(300) +
                         le16(600) + le16(0);
    ASSERT_EQ(flatbed.size(), 46u);
    ASSERT_EQ(feeder.size(), 34u);

    expect_status();
    Request r = request({0x1B, 'i'}, 46);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 46, 0}));
    EXPECT_EQ(r.data.bytes, flatbed);

    set_source(1);
    expect_status();
    r = request({0x1B, 'i'}, 34);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 34, 0}));
    EXPECT_EQ(r.data.bytes, feeder);

    // A host that reads more than announced gets zeros, as far as its Count goes.
    expect_status();
    r = request({0x1B, 'i'}, 46);
    EXPECT_EQ(r.data.bytes, feeder + Bytes(12, 0));
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Requests, PushButton)
{
    // button is the raw byte from the device, the other two are what codes 0x21 and 0x22 must make
    // of it. The commands differ for 5 alone, and both turn 6 and 0xFF into 0.
    struct Case {
        BYTE button, esc_bang, esc_quote;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {4, 4, 4}, {5, 0, 5}, {6, 0, 0}, {0xFF, 0, 0}};
    for (const Case& c : cases) {
        for (BYTE code : {BYTE{0x21}, BYTE{0x22}}) {
            expect_status();
            device.expect({0x1E, 0x85}, "push button").answer({c.button});
            const Request r = request({0x1B, code}, 1);
            EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 1, 0}));
            EXPECT_EQ(r.data.result, 1);
            EXPECT_EQ(r.data.bytes[0], code == 0x21 ? c.esc_bang : c.esc_quote)
                << "button " << int(c.button) << " code " << int(code);
        }
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Requests, DeviceIdentityPassesThrough)
{
    expect_status();
    expect_identity(identity_block());
    const Request r = request({0x1B, '?'}, 28);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 28, 0}));
    EXPECT_EQ(r.data.result, 1);
    EXPECT_EQ(r.data.bytes, identity_block());
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Requests, ScanParametersAsTheDeviceHoldsThem)
{
    // Byte i holds 0x40 + i, so no two bytes are equal and a value taken from the wrong offset
    // cannot match: d[24] is 0x58, d[25] is 0x59.
    const Bytes d = counting(42, 0x40);
    // These settings differ from the device block on purpose: the reply has to come from the
    // device, not from what the host side holds.
    set_host_settings(host_settings({.colour = 0, .depth = 0, .main_dpi = 1200}));
    expect_status();
    expect_scan_params(d);
    Request r = request({0x1B, 'S'}, 45);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 45, 0}));
    EXPECT_EQ(r.data.result, 1);
    // The block keeps resolution and area as 32-bit numbers in steps of 4, and the reply takes the
    // low two bytes of each, hence d[0], d[1] and then d[4], d[5]. With the letters, the groups
    // add up to 5 + 9 + 3 + 14 x 2 = 45 bytes.
    const Bytes expected = {'C', d[24], 'R', d[0], d[1], d[4], d[5], 'A', d[8], d[9], d[12],
                            d[13], d[16], d[17], d[20], d[21], 'D', d[25], 'B', d[32], 'L', d[30],
                            'Z', d[29], 'H', d[39], d[40], 'M', d[31], 'Q', d[35], 'g', d[27],
                            'K', d[36], 's', d[34], 't', d[33], 'd', d[28], 'e', d[26], 'N', d[37]};
    EXPECT_EQ(r.data.bytes, expected);
    EXPECT_EQ(ESC_CMD.dwR_Main, 1200u);  // the settings are not reloaded

    // FS S: the first 38 bytes of the block after a wait for ready.
    expect_status(0x50);
    expect_status();
    expect_scan_params(d);
    ASSERT_EQ(write({0x1C, 'S'}), 1);
    const Reply fs = read(38);
    EXPECT_EQ(fs.result, 1);
    EXPECT_EQ(fs.bytes, Bytes(d.begin(), d.begin() + 38));
    // The first status, 0x50, has bit 0x40 set and costs one sleep of 500; the second ends the
    // wait. The ESC S request before it did not sleep.
    EXPECT_EQ(clock.sleeps(), std::vector<std::uint32_t>{500});
    EXPECT_TRUE(idle());
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Requests, ExtendedStatus)
{
    // s0 and s1 are the two bytes of the status answer. main starts from 0x01 and gains 0x02 for
    // bit 0x01 of s0 and 0x80 for bit 0x80, so 0x11 gives 0x03 and 0x90 gives 0x81. feeder gains
    // 0x80 when one is attached and 0x40 when it is the selected source. A fatal status leaves
    // Need_Warmup as it was; a plain ready status clears it.
    struct Case {
        const char* name;
        BYTE model, option, s0, s1;
        BOOL warmup_before;
        BYTE main, feeder;
        BOOL warmup, fatal;
    } cases[] = {
        {"flatbed warming up", 0, 0, 0x11, 0x00, 0, 0x03, 0x00, 1, 0},
        {"flatbed ready", 0, 0, 0x10, 0x00, 1, 0x01, 0x00, 0, 0},
        {"fatal keeps warm-up", 0, 0, 0x90, 0x00, 1, 0x81, 0x00, 1, 1},
        {"feeder attached, flatbed", 1, 0, 0x10, 0x02, 0, 0x01, 0x80, 0, 0},
        {"feeder no paper", 1, 1, 0x10, 0x00, 0, 0x01, 0xE2, 0, 0},
        {"feeder paper", 1, 1, 0x10, 0x80, 0, 0x01, 0xC0, 0, 0},
        {"feeder error", 1, 1, 0x10, 0x90, 0, 0x01, 0xE8, 0, 0},
        {"feeder fatal", 1, 1, 0x90, 0x90, 0, 0x81, 0xEC, 0, 1},
        {"feeder fatal cover", 1, 1, 0x90, 0xA0, 0, 0x81, 0xC0, 0, 1},
    };
    for (const Case& c : cases) {
        ScriptedDevice local;
        local.connect();
        scanner().Scanner_Model = c.model;
        set_source(c.option);
        scanner().Need_Warmup = c.warmup_before;
        // The flag starts at the opposite of the expected value, so the check fails if the request
        // does not write it.
        scanner().Fatal_Error = !c.fatal;
        // Three status reads take place: the wait, the header and the data. Only the last gets
        // c.s0, so the wait ends at once in the fatal rows too. The low two bits of c.s1 already
        // matter in the header, where they turn 0x02 into 0x12.
        local.expect({0x1B, 0x03}).answer({0x10, c.s1}, "wait ready");
        local.expect({0x1B, 0x03}).answer({0x10, c.s1}, "header status");
        local.expect({0x1B, 0x03}).answer({c.s0, c.s1}, "status");
        local.expect({0x1B, 0x13}).answer(identity_block());
        const Request r = request({0x1B, 'f'}, 42);
        EXPECT_EQ(r.header.bytes, (Bytes{0x02, BYTE((c.s1 & 3) ? 0x12 : 0x02), 42, 0})) << c.name;
        EXPECT_EQ(r.data.result, 1) << c.name;
        const bool feeder = c.model == 1;
        // Two status bytes, two 16-bit page sizes, 20 zeros and the name padded to 16 with spaces
        // give 2 + 4 + 20 + 16 = 42 bytes.
        const Bytes expected = Bytes{c.main, c.feeder} + le16(feeder ? 5100 : 0) +
                               le16(feeder ? 8400 : 0) + Bytes(20, 0) + text("QV-F4500") +
                               Bytes(8, ' ');
        EXPECT_EQ(r.data.bytes, expected) << c.name;
        EXPECT_EQ(scanner().Need_Warmup, c.warmup) << c.name;
        EXPECT_EQ(scanner().Fatal_Error, c.fatal) << c.name;
        EXPECT_DEVICE_DONE(local);
    }
}

TEST_F(Requests, ScannerInformation)
{
    for (BYTE model : {BYTE{0}, BYTE{1}}) {
        ScriptedDevice local;
        local.connect();
        scanner().Scanner_Model = model;
        local.expect({0x1B, 0x13}).answer(identity_block());
        ASSERT_EQ(write({0x1C, 'I'}), 1);
        const Reply r = read(80);
        EXPECT_EQ(r.result, 1);
        // The sizes are 32-bit here, and the fields add up to 4 + 24 + 8 + 8 + 2 + 16 + 4 + 2 + 12
        // = 80 bytes. The version text comes from offset 24 of the identity block.
        const Bytes expected = Bytes{'D', '2', 0, 0} + le32(1200) + le32(150) + le32(1200) +
                               le32(10200) + le32(10200) + le32(14040) +
                               le32(model ? 10200 : 0) + le32(model ? 16800 : 0) + Bytes(8, 0) +
                               Bytes{1, BYTE(model ? 4 : 0)} + text("QV-F4500") + Bytes(8, ' ') +
                               text("1.07") + Bytes{0x10, 0x10} + Bytes(12, 0);
        EXPECT_EQ(r.bytes, expected) << "model " << int(model);
        EXPECT_TRUE(idle());
        EXPECT_DEVICE_DONE(local);
    }
}

TEST_F(Requests, FsStatus)
{
    // Statuses 0x10 and 0x11 lead on to the lamp status; 0x50, 0x13 and 0x90 do not, and clear the
    // pending Cancel_Warmup instead. Losing the lamp answer does not fail the call.
    struct Case {
        const char* name;
        BYTE s0;
        bool lamp_read, lamp_fails;
        BYTE cancel_after;
        Bytes reply;
    } cases[] = {
        {"ready", 0x10, true, false, 0x80, Bytes{0x01, 0x00} + Bytes(14, 0)},
        {"ready, lamp status lost", 0x11, true, true, 0x80, Bytes{0x03, 0x00} + Bytes(14, 0)},
        {"busy", 0x50, false, false, 0x00, Bytes{0x01, 0x00} + Bytes(14, 0)},
        {"busy short", 0x13, false, false, 0x00, Bytes{0x03, 0x00} + Bytes(14, 0)},
        {"fatal", 0x90, false, false, 0x00, Bytes{0x81, 0x00} + Bytes(14, 0)},
    };
    for (const Case& c : cases) {
        ScriptedDevice local;
        local.connect();
        scanner().Cancel_Warmup = 0x80;
        local.expect({0x1B, 0x03}).answer({0x10, 0x00}, "wait ready");
        local.expect({0x1B, 0x03}).answer({0x10, 0x00}, "host status");
        local.expect({0x1B, 0x03}).answer({c.s0, 0x00}, "status");
        if (c.lamp_read) {
            local.expect({0x1E, 0xA1}, "lamp status");
            if (c.lamp_fails) local.fail();
            else local.answer({0x01});
        }
        ASSERT_EQ(write({0x1C, 'F'}), 1) << c.name;
        const Reply r = read(16);
        EXPECT_EQ(r.result, 1) << c.name;
        EXPECT_EQ(r.bytes, c.reply) << c.name;
        EXPECT_EQ(scanner().Cancel_Warmup, c.cancel_after) << c.name;
        EXPECT_TRUE(idle());
        EXPECT_DEVICE_DONE(local);
    }
}

TEST_F(Requests, StatusHeaderOnly)
{
    expect_status(0x10, 0x01);
    ASSERT_EQ(write({0x1B, 'F'}), 1);
    const Reply r = read(4);
    EXPECT_EQ(r.result, 1);
    // The second status byte 0x01 turns the 0x02 into 0x12. The length is 0, so no data stage
    // follows and these 4 bytes finish the command.
    EXPECT_EQ(r.bytes, (Bytes{0x02, 0x12, 0x00, 0x00}));
    EXPECT_TRUE(idle());
    EXPECT_DEVICE_DONE(device);
}

// Each device exchange of a request's data call, failing at its write and at its read:
// the call returns 0 and the machine is idle again.
TEST_F(Requests, EachDeviceExchangeCanFail)
{
    struct Exchange {
        Bytes out, in;
    };
    struct Case {
        const char* name;
        Bytes command;
        size_t bytes;
        // Set when a header with a status read of its own comes before the data. It is false for
        // ESC F, whose 4 bytes are themselves the reply.
        bool header;
        std::vector<Exchange> before;  // exchanges whose failure does not matter
        std::vector<Exchange> exchanges;
    };
    const Exchange status{{0x1B, 0x03}, {0x10, 0x00}};
    const Exchange id{{0x1B, 0x13}, identity_block()};
    const Case cases[] = {
        {"ESC !", {0x1B, 0x21}, 1, true, {}, {{{0x1E, 0x85}, {1}}}},
        {"ESC \"", {0x1B, 0x22}, 1, true, {}, {{{0x1E, 0x85}, {1}}}},
        {"ESC ?", {0x1B, 0x3F}, 28, true, {}, {id}},
        {"ESC S", {0x1B, 'S'}, 45, true, {}, {{{0x1E, 0x53}, counting(42)}}},
        {"ESC f", {0x1B, 'f'}, 42, true, {status}, {status, id}},
        {"ESC F", {0x1B, 'F'}, 4, false, {}, {status}},
        {"FS I", {0x1C, 'I'}, 80, false, {}, {id}},
        {"FS S", {0x1C, 'S'}, 38, false, {status}, {{{0x1E, 0x53}, counting(42)}}},
        {"FS F", {0x1C, 'F'}, 16, false, {status}, {status, status}},
    };
    for (const Case& c : cases) {
        // The exchanges before k succeed and k fails, once as its command is written and once as
        // its answer is read. The table holds 11 exchanges, which makes 22 runs.
        for (size_t k = 0; k < c.exchanges.size(); ++k) {
            for (bool at_read : {false, true}) {
                ScriptedDevice local;
                local.connect();
                for (const Exchange& e : c.before) local.expect(e.out).answer(e.in);
                if (c.header) local.expect(status.out).answer(status.in);
                for (size_t i = 0; i < k; ++i)
                    local.expect(c.exchanges[i].out).answer(c.exchanges[i].in);
                // Scripting the command first moves the failure to the read of its answer; without
                // it the write itself fails.
                if (at_read) local.expect(c.exchanges[k].out);
                local.fail();
                ASSERT_EQ(write(c.command), 1) << c.name;
                if (c.header) {
                    EXPECT_EQ(read(4).result, 1) << c.name;
                }
                EXPECT_EQ(read(c.bytes).result, 0)
                    << c.name << " exchange " << k << (at_read ? " read" : " write");
                EXPECT_TRUE(idle()) << c.name;
                EXPECT_DEVICE_DONE(local);
            }
        }
    }
}

TEST_F(Requests, WaitBeforeTheReplyIgnoresItsResult)
{
    // The wait's own status read fails; the request goes on.
    device.fail("wait ready");
    expect_status();
    expect_status(0x10, 0x00);
    expect_identity(identity_block());
    const Request r = request({0x1B, 'f'}, 42);
    EXPECT_EQ(r.header.result, 1);
    EXPECT_EQ(r.data.result, 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Requests, HeaderStatusFailureStillMovesOn)
{
    device.fail("status");
    const Request r = request({0x1B, 'I'}, 10);
    EXPECT_EQ(r.header.result, 0);
    // With the status unreadable its byte is 0x00 instead of 0x02, but the length is still valid
    // and the data stage opens. The 10 data bytes need no device exchange.
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x00, 0x0A, 0x00}));
    EXPECT_EQ(r.data.result, 1);
    EXPECT_EQ(r.data.bytes[0], 'D');
    EXPECT_TRUE(idle());
    EXPECT_DEVICE_DONE(device);
}

}  // namespace
