/*
 * Checks how values sent by the host are tested and stored in the shared ESC_CMD settings. The
 * usual path is the command, an ACK, the parameter bytes and one answer byte; setting() runs it
 * and gives back the result of the call and that answer. Accepting one value can change others: a
 * source resets the resolution, and a resolution resets the area and its limits, so the order of
 * commands matters. FS W sends source, colour, depth, resolution, area and more in one 38-byte
 * block and stops at the first refused part.
 */
#include <cstring>

#include "host_fixture.h"
#include "interpreter/settings.h"

namespace {

constexpr BYTE ACK = 0x06;
constexpr BYTE NAK = 0x15;

class Settings : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        set_host_settings(host_settings({.source = 0, .colour = 0x13, .depth = 8}));
    }
    // Two 16-bit little-endian numbers, so 300 travels as 0x2C, 0x01 and nothing above 65535 can
    // be asked for this way; larger values need FS W.
    Setting resolution(unsigned main, unsigned sub)
    {
        return setting({0x1B, 'R'}, le16(main) + le16(sub));
    }
    Setting area(unsigned x, unsigned y, unsigned w, unsigned h)
    {
        return setting({0x1B, 'A'}, le16(x) + le16(y) + le16(w) + le16(h));
    }
    void attach_feeder() { scanner().Scanner_Model = 1; }
};

TEST_F(Settings, CheckScanAreaIsExact)
{
    // A length passes when it is a multiple of the step, at least one step, no more than max, and
    // ends within actual when the offset is added. The offset need not be a multiple: 2 + 2544 =
    // 2546 fits in 2552. In 32 bits 0xFFFFFFF8 + 16 wraps to 8 and 5 - 10 wraps to 4294967291, so
    // neither a plain sum nor a plain difference would refuse those rows.
    struct Case {
        DWORD skip, length, max, actual;
        WORD step;
        BYTE expected;
    } cases[] = {
        {0, 2550, 4000, 2552, 8, 0},          // not a multiple of the step
        {2, 2544, 4000, 2552, 8, 1},
        {16, 2544, 4000, 2552, 8, 0},         // 16 + 2544 > 2552
        {0, 2552, 2544, 2552, 8, 0},          // longer than the maximum
        {0, 0, 100, 100, 1, 0},               // shorter than one step
        {10, 8, 100, 5, 8, 0},                // offset beyond the line: no wrap-around
        {0xFFFFFFF8u, 16, 100, 100, 8, 0},    // offset + length past 2^32: no wrap-around
        {0xFFFFFFF0u, 8, 0xFFFFFFFFu, 0xFFFFFFFFu, 8, 1},
        {0, 8, 100, 100, 0, 0},               // a step of 0 is refused, not divided by
    };
    for (const Case& c : cases)
        EXPECT_EQ(Check_Scan_Area(c.skip, c.length, c.max, c.step, c.actual), c.expected)
            << c.skip << " + " << c.length << " max " << c.max << " actual " << c.actual;
}

TEST_F(Settings, ResolutionAcceptance)
{
    // The main resolution must be in the list of the selected source, while the sub-scan one also
    // takes 75, 100 and 200. The refused 675, 2475 and 65475 are 9, 33 and 873 times 75, so
    // divisibility by 75 is not enough and the upper limit has to be tested. An attached feeder
    // changes nothing while the flatbed is selected: 900 passes for model 1 with option 0.
    struct Case {
        BYTE model, option;
        unsigned main, sub;
        BYTE expected;
    } cases[] = {
        {0, 0, 300, 300, ACK},   {0, 0, 1200, 2400, ACK}, {0, 0, 225, 75, ACK},
        {0, 0, 300, 100, ACK},   {0, 0, 300, 200, ACK},   {0, 0, 300, 110, NAK},
        {0, 0, 300, 0, NAK},     // a zero sub-scan resolution divides by zero later
        {0, 0, 0, 300, NAK},     {0, 0, 400, 300, NAK},   {0, 0, 100, 100, NAK},
        {0, 0, 300, 2475, NAK},  // above the highest listed sub-scan resolution
        {0, 0, 300, 65475, NAK},
        {1, 1, 600, 600, ACK},   {1, 1, 600, 675, NAK},   {1, 1, 150, 100, ACK},
        {1, 1, 900, 300, NAK},   {1, 0, 900, 300, ACK},   {1, 0, 600, 2400, ACK},
        {0, 1, 150, 150, NAK},   // feeder selected but none attached: every value refused
        {0, 2, 300, 300, NAK},
    };
    for (const Case& c : cases) {
        scanner().Scanner_Model = c.model;
        // 1 and 2 are not acceptable resolutions, so they show that a refused pair left both
        // values alone, even where one half was fine, as in 300 x 110.
        set_host_settings(host_settings({.source = c.option, .main_dpi = 1, .sub_dpi = 2}));
        const Setting s = resolution(c.main, c.sub);
        EXPECT_EQ(s.result, 1);
        EXPECT_EQ(s.answer, c.expected) << c.main << " x " << c.sub << " option " << int(c.option);
        const bool stored = c.expected == ACK;
        EXPECT_EQ(ESC_CMD.dwR_Main, stored ? c.main : 1u);
        EXPECT_EQ(ESC_CMD.dwR_Sub, stored ? c.sub : 2u);
    }
}

TEST_F(Settings, ResolutionSetsTheMaximumArea)
{
    // The width is 8.5 times the main resolution, cut to a whole number: 225 gives 1912.5 and so
    // 1912. One-bit lines are cut further to a multiple of 8, 2550 to 318 x 8 = 2544, but
    // actual_width keeps the 2550. Flatbed lengths scale from 14056 lines at 1200, so 200 gives
    // 2342.67 and is stored as 2342.
    struct Case {
        BYTE model, option, colour, depth;
        unsigned main, sub;
        DWORD width, length, actual_width;
    } cases[] = {
        {0, 0, 0x13, 8, 300, 300, 2550, 3514, 2550},
        {0, 0, 0x00, 1, 300, 300, 2544, 3514, 2550},   // one-bit lines are whole bytes
        {0, 0, 0x13, 16, 1200, 1200, 10200, 14056, 10200},
        {0, 0, 0x00, 1, 150, 150, 1272, 1757, 1275},
        {0, 0, 0x00, 8, 225, 100, 1912, 1171, 1912},
        {0, 0, 0x00, 8, 300, 200, 2550, 2342, 2550},
        {0, 0, 0x00, 8, 300, 2400, 2550, 28112, 2550},  // the highest resolution
        {1, 1, 0x13, 8, 600, 600, 5100, 8408, 5100},    // the longer feeder page
        {1, 0, 0x13, 8, 600, 1200, 5100, 14056, 5100},
    };
    for (const Case& c : cases) {
        scanner().Scanner_Model = c.model;
        // The offsets start at 7 so that their reset to 0 by the resolution command can be seen.
        set_host_settings(
            host_settings({.source = c.option, .colour = c.colour, .depth = c.depth, .x = 7, .y = 7}));
        ASSERT_EQ(resolution(c.main, c.sub).answer, ACK) << c.main;
        EXPECT_EQ(ESC_CMD.dwS_Main, 0u);
        EXPECT_EQ(ESC_CMD.dwS_Sub, 0u);
        EXPECT_EQ(ESC_CMD.dwA_Main, c.width) << c.main << " depth " << int(c.depth);
        EXPECT_EQ(ESC_CMD.dwA_Sub, c.length) << c.sub;
        EXPECT_EQ(scanner().actual_m_max_area, c.actual_width);
    }
}

TEST_F(Settings, AreaChecksAgainstTheResolution)
{
    // This gives the limits the cases run against, 2550 by 3514. Offset plus size may reach a
    // limit but not pass it: 14 + 3500 = 3514 is taken, 15 + 3500 is not.
    ASSERT_EQ(resolution(300, 300).answer, ACK);
    struct Case {
        unsigned x, y, w, h;
        BYTE expected;
    } cases[] = {
        {0, 0, 2544, 3514, ACK}, {8, 0, 2544, 3514, NAK},  // 8 + 2544 > 2550
        {0, 0, 2551, 100, NAK},  {0, 0, 10728, 100, NAK}, {0, 0, 0, 100, NAK},
        {0, 0, 8, 0, NAK},       {0, 14, 8, 3500, ACK},   {0, 15, 8, 3500, NAK},
        {6, 3513, 2544, 1, ACK},
    };
    for (const Case& c : cases) {
        // At 300 dpi as the resolution command left it, with an area of its own.
        set_host_settings(host_settings(
            {.main_dpi = 300, .sub_dpi = 300, .x = 1, .y = 1, .width = 1, .length = 1}));
        set_accepted_area_lines(1);
        const Setting s = area(c.x, c.y, c.w, c.h);
        EXPECT_EQ(s.result, 1);
        EXPECT_EQ(s.answer, c.expected) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        const bool stored = c.expected == ACK;
        EXPECT_EQ(ESC_CMD.dwS_Main, stored ? c.x : 1u);
        EXPECT_EQ(ESC_CMD.dwS_Sub, stored ? c.y : 1u);
        EXPECT_EQ(ESC_CMD.dwA_Main, stored ? c.w : 1u);
        EXPECT_EQ(ESC_CMD.dwA_Sub, stored ? c.h : 1u);
        EXPECT_EQ(Area_Line_Count, stored ? c.h : 1u);
    }
}

TEST_F(Settings, AreaBeforeAnyResolutionIsRefused)
{
    // Without a start-up the limits have no resolution to come from.
    EXPECT_EQ(area(0, 0, 8, 1).answer, NAK);
}

TEST_F(Settings, SingleByteSettings)
{
    using E = stESC_CMD;
    const struct {
        const char* name;
        // colour is the setting in force before the command, because two checks depend on it: a
        // depth of 1 is refused with 0x13 but taken with 0x00 and 0x10, and 10 lines are refused
        // with 0x12 but taken with 0x13.
        BYTE code, colour, value, expected;
        BYTE E::*field;
        // What the field holds afterwards: the old value after a NAK, and after an ACK not always
        // the value sent, as mode 1 is acknowledged but stored as 0.
        BYTE stored;
    } cases[] = {
        {"colour 0x00", 'C', 0x13, 0x00, ACK, &E::bC_Data, 0x00},
        {"colour 0x10", 'C', 0x13, 0x10, ACK, &E::bC_Data, 0x10},
        {"colour 0x12", 'C', 0x13, 0x12, ACK, &E::bC_Data, 0x12},
        {"colour 0x20", 'C', 0x13, 0x20, ACK, &E::bC_Data, 0x20},
        {"colour 0x30", 'C', 0x12, 0x30, ACK, &E::bC_Data, 0x30},
        {"colour 0x11", 'C', 0x13, 0x11, NAK, &E::bC_Data, 0x13},
        {"colour 0x40", 'C', 0x13, 0x40, NAK, &E::bC_Data, 0x13},
        {"depth 1 colour", 'D', 0x13, 1, NAK, &E::bD_Data, 8},
        {"depth 1 mono", 'D', 0x00, 1, ACK, &E::bD_Data, 1},
        {"depth 1 red", 'D', 0x10, 1, ACK, &E::bD_Data, 1},
        {"depth 16", 'D', 0x13, 16, ACK, &E::bD_Data, 16},
        {"depth 12", 'D', 0x00, 12, NAK, &E::bD_Data, 8},
        {"lines 10 planes", 'd', 0x12, 10, NAK, &E::bLineCounter, 0xEE},
        {"lines 9 planes", 'd', 0x12, 9, ACK, &E::bLineCounter, 9},
        {"lines 0 planes", 'd', 0x12, 0, ACK, &E::bLineCounter, 0},
        {"lines 10 pixels", 'd', 0x13, 10, ACK, &E::bLineCounter, 10},
        {"mode 1", 'g', 0x13, 1, ACK, &E::bG_Data, 0},
        {"mode 2", 'g', 0x13, 2, NAK, &E::bG_Data, 0xEE},
        {"film 0", 'N', 0x13, 0, ACK, &E::bN_Data, 0},
        {"film 1", 'N', 0x13, 1, NAK, &E::bN_Data, 0xEE},
        {"threshold", 't', 0x13, 200, ACK, &E::bThreshold, 200},
        {"gamma 3", 'Z', 0x13, 3, ACK, &E::bZ_Data, 3},
        {"gamma 4", 'Z', 0x13, 4, ACK, &E::bZ_Data, 4},
        {"gamma 5", 'Z', 0x13, 5, NAK, &E::bZ_Data, 0xEE},
        {"shading", 0xCC, 0x13, 0x0D, ACK, &E::bShading, 0x0D},
    };
    for (const auto& c : cases) {
        stESC_CMD start = host_settings({.colour = c.colour, .depth = 8});
        start.bLineCounter = start.bG_Data = start.bN_Data = start.bZ_Data = 0xEE;
        set_host_settings(start);
        const Setting s = setting({0x1B, c.code}, {c.value});
        EXPECT_EQ(s.result, 1) << c.name;
        EXPECT_EQ(s.answer, c.expected) << c.name;
        EXPECT_EQ(ESC_CMD.*c.field, c.stored) << c.name;
        EXPECT_TRUE(idle()) << c.name;
    }
}

TEST_F(Settings, GammaTables)
{
    // One selector byte and 256 entries. M fills the three tables at once, b only the one at index
    // 2, and an unknown selector such as X is refused.
    Bytes table = Bytes{'M'} + counting(256, 3);
    std::memset(scanner().UserGamma_OE, 0, 3);
    Setting s = setting({0x1B, 'z'}, table);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.answer, ACK);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(Bytes(scanner().GammaTable[c], scanner().GammaTable[c] + 256), counting(256, 3))
            << c;
        EXPECT_EQ(scanner().UserGamma_OE[c], 10);
    }

    s = setting({0x1B, 'z'}, Bytes{'b'} + Bytes(256, 0x44));
    EXPECT_EQ(s.answer, ACK);
    EXPECT_EQ(scanner().GammaTable[2][255], 0x44);
    // Entry 255 of the first ramp is 3 + 255 = 258, which a byte holds as 2; table 1 must still
    // have it after table 2 was replaced.
    EXPECT_EQ(scanner().GammaTable[1][255], BYTE(3 + 255));

    s = setting({0x1B, 'z'}, Bytes{'X'} + Bytes(256, 0x99));
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.answer, NAK);
    for (int c = 0; c < 3; ++c) EXPECT_NE(scanner().GammaTable[c][0], 0x99) << c;
}

TEST_F(Settings, OptionUnit)
{
    struct Case {
        BYTE model, value, expected, option_after;
        bool resolution_reset;
    } cases[] = {
        {0, 0, ACK, 0, true},  {1, 0, ACK, 0, true}, {1, 1, ACK, 1, true},
        {0, 1, NAK, 0, false},  // no feeder: refused, and the flatbed stays selected
        {1, 2, NAK, 7, false},
    };
    for (const Case& c : cases) {
        scanner().Scanner_Model = c.model;
        // Source 7 is neither choice, so the outcome shows what was written: asking for a feeder
        // that is not there sets the option to 0, while the unknown value 2 leaves the 7 in place.
        set_host_settings(host_settings({.source = 7, .main_dpi = 300, .sub_dpi = 300}));
        const Setting s = setting({0x1B, 'e'}, {c.value});
        EXPECT_EQ(s.result, 1);
        EXPECT_EQ(s.answer, c.expected) << int(c.model) << " " << int(c.value);
        EXPECT_EQ(ESC_CMD.bOption, c.option_after);
        // An accepted source puts the resolution back to 100 and the area to its full size there:
        // 850 wide, with 1171 lines for the flatbed or 1401 for the feeder.
        EXPECT_EQ(ESC_CMD.dwR_Main, c.resolution_reset ? 100u : 300u);
        if (c.resolution_reset) {
            EXPECT_EQ(ESC_CMD.dwA_Main, 850u);
            EXPECT_EQ(ESC_CMD.dwA_Sub, c.value ? 1401u : 1171u);
        }
    }
}

TEST_F(Settings, WarmupCancelAtTheNextOption)
{
    struct Case {
        // lamp is the device's lamp status. Without a feeder the cancel is sent when its bit 0 is
        // clear (0x00, 0x12) and not when it is set (0x01, 0x13).
        BYTE model, value, lamp;
        bool cancel_sent;
    } cases[] = {
        {0, 0, 0x00, true},  {0, 0, 0x12, true},  // flatbed lamp warming up, flatbed chosen
        {0, 0, 0x01, false}, {0, 0, 0x13, false},
        {1, 0, 0x00, false},  // with a feeder the warm-up is never cut short here
    };
    for (const Case& c : cases) {
        ScriptedDevice local;
        local.connect();
        scanner().Scanner_Model = c.model;
        // ESC w sends nothing to the device. It sets bit 0x80 in Cancel_Warmup, and the next
        // source command reads the lamp, decides, and clears the flag whether or not a cancel was
        // sent.
        ASSERT_EQ(write({0x1B, 'w'}), 1);
        EXPECT_EQ(read(1).bytes, Bytes{ACK});
        EXPECT_EQ(scanner().Cancel_Warmup & 0x80, 0x80);
        local.expect({0x1E, 0xA1}, "lamp status").answer({c.lamp});
        if (c.cancel_sent) local.expect({0x1E, 0x77}, "cancel warm-up").answer({ACK});
        const Setting s = setting({0x1B, 'e'}, {c.value});
        EXPECT_EQ(s.result, 1);
        EXPECT_EQ(s.answer, ACK);
        EXPECT_EQ(scanner().Cancel_Warmup, 0);
        EXPECT_DEVICE_DONE(local);
    }
}

TEST_F(Settings, WarmupCancelDeviceFailures)
{
    // Each exchange fails in turn: the write fails, the request stays pending and the
    // option that was accepted is still reported as accepted.
    for (int failing = 0; failing < 3; ++failing) {
        ScriptedDevice local;
        local.connect();
        scanner().Cancel_Warmup = 0x80;
        if (failing == 0) local.fail("lamp status command");
        // A lamp status of 0x00 makes the cancel due, so the second and third rounds get as far as
        // its answer, once a NAK and once a failed read.
        if (failing >= 1) local.expect({0x1E, 0xA1}).answer({0x00});
        if (failing == 1) local.expect({0x1E, 0x77}).answer({NAK}, "cancel refused");
        if (failing == 2) local.expect({0x1E, 0x77}).fail("cancel acknowledgement");
        const Setting s = setting({0x1B, 'e'}, {0});
        EXPECT_EQ(s.result, 0) << failing;
        EXPECT_EQ(s.answer, ACK) << failing;
        EXPECT_EQ(scanner().Cancel_Warmup, 0x80) << failing;
        EXPECT_DEVICE_DONE(local);
    }
}

// The 38 bytes of FS W, laid out like the device's scan parameter block.
Bytes fs_block(unsigned rm, unsigned rs, unsigned x, unsigned y, unsigned w, unsigned h,
               BYTE colour, BYTE depth, BYTE option)
{
    // Six 32-bit numbers take offsets 0 to 23; the resize fills the rest up to 37 with zeros
    // before the single bytes are set.
    Bytes b = le32(rm) + le32(rs) + le32(x) + le32(y) + le32(w) + le32(h);
    b.resize(38);
    b[24] = colour;
    b[25] = depth;
    b[26] = option;
    b[27] = 1;   // mode, stored as 0
    b[28] = 6;   // line counter
    b[29] = 4;   // gamma
    b[33] = 77;  // threshold
    b[37] = 0;   // film
    return b;
}

TEST_F(Settings, FsWriteAppliesEveryPart)
{
    stESC_CMD start = host_settings({});
    start.bG_Data = 9;
    set_host_settings(start);
    // The source resets the resolution to 100 and the resolution resets the area, so the sent
    // values survive only if they are applied in the order source, resolution, area. The area
    // fits: 16 + 4800 is within the 5100 of 600 dpi, and 32 + 12000 within the 14056 of 1200.
    const Setting s = setting({0x1C, 'W'}, fs_block(600, 1200, 16, 32, 4800, 12000, 0x12, 16, 0));
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.answer, ACK);
    EXPECT_EQ(ESC_CMD.dwR_Main, 600u);
    EXPECT_EQ(ESC_CMD.dwR_Sub, 1200u);
    EXPECT_EQ(ESC_CMD.dwS_Main, 16u);
    EXPECT_EQ(ESC_CMD.dwS_Sub, 32u);
    EXPECT_EQ(ESC_CMD.dwA_Main, 4800u);
    EXPECT_EQ(ESC_CMD.dwA_Sub, 12000u);
    EXPECT_EQ(Area_Line_Count, 12000u);
    EXPECT_EQ(ESC_CMD.bC_Data, 0x12);
    EXPECT_EQ(ESC_CMD.bD_Data, 16);
    EXPECT_EQ(ESC_CMD.bOption, 0);
    EXPECT_EQ(ESC_CMD.bG_Data, 0);
    EXPECT_EQ(ESC_CMD.bLineCounter, 6);
    EXPECT_EQ(ESC_CMD.bZ_Data, 4);
    EXPECT_EQ(ESC_CMD.bThreshold, 77);
    EXPECT_EQ(ESC_CMD.bN_Data, 0);
}

TEST_F(Settings, FsWriteStopsAtTheFirstRefusal)
{
    struct Case {
        const char* name;
        Bytes block;
        // 100 means the source was accepted and reset it before a later part was refused, 1200
        // that the source itself was refused, and 300 that the resolution was stored and the area
        // refused.
        DWORD resolution;  // what dwR_Main holds afterwards
        BYTE colour;       // what bC_Data holds afterwards
    } cases[] = {
        // The option part runs first and stays applied.
        {"colour", fs_block(300, 300, 0, 0, 8, 8, 0x11, 8, 0), 100, 0x13},
        {"depth", fs_block(300, 300, 0, 0, 8, 8, 0x12, 1, 0), 100, 0x12},
        {"zero sub resolution", fs_block(300, 0, 0, 0, 8, 8, 0x13, 8, 0), 100, 0x13},
        {"feeder on a flatbed", fs_block(300, 300, 0, 0, 8, 8, 0x13, 8, 1), 1200, 0x13},
        // One-bit areas are whole bytes wide; the depth set in the same block counts.
        {"one-bit width", fs_block(300, 300, 0, 0, 9, 8, 0x00, 1, 0), 300, 0x00},
        // 32-bit offsets must not wrap around the end of the line.
        {"wrapping offset", fs_block(300, 300, 0xFFFFFFF8u, 0, 16, 8, 0x13, 8, 0), 300, 0x13},
    };
    for (const Case& c : cases) {
        set_host_settings(
            host_settings({.colour = 0x13, .depth = 8, .main_dpi = 1200, .line_counter = 0xEE}));
        const Setting s = setting({0x1C, 'W'}, c.block);
        // Unlike the single commands, which return 1 with a NAK, FS W returns 0 on a refusal. The
        // line counter still at 0xEE shows that it is handled after the area and not reached once
        // a part is refused.
        EXPECT_EQ(s.result, 0) << c.name;
        EXPECT_EQ(s.answer, NAK) << c.name;
        EXPECT_EQ(ESC_CMD.dwR_Main, c.resolution) << c.name;
        EXPECT_EQ(ESC_CMD.bC_Data, c.colour) << c.name;
        EXPECT_EQ(ESC_CMD.bLineCounter, 0xEE) << c.name;
    }
}

TEST_F(Settings, FsWriteTakesTheLongestAreaOfTheHighestResolution)
{
    Setting s = setting({0x1C, 'W'}, fs_block(300, 2400, 0, 0, 2550, 28112, 0x13, 8, 0));
    EXPECT_EQ(s.answer, ACK);
    EXPECT_EQ(ESC_CMD.dwA_Sub, 28112u);
    s = setting({0x1C, 'W'}, fs_block(300, 2400, 0, 0, 2550, 28113, 0x13, 8, 0));
    EXPECT_EQ(s.answer, NAK);
    // 32 bits wide, but past the highest resolution: the rings of 75 x 32768 dpi would not fit.
    s = setting({0x1C, 'W'}, fs_block(1200, 75 * 32768u, 0, 0, 10200, 1, 0x13, 16, 0));
    EXPECT_EQ(s.answer, NAK);
}

TEST_F(Settings, FsWriteReportsAFailedWarmupCancel)
{
    scanner().Cancel_Warmup = 0x80;
    // The cancel belongs to the source part, which runs first, yet its failure does not stop the
    // parts after it: the resolution is still stored, and the lost exchange shows in the result
    // alone.
    device.fail("lamp status");
    const Setting s = setting({0x1C, 'W'}, fs_block(300, 300, 0, 0, 8, 8, 0x13, 8, 0));
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.answer, ACK);  // the settings themselves were all taken
    EXPECT_EQ(ESC_CMD.dwR_Main, 300u);
    EXPECT_DEVICE_DONE(device);
}

}  // namespace
