/*
 * Plays both ends of the maintenance commands: each test scripts the exchanges the device should
 * see, sends an ESC command as the host, then compares the reply, the result and the command
 * state. The script must be queued before the host call that uses it up. ESC 0xD8 only stores an
 * address and a length in the scanner, and the later memory commands 0xD9 and 0xDA act on that
 * pair, so it has to be set first. Failure loops repeat a command on a FreshDevice and break it
 * one step later each time.
 */
#include <functional>

#include "calibration/afe.h"
#include "host_fixture.h"

namespace {

// Used in both directions: as the scripted device's reply and as the result byte the host reads
// back.
constexpr BYTE ACK = 0x06;
constexpr BYTE NAK = 0x15;

class Maintenance : public HostTest {
protected:
    // ESC 0xD8: address and length of the next memory transfers.
    void point_at(unsigned address, unsigned length)
    {
        // The parameters are four address bytes and two length bytes, low byte first: 0x37F000
        // with length 5 goes out as 00 F0 37 00 05 00.
        const Setting s = setting({0x1B, 0xD8}, le32(address) + le16(length));
        EXPECT_EQ(s.result, 1);
        EXPECT_EQ(s.answer, ACK);
    }
};

// Builds the eight bytes that precede a memory transfer on the device side: type, 32-bit address,
// 24-bit length, both low byte first. A length of 8192 (0x2000) ends the header with 00 20 00.
Bytes table_header(BYTE type, unsigned address, unsigned length)
{
    return Bytes{type} + le32(address) + Bytes{BYTE(length), BYTE(length >> 8), BYTE(length >> 16)};
}

TEST_F(Maintenance, MemoryReadAtAnAddress)
{
    // Written as raw bytes instead of through point_at, so that the byte order itself is checked:
    // 00 00 38 00 must become 0x380000 and 00 01 must become 256.
    const Setting s = setting({0x1B, 0xD8}, {0x00, 0x00, 0x38, 0x00, 0x00, 0x01});
    EXPECT_EQ(s.answer, ACK);
    EXPECT_EQ(scanner().Buffer_address, 0x380000u);
    EXPECT_EQ(scanner().Buffer_Data_Len, 256u);
    EXPECT_DEVICE_DONE(device);  // nothing reaches the device

    expect_status();  // header
    expect_status();  // ready
    device.expect({0x1E, 0x83}).answer({ACK});
    // Spelled out instead of built with table_header, which gives the helper's layout an
    // independent check: type 6, the address, then 256 as 00 01 00.
    device.expect({0x06, 0x00, 0x00, 0x38, 0x00, 0x00, 0x01, 0x00}, "table header");
    device.answer(counting(256, 9), "memory");
    const Request r = request({0x1B, 0xD9}, 256);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 0x00, 0x01}));
    EXPECT_EQ(r.data.result, 1);
    EXPECT_EQ(r.data.bytes, counting(256, 9));
    EXPECT_TRUE(idle());
    EXPECT_DEVICE_DONE(device);

    // A length of 0 reads nothing and succeeds.
    point_at(0x2010800, 0);
    expect_status();
    expect_status();
    // Even with nothing to transfer, the command and its table header still go to the device; only
    // the memory answer is absent from the script.
    device.expect({0x1E, 0x83}).answer({ACK}).expect(table_header(6, 0x2010800, 0));
    const Request empty = request({0x1B, 0xD9}, 0);
    EXPECT_EQ(empty.header.bytes, (Bytes{0x02, 0x02, 0x00, 0x00}));
    EXPECT_EQ(empty.data.result, 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Maintenance, ReservedAddressesReadTheirOwnReplies)
{
    // Magnification values pass unchanged; the parameters' two words are turned around.
    point_at(0xFFFBC0, 12);
    expect_status();
    expect_status();
    // A reserved address selects a device command of its own. No table header is sent, and the
    // data follows the command without a leading ACK.
    device.expect({0x1E, 0x97}).answer(counting(12, 0x40));
    Request r = request({0x1B, 0xD9}, 12);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 12, 0}));
    EXPECT_EQ(r.data.result, 1);
    EXPECT_EQ(r.data.bytes, counting(12, 0x40));

    point_at(0xFFFBB0, 6);
    expect_status();
    expect_status();
    device.expect({0x1E, 0x99}).answer({1, 2, 3, 4, 5, 6});
    r = request({0x1B, 0xD9}, 6);
    EXPECT_EQ(r.data.result, 1);
    // The first two bytes keep their order, then each pair is swapped: 3, 4 becomes 4, 3 and 5, 6
    // becomes 6, 5.
    EXPECT_EQ(r.data.bytes, (Bytes{1, 2, 4, 3, 6, 5}));
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Maintenance, OriginCorrectionGoesHighByteFirst)
{
    point_at(0xFFFBF0, 10);
    expect_status();
    expect_status();
    device.expect({0x1E, 0x87}).answer({ACK}).expect({0x00}, "flatbed");
    // The first two bytes are not a plain word: 0x01 reaches the host as 00 01 and 0xEE is
    // dropped. The four words after them are only turned around, so F8 FF from the device arrives
    // as FF F8.
    device.answer(Bytes{0x01, 0xEE} + le16(0xFFF8) + le16(0x0123) + le16(0x4567) + le16(0x89AB));
    const Request r = request({0x1B, 0xD9}, 10);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 10, 0}));
    EXPECT_EQ(r.data.result, 1);
    EXPECT_EQ(r.data.bytes, (Bytes{0x00, 0x01, 0xFF, 0xF8, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
    EXPECT_DEVICE_DONE(device);

    // The address set by point_at is still in force, so the loop does not send it again. Each pass
    // gets past the header's status poll, then fails at the ready poll (0), the refused command
    // (1) or the origin data (2).
    for (int k = 0; k < 3; ++k) {
        FreshDevice fresh(*this);
        expect_status();
        if (k == 0) dev->fail("ready");
        if (k >= 1) expect_status();
        if (k == 1) dev->expect({0x1E, 0x87}).answer({NAK});
        if (k == 2) dev->expect({0x1E, 0x87}).answer({ACK}).expect({0x00}).fail("origin");
        EXPECT_EQ(request({0x1B, 0xD9}, 10).data.result, 0) << k;
        EXPECT_TRUE(idle());
        EXPECT_DEVICE_DONE(fresh.device);
    }
}

TEST_F(Maintenance, MemoryReadNeedsRoomForWhatItDelivers)
{
    // The header announces the length of ESC 0xD8, but a reserved address delivers its own.
    point_at(0xFFFBC0, 4);
    // One status exchange is enough here, because the header uses it and the data read is turned
    // down before it reaches the device.
    expect_status();
    Request r = request({0x1B, 0xD9}, 4);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 4, 0}));
    EXPECT_EQ(r.data.result, 0);
    EXPECT_EQ(r.data.bytes, Bytes(4, GUARD));
    // The refusal leaves the read command open, so the host can try again with a buffer of 12
    // bytes and get the full reply without sending the command anew.
    EXPECT_EQ(scanner().CommandType, 2);
    expect_status();
    device.expect({0x1E, 0x97}).answer(counting(12));
    EXPECT_EQ(read(12).bytes, counting(12));
    EXPECT_TRUE(idle());
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Maintenance, MemoryWrite)
{
    // The magnification values are always 12 bytes, whatever the length says.
    point_at(0xFFFBC0, 300);
    expect_status();
    // Only 12 bytes are sent although the stored length is 300. The last reply is a NAK, yet the
    // host must still see success, because only the reply to the command itself decides the
    // result.
    device.expect({0x1E, 0x96})
        .answer({ACK})
        .expect(counting(12, 0x70))
        .answer({NAK}, "not examined");
    Setting s = setting({0x1B, 0xDA}, counting(12, 0x70));
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.answer, ACK);
    EXPECT_EQ(device.writes().back().bytes, counting(12, 0x70));  // in one write

    point_at(0x37F000, 5);
    expect_status();
    device.expect({0x1E, 0x84}).answer({ACK}).expect(table_header(6, 0x37F000, 5));
    device.expect(counting(5, 0x30)).answer({ACK});
    s = setting({0x1B, 0xDA}, counting(5, 0x30));
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.answer, ACK);
    EXPECT_DEVICE_DONE(device);

    // A block shorter than the length is refused before anything is sent.
    point_at(0x37F000, 5);
    // Sent step by step because the parameter write has to fail: 4 bytes arrive where the stored
    // length asks for 5. No status poll is scripted, so the length check must come before the
    // first device exchange.
    ASSERT_EQ(write({0x1B, 0xDA}), 1);
    ASSERT_EQ(read(1).bytes, Bytes{ACK});
    EXPECT_EQ(write(counting(4)), 0);
    EXPECT_EQ(scanner().CommandType, 1);
    EXPECT_DEVICE_DONE(device);
    // The refused write leaves the command waiting for its parameters, so the test closes it by
    // hand.
    scanner().CommandType = 0;
}

TEST_F(Maintenance, EepromAndCustomerIdentification)
{
    // Two location bytes followed by the four data bytes; the read further down sends the same 0B
    // 00 on its own.
    const Bytes stored = {0x0B, 0x00, 0x11, 0x22, 0x33, 0x44};
    expect_status();
    device.expect({0x1E, 0x8E}).answer({ACK}).expect(stored).answer({0x00});
    Setting s = setting({0x1B, 0xE1}, stored);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.answer, ACK);

    expect_status();
    device.expect({0x1E, 0x80}).answer({ACK}).expect({'Q', 'V', '0', '1'}).answer({0x00});
    s = setting({0x1B, 0xE5}, {'Q', 'V', '0', '1'});
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.answer, ACK);

    // Read: the location bytes reach the device unchanged, the last read returns its answer.
    ASSERT_EQ(write({0x1B, 0xE2}), 1);
    EXPECT_EQ(read(1).bytes, Bytes{ACK});
    expect_status();
    // The device exchange runs inside the location write. The four-byte read after it only hands
    // over what was stored, so the whole script must be in place before the write.
    device.expect({0x1E, 0x8F}).answer({ACK}).expect({0x0B, 0x00}).answer({0xA1, 0xB2, 0xC3, 0xD4});
    EXPECT_EQ(write({0x0B, 0x00}), 1);
    EXPECT_EQ(read(4).bytes, (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_TRUE(idle());

    ASSERT_EQ(write({0x1B, 0xE6}), 1);
    EXPECT_EQ(read(1).bytes, Bytes{ACK});
    expect_status();
    // Here the device is asked during the final read, not during a write, since this command has
    // no parameters from the host.
    device.expect({0x1E, 0x81}).answer({ACK}).answer({'Q', 'V', '0', '1'});
    const Reply id = read(4);
    EXPECT_EQ(id.result, 1);
    EXPECT_EQ(id.bytes, (Bytes{'Q', 'V', '0', '1'}));
    EXPECT_TRUE(idle());
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Maintenance, FailedEepromReadStillEndsTheTransaction)
{
    // Fails at: the wait for ready, the refused command, the location write, the reply.
    for (int k = 0; k < 4; ++k) {
        FreshDevice fresh(*this);
        // The last byte changes with k (0x5F, 0x60, 0x61, 0x62), so a value left by an earlier
        // pass cannot be mistaken for the one planted in this pass.
        const Bytes previous = {0x5C, 0x5D, 0x5E, BYTE(0x5F + k)};
        std::copy(previous.begin(), previous.end(), scanner().bE2PROM_data);
        ASSERT_EQ(write({0x1B, 0xE2}), 1);
        ASSERT_EQ(read(1).bytes, Bytes{ACK});
        if (k == 0) dev->fail("ready");
        if (k >= 1) expect_status();
        if (k == 1) dev->expect({0x1E, 0x8F}).answer({NAK});
        if (k >= 2) dev->expect({0x1E, 0x8F}).answer({ACK});
        if (k == 2) dev->fail("location");
        if (k == 3) dev->expect({0x0B, 0x00}).fail("reply");
        // The failure shows up in the write's result, but the command stays open until the host
        // has fetched its four bytes; only then is the state idle.
        EXPECT_EQ(write({0x0B, 0x00}), 0) << k;
        EXPECT_EQ(read(4).bytes, previous) << k;  // the previous read's value
        EXPECT_TRUE(idle());
        EXPECT_DEVICE_DONE(fresh.device);
    }
}

TEST_F(Maintenance, FatalLampDoesNotWaitForReady)
{
    // No status exchange is queued, so a poll for ready ahead of the command would not match the
    // script.
    device.expect({0x1E, 0xDE}).answer({ACK}).expect({0x01}).answer({0x00});
    const Setting s = setting({0x1B, 0xDE}, {0x01});
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.answer, ACK);
    EXPECT_DEVICE_DONE(device);
}

// Every exchange of a setting-shaped maintenance command, failing at its write and at its
// read: the parameter write returns 0 and the result byte is NAK.
TEST_F(Maintenance, SettingShapedCommandsReportEveryFailure)
{
    // One write to the device and the reply expected for it. An empty `in` means the device sends
    // nothing back, as after the table header of a memory write.
    struct Exchange {
        Bytes out, in;
    };
    struct Case {
        const char* name;
        BYTE code;
        Bytes parameters;
        unsigned address, length;  // of ESC 0xD8 before the command
        std::vector<Exchange> exchanges;
    };
    const Exchange ready{{0x1B, 0x03}, {0x10, 0x00}};
    const Case cases[] = {
        {"memory", 0xDA, counting(3), 0x1000, 3,
         {ready, {{0x1E, 0x84}, {ACK}}, {table_header(6, 0x1000, 3), {}}, {counting(3), {0}}}},
        {"magnification", 0xDA, counting(12), 0xFFFBC0, 12,
         {ready, {{0x1E, 0x96}, {ACK}}, {counting(12), {0}}}},
        {"eeprom", 0xE1, counting(6), 0, 0, {ready, {{0x1E, 0x8E}, {ACK}}, {counting(6), {0}}}},
        {"customer", 0xE5, counting(4), 0, 0, {ready, {{0x1E, 0x80}, {ACK}}, {counting(4), {0}}}},
        {"fatal lamp", 0xDE, {1}, 0, 0, {{{0x1E, 0xDE}, {ACK}}, {{1}, {0}}}},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < c.exchanges.size(); ++k) {
            // The ways are: 0 the write fails, 1 the write passes and its read fails, 2 the device
            // answers NAK. For "memory" this makes 8 runs: 2 for ready, 3 for the command, 1 for
            // the table header and 2 for the data.
            for (int how = 0; how < 3; ++how) {
                const Exchange& failing = c.exchanges[k];
                if (how == 1 && failing.in.empty()) continue;
                // A NAK is tried only where an ACK is expected; the status reply is no
                // acknowledgement, and the value of the final reply does not affect the result.
                if (how == 2 && failing.in != Bytes{ACK}) continue;
                // Set directly instead of through ESC 0xD8, which keeps each run to the one
                // command under test.
                scanner().Buffer_address = c.address;
                scanner().Buffer_Data_Len = c.length;
                FreshDevice fresh(*this);
                // Exchanges before the k-th one succeed, so the fault falls exactly on exchange k.
                for (size_t i = 0; i < k; ++i) {
                    dev->expect(c.exchanges[i].out);
                    if (!c.exchanges[i].in.empty()) dev->answer(c.exchanges[i].in);
                }
                if (how == 0) {
                    dev->fail("write");
                } else if (how == 1) {
                    dev->expect(failing.out).fail("read");
                } else {
                    dev->expect(failing.out).answer({NAK}, "refused");
                }
                const Setting s = setting({0x1B, c.code}, c.parameters);
                EXPECT_EQ(s.result, 0) << c.name << " exchange " << k << " way " << how;
                EXPECT_EQ(s.answer, NAK) << c.name << " exchange " << k << " way " << how;
                EXPECT_TRUE(idle());
                EXPECT_DEVICE_DONE(fresh.device);
            }
        }
    }
}

TEST_F(Maintenance, ReadsReportEveryFailure)
{
    struct Exchange {
        Bytes out, in;
    };
    struct Case {
        const char* name;
        unsigned address;
        std::vector<Exchange> exchanges;
    };
    const Exchange ready{{0x1B, 0x03}, {0x10, 0x00}};
    // In the memory case the data answers the table header directly, so those two form a single
    // exchange, unlike in the memory write.
    const Case cases[] = {
        {"memory",
         0x1000,
         {ready, {{0x1E, 0x83}, {ACK}}, {table_header(6, 0x1000, 12), counting(12)}}},
        {"magnification", 0xFFFBC0, {ready, {{0x1E, 0x97}, counting(12)}}},
        {"parameters", 0xFFFBB0, {ready, {{0x1E, 0x99}, counting(6)}}},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < c.exchanges.size(); ++k) {
            for (bool at_read : {false, true}) {
                if (at_read && c.exchanges[k].in.empty()) continue;
                scanner().Buffer_address = c.address;
                // 12 bytes give each reply enough room, including the 6 bytes of "parameters", so
                // a failure comes from the device and not from the buffer check.
                scanner().Buffer_Data_Len = 12;
                FreshDevice fresh(*this);
                expect_status();  // header
                for (size_t i = 0; i < k; ++i) {
                    dev->expect(c.exchanges[i].out);
                    if (!c.exchanges[i].in.empty()) dev->answer(c.exchanges[i].in);
                }
                // Scripting the write first moves the failure on to the read that follows it.
                if (at_read) dev->expect(c.exchanges[k].out);
                dev->fail();
                const Request r = request({0x1B, 0xD9}, 12);
                EXPECT_EQ(r.data.result, 0)
                    << c.name << " exchange " << k << (at_read ? " read" : " write");
                EXPECT_TRUE(idle());
                EXPECT_DEVICE_DONE(fresh.device);
            }
        }
    }

    // Customer identification.
    for (int k = 0; k < 3; ++k) {
        FreshDevice fresh(*this);
        ASSERT_EQ(write({0x1B, 0xE6}), 1);
        ASSERT_EQ(read(1).bytes, Bytes{ACK});
        if (k == 0) dev->fail("ready");
        if (k >= 1) expect_status();
        if (k == 1) dev->expect({0x1E, 0x81}).answer({NAK});
        if (k == 2) dev->expect({0x1E, 0x81}).answer({ACK}).fail("identification");
        EXPECT_EQ(read(4).result, 0) << k;
        EXPECT_TRUE(idle());
        EXPECT_DEVICE_DONE(fresh.device);
    }
}

TEST_F(Maintenance, ExposureAndFrontEndReadOut)
{
    // Times Sh, R, G, B (32 bits), then gain registers R, G, B and offsets R, G, B.
    const Bytes eatt = le32(0x0A0B0C0D) + le32(0x01020304) + le32(0x11121314) + le32(0x21222324) +
                       le16(5) + le16(17) + le16(40) + le16(0x0301) + le16(0x0302) + le16(0x0303);
    // Expected gains come from the same conversion function, so the test checks which register
    // lands in which place, not the conversion itself.
    const auto gain = [](WORD reg) { return le16(Gain_Factor(reg)); };

    // One status poll covers the whole request here, whereas a memory read takes one for the
    // header and another for the data.
    expect_status();
    device.expect({0x1E, 0xB0}).answer(eatt);
    Request r = request({0x1B, 0xC9}, 24);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 24, 0}));
    EXPECT_EQ(r.data.result, 1);
    // Each time is cut to its low three bytes, so 0x0A0B0C0D arrives as 0D 0C 0B. The colours move
    // from the device's R, G, B to G, R, B: 12 bytes of times, 6 of gains and 6 of offsets make
    // 24.
    EXPECT_EQ(r.data.bytes, (Bytes{0x0D, 0x0C, 0x0B, 0x14, 0x13, 0x12, 0x04, 0x03, 0x02, 0x24,
                                   0x23, 0x22} +
                             gain(17) + gain(5) + gain(40) + le16(0x0302) + le16(0x0301) +
                             le16(0x0303)));

    expect_status();
    device.expect({0x1E, 0xB0}).answer(eatt);
    r = request({0x1B, 0xCA}, 12);
    EXPECT_EQ(r.header.bytes, (Bytes{0x02, 0x02, 12, 0}));
    EXPECT_EQ(r.data.result, 1);
    // The same registers in another grouping: gain and offset side by side for each colour, again
    // G, R, B.
    EXPECT_EQ(r.data.bytes,
              gain(17) + le16(0x0302) + gain(5) + le16(0x0301) + gain(40) + le16(0x0303));
    // The scanner's own copy keeps all 32 bits of the time, although the host never receives the
    // top byte.
    EXPECT_EQ(Eatt_Info.B_Time, 0x21222324u);

    for (BYTE code : {BYTE{0xC9}, BYTE{0xCA}}) {
        for (bool at_read : {false, true}) {
            expect_status();
            if (at_read) device.expect({0x1E, 0xB0});
            device.fail();
            r = request({0x1B, code}, code == 0xC9 ? 24 : 12);
            EXPECT_EQ(r.data.result, 0);
            EXPECT_TRUE(idle());
        }
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Maintenance, GammaReadBackReplacesTheHostTables)
{
    ASSERT_EQ(write({0x1B, 0xD2}), 1);
    // Planes travel in the order green, red, blue, and these numbers serve both as the colour byte
    // sent to the device and as the index into GammaTable.
    const BYTE colours[3] = {1, 0, 2};
    const BYTE status[3] = {0x06, 0x0A, 0x2E};
    for (int plane = 0; plane < 3; ++plane) {
        const BYTE c = colours[plane];
        expect_status();
        device.expect({0x1E, 0xB2})
            .answer({ACK})
            .expect({c}, "colour")
            .answer(counting(256, 10 * c));
        EXPECT_EQ(read(4).bytes, (Bytes{0x02, status[plane], 0x00, 0x01}));
        const Reply r = read(256);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.bytes, counting(256, 10 * c));
        // The host acknowledges between planes only; after the third one the command ends by
        // itself.
        if (plane < 2) {
            EXPECT_EQ(write({ACK}), 1);
        }
    }
    EXPECT_TRUE(idle());
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(Bytes(scanner().GammaTable[c], scanner().GammaTable[c] + 256),
                  counting(256, 10 * c));
    EXPECT_DEVICE_DONE(device);

    // A refused read leaves the host's buffer alone, and the call reports the failure.
    ASSERT_EQ(write({0x1B, 0xD2}), 1);
    expect_status();
    device.expect({0x1E, 0xB2}).answer({NAK});
    read(4);
    const Reply r = read(256);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, Bytes(256, GUARD));
    EXPECT_DEVICE_DONE(device);
    // The transfer was broken off at its first plane, so the command state is cleared by hand.
    scanner().CommandType = 0;
}

TEST_F(Maintenance, DeviceGammaTablesInGreenRedBlueOrder)
{
    ASSERT_EQ(write({0x1B, 0xD3}), 1);
    // Green is fetched first although it lies in the middle: the three tables sit 0x2000 (8192)
    // bytes apart, starting with red at 0x380000.
    const unsigned addresses[3] = {0x382000, 0x380000, 0x384000};
    for (int plane = 0; plane < 3; ++plane) {
        expect_status();
        // These tables use type 2 in the header, where the plain memory transfers above use type
        // 6.
        device.expect({0x1E, 0x83}).answer({ACK}).expect(table_header(2, addresses[plane], 8192));
        device.answer(counting(8192, BYTE(plane)));
        // Checks the high byte of the announced length: 8192 is 0x2000, so it must be 0x20.
        EXPECT_EQ(read(4).bytes[3], 0x20);
        const Reply r = read(8192);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.bytes, counting(8192, BYTE(plane)));
        if (plane < 2) {
            EXPECT_EQ(write({ACK}), 1);
        }
    }
    EXPECT_TRUE(idle());
    EXPECT_DEVICE_DONE(device);
}

}  // namespace
