/*
 * Checks the stage machine that carries a host command from its first write to its last read.
 * CommandType holds the stage: 0 is idle, 1 waits for a header to be read, 2 for data, and 5 for
 * the ACK after a cancel. Command keeps the last prefix and code, which decide what an ACK or a
 * cancel means when it arrives. The tests send whole sequences, or set these fields by hand to
 * start in the middle, and then check that the machine is idle or still in its stage.
 */
#include <cstring>
#include <functional>
#include <variant>

#include "host_fixture.h"

namespace {

constexpr BYTE ACK = 0x06;
constexpr BYTE NAK = 0x15;

// A scan parameter block holding a resolution, colour 0x13 and 8 bits.
Bytes device_block(unsigned main, unsigned sub)
{
    // The area is 64 by 64, so a 64 found in dwA_Main later was loaded from this block and not
    // sent by the host.
    Bytes b = le32(main) + le32(sub) + le32(0) + le32(0) + le32(64) + le32(64);
    b.resize(42, 0);
    b[24] = 0x13;
    b[25] = 8;
    b[41] = 0x5A;
    return b;
}

// Every device transfer fails: what a handler does then is its own business, the machine
// still moves through its stages.
ssize_t dead(void*, size_t) { return 0; }

class Transaction : public HostTest {
protected:
    // option_unit is the second status byte; with 0x02 the feeder detection sets Scanner_Model to
    // 1. A command's own exchanges have to be scripted after these five.
    void expect_start_up(const Bytes& block, BYTE option_unit = 0x00)
    {
        expect_status(0x10, option_unit);                               // firmware running
        expect_scan_params(block);                                     // settings
        expect_status(0x10, option_unit);                               // feeder detection
        expect_status(0x10, option_unit);                               // ready
        device.expect({0x1E, 0x8E}, "usage stamp").answer({NAK});      // its failure is ignored
    }
    void kill_device()
    {
        PmddReadProc = dead;
        PmddWriteProc = dead;
    }
    bool esc_i_works()
    {
        // Queues one status read, for the header, and runs a complete request. It serves as a
        // probe that an earlier command left no stage open which would swallow the next one.
        expect_status();
        const Request r = request({0x1B, 'I'}, 10);
        return r.header.result == 1 && r.data.bytes[0] == 'D' && idle();
    }
};

TEST_F(Transaction, FirstCallStartsTheDeviceOnce)
{
    scanner().very_first_time = 1;
    set_feeder_returns(3);
    expect_start_up(device_block(300, 300), 0x02);
    expect_status();
    const Request r = request({0x1B, 'I'}, 10);  // the start-up call is interpreted too
    EXPECT_EQ(r.header.result, 1);
    EXPECT_EQ(r.data.bytes[0], 'D');
    EXPECT_EQ(scanner().very_first_time, 0);
    EXPECT_EQ(Scan_Info.ADF_Crgrtn_Count, 0);
    EXPECT_EQ(ESC_CMD.dwR_Main, 300u);
    EXPECT_EQ(scanner().Scanner_Model, 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Transaction, AreaBeforeAnyResolutionUsesTheDeviceResolution)
{
    struct Case {
        unsigned main, sub;
        BYTE expected;
    } cases[] = {{300, 300, ACK}, {0, 300, NAK}, {300, 0, NAK}, {1200, 2400, ACK},
                 {1200, 2475, NAK}, {1200, 4294967250u, NAK}};
    for (const Case& c : cases) {
        ScriptedDevice local;
        local.connect();
        // Start-up runs on the first call only, so each case rebuilds the fixture by hand to get a
        // state that has seen no command.
        TearDown();
        SetUp();
        scanner().very_first_time = 1;
        local.expect({0x1B, 0x03}).answer({0x10, 0x00});
        local.expect({0x1E, 0x53}).answer(device_block(c.main, c.sub));
        local.expect({0x1B, 0x03}).answer({0x10, 0x00});
        local.expect({0x1B, 0x03}).answer({0x10, 0x00});
        local.expect({0x1E, 0x8E}).answer({NAK});
        local.connect();
        // No resolution command comes first, so the limits follow from the block loaded at
        // start-up: 2544 by 3514 fits the 2550 by 3514 of 300 dpi, and 1200 x 2400 as well. 2475
        // and 4294967250 are both multiples of 75 and have to be refused for their size.
        const Setting s = setting({0x1B, 'A'}, le16(0) + le16(0) + le16(2544) + le16(3514));
        EXPECT_EQ(s.answer, c.expected) << c.main << " x " << c.sub;
        EXPECT_EQ(ESC_CMD.dwA_Main, c.expected == ACK ? 2544u : 64u);
        EXPECT_DEVICE_DONE(local);
    }
}

TEST_F(Transaction, FailedStartUpIsNotRepeated)
{
    // The four scripts break the start-up at different points: an unreadable status, a status of
    // 0x00, the feeder detection and the final ready check.
    const std::function<void(ScriptedDevice&)> scripts[] = {
        [](ScriptedDevice& d) { d.fail("status"); },
        [](ScriptedDevice& d) { d.expect({0x1B, 0x03}).answer({0x00, 0x00}, "no firmware"); },
        [](ScriptedDevice& d) {
            d.expect({0x1B, 0x03}).answer({0x10, 0x00});
            d.expect({0x1E, 0x53}).answer(device_block(300, 300));
            d.expect({0x1B, 0x03}).fail("feeder detection");
        },
        [](ScriptedDevice& d) {
            d.expect({0x1B, 0x03}).answer({0x10, 0x00});
            d.expect({0x1E, 0x53}).answer(device_block(300, 300));
            d.expect({0x1B, 0x03}).answer({0x10, 0x00});
            d.expect({0x1B, 0x03}).fail("ready");
        },
    };
    int n = 0;
    for (const auto& script : scripts) {
        SCOPED_TRACE(n++);
        TearDown();
        SetUp();
        scanner().very_first_time = 1;
        ScriptedDevice local;
        script(local);
        EXPECT_EQ(write({0x1B, 'I'}), 0);
        EXPECT_TRUE(idle());
        EXPECT_DEVICE_DONE(local);
        // The next call goes straight to the command.
        ScriptedDevice next;
        EXPECT_EQ(write({0x1B, 'I'}), 1);
        EXPECT_EQ(next.transfers().size(), 0u);
        scanner().CommandType = 0;
    }
}

TEST_F(Transaction, RefusedCommandsLeaveTheMachineIdle)
{
    // ESC codes, FS codes, which are a set of their own (ESC f is known, FS f is not), and single
    // bytes. 0x06 and 0x18 are here because they need an image transfer to act on.
    const Bytes refused[] = {
        {0x1B, 0x00}, {0x1B, 'B'},  {0x1B, 0xFF}, {0x1B, 0xB4}, {0x1B, 0xCF}, {0x1B, 0xDB},
        {0x1C, 'A'},  {0x1C, 'f'},  {0x1C, 0x1B}, {0x19},       {0x06},       {0x18},
        {0x47},       {0x00},       {0x1B, 0xB1}, {0x1B, 0xB2}, {0x1B, 0xB3},
    };
    for (const Bytes& command : refused) {
        EXPECT_EQ(write(command), 0) << hex(command);
        EXPECT_TRUE(idle()) << hex(command);
        // A refused command is remembered: prefix 0x1F marks a single byte.
        EXPECT_EQ(scanner().Command[0], command.size() == 2 ? command[0] : 0x1F) << hex(command);
        EXPECT_EQ(scanner().Command[1], command.back()) << hex(command);
        // A complete request after each refusal shows that no stage was left open. It also
        // overwrites Command, so the next round starts from ESC I.
        EXPECT_TRUE(esc_i_works()) << "after " << hex(command);
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Transaction, AckAndCanOnlyFollowAnImageTransfer)
{
    expect_status();
    expect_scan_params(device_block(300, 300));
    // This request runs to its end, so the machine is idle with S as the last code when the ACK
    // and the CAN arrive.
    request({0x1B, 'S'}, 45);
    EXPECT_EQ(write({ACK}), 0);
    EXPECT_EQ(write({0x18}), 0);
    EXPECT_TRUE(idle());

    // A refused single 'G' byte is no image command: an ACK after it must not open a stage
    // that nothing ever leaves.
    EXPECT_EQ(write({'G'}), 0);
    EXPECT_EQ(write({ACK}), 0);
    EXPECT_TRUE(idle());
    EXPECT_EQ(write({'G'}), 0);
    EXPECT_EQ(write({0x18}), 0);
    EXPECT_EQ(scanner().Command[1], 0x18);
    EXPECT_TRUE(esc_i_works());
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Transaction, NextBlockAcknowledgement)
{
    // ESC G heads every block, FS G only its first.
    for (BYTE prefix : {BYTE{0x1B}, BYTE{0x1C}}) {
        // This is the state between two blocks of an image transfer: idle, with G as the last
        // code. An ACK then opens stage 1 after ESC G, for another header, and stage 2 after FS G,
        // for data at once.
        scanner().Command[0] = prefix;
        scanner().Command[1] = 'G';
        scanner().CommandType = 0;
        EXPECT_EQ(write({ACK}), 1);
        EXPECT_EQ(scanner().CommandType, prefix == 0x1B ? 1 : 2);
    }
    // After a cancel the host reads one ACK.
    scanner().CommandType = 5;
    // ACK_TYPE is set to NAK to show that the stage after a cancel answers ACK whatever is stored
    // there.
    scanner().ACK_TYPE = NAK;
    EXPECT_EQ(read(1).bytes, Bytes{ACK});
    EXPECT_TRUE(idle());
}

TEST_F(Transaction, ErrorHeaderEndsTheImageTransfer)
{
    // An error header is due (warm-up): 6 bytes in block mode for ESC G, 14 for FS G. A
    // shorter read is refused; the header itself ends the command.
    scanner().Need_Warmup = 1;
    for (BYTE prefix : {BYTE{0x1B}, BYTE{0x1C}}) {
        const size_t bytes = prefix == 0x1B ? 6 : 14;
        scanner().Command[0] = prefix;
        scanner().Command[1] = 'G';
        scanner().CommandType = 1;
        const Reply short_read = read(bytes - 1);
        EXPECT_EQ(short_read.result, 0);
        EXPECT_EQ(short_read.bytes, Bytes(bytes - 1, GUARD));
        EXPECT_EQ(scanner().CommandType, 1);

        // The status exchange is scripted only now, so the short read above must have been refused
        // without asking the device.
        expect_status();
        const Reply header = read(bytes);
        EXPECT_EQ(header.result, 1);
        EXPECT_EQ(header.bytes, (Bytes{0x02, 0x82} + Bytes(bytes - 2, 0))) << int(prefix);
        EXPECT_TRUE(idle()) << int(prefix);
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Transaction, CancelDuringAnImageTransfer)
{
    for (bool device_fails : {false, true}) {
        FreshDevice fresh(*this);
        scanner().Command[0] = 0x1B;
        scanner().Command[1] = 'G';
        scanner().CommandType = 0;
        set_scan_running(true);
        if (device_fails) {
            dev->fail("cancel");
        } else {
            dev->expect({0x1E, 0x18}, "cancel scan").answer({0x00});
        }
        // When the device exchange fails, the call returns 0 and the machine goes straight to
        // idle, so there is no ACK to read. On success the one-byte ACK stage comes first.
        EXPECT_EQ(write({0x18}), device_fails ? 0 : 1);
        if (!device_fails) {
            EXPECT_EQ(read(1).bytes, Bytes{ACK});
            EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
        }
        EXPECT_TRUE(idle());
        EXPECT_DEVICE_DONE(fresh.device);
    }
}

TEST_F(Transaction, ImmediateCommands)
{
    // ESC w and 0xCE take no parameter and cause no device exchange; reading the ACK is what ends
    // them.
    EXPECT_EQ(write({0x1B, 'w'}), 1);
    EXPECT_EQ(scanner().Cancel_Warmup, 0x80);
    EXPECT_EQ(read(1).bytes, Bytes{ACK});
    EXPECT_TRUE(idle());

    EXPECT_EQ(write({0x1B, 0xCE}), 1);
    EXPECT_EQ(read(1).bytes, Bytes{ACK});
    EXPECT_TRUE(idle());

    // 0xCD is taken and nothing follows it.
    EXPECT_EQ(write({0x1B, 0xCD}), 1);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(esc_i_works());
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Transaction, DeviceReset)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedDevice&)> script;
        BOOL result;
        // Waits between status reads: the busy status 0x42 costs one sleep of 500, and the 0x10
        // after it lets the reset go out.
        std::vector<std::uint32_t> sleeps;
    } cases[] = {
        {"reset",
         [](ScriptedDevice& d) {
             d.expect({0x1B, 0x03}).answer({0x42, 0x00}, "busy");
             d.expect({0x1B, 0x03}).answer({0x10, 0x00});
             d.expect({0x1B, 0x40}).answer({ACK});
             d.expect({0x1E, 0x53}).answer(device_block(600, 600));
             d.expect({0x1B, 0x03}).answer({0x10, 0x02});
             d.expect({0x1B, 0x03}).answer({0x10, 0x02});
         },
         1, {500}},
        {"status unreadable", [](ScriptedDevice& d) { d.fail("status"); }, 0, {}},
        {"reset refused",
         [](ScriptedDevice& d) {
             d.expect({0x1B, 0x03}).answer({0x10, 0x00});
             d.expect({0x1B, 0x40}).answer({NAK});
         },
         0, {}},
    };
    for (const Case& c : cases) {
        ScriptedDevice local;
        c.script(local);
        clock.clear();
        // Only a successful reset clears this flag; both failing rows must leave it at 1.
        scanner().Error_Request = 1;
        EXPECT_EQ(write({0x1B, '@'}), c.result) << c.name;
        EXPECT_EQ(read(1).bytes, Bytes{ACK}) << c.name;  // the ACK follows a failure too
        EXPECT_TRUE(idle()) << c.name;
        EXPECT_EQ(clock.sleeps(), c.sleeps) << c.name;
        EXPECT_EQ(scanner().Error_Request, c.result ? 0 : 1) << c.name;
        EXPECT_DEVICE_DONE(local);
    }
    // Both values come from the first row, which reloaded the settings and saw 0x02 in the second
    // status byte. The failing rows after it changed neither.
    EXPECT_EQ(ESC_CMD.dwR_Main, 600u);
    EXPECT_EQ(scanner().Scanner_Model, 1);
}

TEST_F(Transaction, FormFeedAnswersWhetherAFeederIsThere)
{
    for (BYTE model : {BYTE{0}, BYTE{1}}) {
        scanner().Scanner_Model = model;
        EXPECT_EQ(write({0x0C}), 1);
        EXPECT_EQ(read(1).bytes, Bytes{model ? ACK : NAK});
        EXPECT_TRUE(idle());
    }
    EXPECT_DEVICE_DONE(device);  // no paper moves
}

TEST_F(Transaction, FactoryTransfersHandOutThreePlanes)
{
    kill_device();
    struct Case {
        BYTE code;
        unsigned bytes;
        // Bits 0x08 and 0x04 tell the first two planes apart, in an order that depends on the
        // code. The third has both and 0x20 as well: 0x20 + 0x08 + 0x04 = 0x2C.
        BYTE status[3];  // status byte of each header; the device status is unreadable
    } cases[] = {
        {0xCB, 10200, {0x08, 0x04, 0x2C}},
        {0xD1, 10200, {0x08, 0x04, 0x2C}},
        {0xD2, 256, {0x04, 0x08, 0x2C}},
        {0xD3, 8192, {0x04, 0x08, 0x2C}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write({0x1B, c.code}), 1);
        for (int plane = 0; plane < 3; ++plane) {
            // Header and data calls return 0 because the device is dead, yet each moves on to the
            // next stage, so a host that keeps going gets through the three planes.
            const Reply header = read(4);
            EXPECT_EQ(header.result, 0);
            EXPECT_EQ(header.bytes, (Bytes{0x02, c.status[plane]} + le16(c.bytes)))
                << std::hex << int(c.code) << " plane " << plane;
            // The data read must hold the whole plane.
            EXPECT_EQ(read(c.bytes - 1).result, 0);
            EXPECT_EQ(scanner().CommandType, 2);
            EXPECT_EQ(read(c.bytes).result, 0) << std::hex << int(c.code) << ": the device is gone";
            // An ACK opens the header of the next plane. None follows the third, whose data read
            // ends the command.
            if (plane < 2) {
                EXPECT_EQ(write({ACK}), 1);
            }
        }
        EXPECT_TRUE(idle()) << std::hex << int(c.code);
    }
}

TEST_F(Transaction, AbandonedSequenceTakesTheNextCallForItsStage)
{
    set_host_settings(host_settings({.colour = 0x13, .depth = 0}));
    EXPECT_EQ(write({0x1B, 'C'}), 1);
    EXPECT_EQ(read(1).bytes, Bytes{ACK});
    // The host writes a new command where the colour byte belongs.
    EXPECT_EQ(write({0x1B, 'I'}), 1);
    // The first byte of the new command, 0x1B, was taken as the colour and refused. The rest of
    // that command is lost with it, so the host has to send it again.
    EXPECT_EQ(read(1).bytes, Bytes{NAK});
    EXPECT_EQ(ESC_CMD.bC_Data, 0x13);
    EXPECT_TRUE(idle());
}

// A host call shorter than its stage's transfer is refused before anything is read,
// written or sent, and the stage stays: the same call with the full Count then succeeds.
TEST_F(Transaction, ShortHostBuffersAreRefused)
{
    struct Write {
        Bytes bytes;
    };
    struct Read {
        size_t count;
    };
    using Call = std::variant<Write, Read>;
    struct Case {
        const char* name;
        std::vector<Call> lead;
        std::function<void()> device;  // traffic of the lead and the full call
        Call short_call, full_call;
        Bytes full_reply;  // for reads
    };
    // 24 bytes of numbers and 14 single bytes make the 38 of FS W. The block is acceptable as it
    // stands, so the shortened call can only be refused for its length.
    const Bytes fs_w = le32(300) + le32(300) + le32(0) + le32(0) + le32(8) + le32(8) +
                       Bytes{0x13, 8, 0, 0, 0, 4, 0, 0, 0, 128, 0, 0, 0, 0};
    const auto status = [this] { expect_status(); };
    const auto none = [] {};
    const Case cases[] = {
        {"command", {}, none, Write{{}}, Write{{0x1B, 'C'}}, {}},
        {"command code", {}, none, Write{{0x1B}}, Write{{0x1B, 'C'}}, {}},
        {"header", {Write{{0x1B, 'I'}}}, status, Read{3}, Read{4}, {0x02, 0x02, 0x0A, 0x00}},
        {"waiting header", {Write{{0x1B, 'f'}}},
         [this] {
             expect_status();
             expect_status();
         },
         Read{3}, Read{4},
         {0x02, 0x02, 42, 0x00}},
        {"reply data", {Write{{0x1B, 'I'}}, Read{4}}, status, Read{9}, Read{10},
         Bytes{'D', '2', 'R'} + le16(600) + Bytes{'A'} + le16(5100) + le16(7020)},
        {"resolution table", {Write{{0x1B, 'i'}}, Read{4}}, status, Read{45}, Read{46}, {}},
        {"command ACK", {Write{{0x1B, 'C'}}}, none, Read{0}, Read{1}, {ACK}},
        {"one-byte parameter", {Write{{0x1B, 'C'}}, Read{1}}, none, Write{{}}, Write{{0x00}}, {}},
        {"resolution", {Write{{0x1B, 'R'}}, Read{1}}, none, Write{{0x2C, 0x01, 0x2C}},
         Write{{0x2C, 0x01, 0x2C, 0x01}}, {}},
        {"gamma table", {Write{{0x1B, 'z'}}, Read{1}}, none, Write{Bytes(256, 'M')},
         Write{Bytes(257, 'M')}, {}},
        {"all settings", {Write{{0x1C, 'W'}}, Read{1}}, none,
         Write{Bytes(fs_w.begin(), fs_w.end() - 1)}, Write{fs_w}, {}},
        {"result byte", {Write{{0x1B, 'C'}}, Read{1}, Write{{0x00}}}, none, Read{0}, Read{1},
         {ACK}},
        {"immediate ACK", {Write{{0x1B, 'w'}}}, none, Read{0}, Read{1}, {ACK}},
        {"feeder answer", {Write{{0x0C}}}, none, Read{0}, Read{1}, {NAK}},
        {"scanner information", {Write{{0x1C, 'I'}}},
         [this] { expect_identity(counting(28)); }, Read{79}, Read{80}, {}},
        {"status", {Write{{0x1C, 'F'}}},
         [this] {
             expect_status();
             expect_status();
             expect_status();
             dev->expect({0x1E, 0xA1}).answer({0});
         },
         Read{15}, Read{16}, Bytes{0x01} + Bytes(15, 0)},
    };
    for (const Case& c : cases) {
        FreshDevice fresh(*this);
        set_host_settings(host_settings({.colour = 0x13, .depth = 8}));
        // The traffic is queued once, for the lead and the full call. If the short call used up an
        // exchange, the full call would lack it.
        c.device();
        for (const Call& call : c.lead) {
            if (auto* w = std::get_if<Write>(&call)) ASSERT_EQ(write(w->bytes), 1) << c.name;
            else read(std::get<Read>(call).count);
        }
        // Stage, command and settings are kept as the lead left them and compared after the short
        // call, to show that it changed none of them.
        const BYTE stage = scanner().CommandType;
        const BYTE command[2] = {scanner().Command[0], scanner().Command[1]};
        const stESC_CMD settings = ESC_CMD;
        if (auto* w = std::get_if<Write>(&c.short_call)) {
            EXPECT_EQ(write(w->bytes), 0) << c.name;
        } else {
            const Reply r = read(std::get<Read>(c.short_call).count);
            EXPECT_EQ(r.result, 0) << c.name;
            // The buffer still holds its guard bytes, so not even a part of the reply was written
            // to it.
            EXPECT_EQ(r.bytes, Bytes(r.bytes.size(), GUARD)) << c.name;
        }
        EXPECT_EQ(scanner().CommandType, stage) << c.name;
        EXPECT_EQ(scanner().Command[0], command[0]) << c.name;
        EXPECT_EQ(scanner().Command[1], command[1]) << c.name;
        EXPECT_EQ(std::memcmp(&settings, &ESC_CMD, sizeof settings), 0) << c.name;

        if (auto* w = std::get_if<Write>(&c.full_call)) {
            EXPECT_EQ(write(w->bytes), 1) << c.name;
        } else {
            const Reply r = read(std::get<Read>(c.full_call).count);
            EXPECT_EQ(r.result, 1) << c.name;
            if (!c.full_reply.empty()) {
                EXPECT_EQ(r.bytes, c.full_reply) << c.name;
            }
        }
        EXPECT_DEVICE_DONE(fresh.device) << c.name;
        // Some rows end in the middle of a sequence, such as the bare command, so the stage is set
        // back to idle before the next row.
        scanner().CommandType = 0;
    }
}

}  // namespace
