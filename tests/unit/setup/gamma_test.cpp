// Tone curves, the expansion of a user table to the device's 4096 entries, and the
// feeder's same-gamma check.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "plugin_fixture.h"
#include "setup/gamma_tables.h"

namespace {

using UserTable = std::array<BYTE, 256>;
const Bytes ack_byte = {0x06};
using DeviceTable = std::array<WORD, 4096>;

UserTable identity_table()
{
    UserTable table;
    for (int i = 0; i < 256; ++i) table[i] = static_cast<BYTE>(i);
    return table;
}

class Gamma : public PluginTest {
protected:
    DeviceTable expand(BYTE gamma, UserTable source)
    {
        stScanning_Param param{};
        param.Gamma = gamma;
        DeviceTable out;
        out.fill(0xBEEF);
        scanner().Expand_Gamma(param, out.data(), source.data());
        return out;
    }
};

TEST(GammaCurves, EntriesFollowTheirDefinitions)
{
    EXPECT_EQ(Gamma_Curve_256.wSize, 256);
    EXPECT_EQ(Gamma_Curve_256.Entry[0], 0);
    EXPECT_EQ(Gamma_Curve_256.Entry[1], 257);
    EXPECT_EQ(Gamma_Curve_256.Entry[255], 65535);

    // The written-out curve against its formula, and a few points worked out by hand in case
    // the formula here were mistyped the same way.
    EXPECT_EQ(Gamma_Curve_4096.wSize, 4096);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(Gamma_Curve_4096.Entry[i], static_cast<WORD>(std::floor(65535.0 * std::pow(i / 4095.0, 1.0 / 1.8))))
            << "entry " << i;
    const std::pair<int, int> points[] = {{0, 0},        {1, 645},       {28, 4108},
                                          {2048, 44595}, {4094, 65526}, {4095, 65535}};
    for (auto [i, value] : points) EXPECT_EQ(Gamma_Curve_4096.Entry[i], value) << "entry " << i;
    EXPECT_TRUE(std::is_sorted(std::begin(Gamma_Curve_4096.Entry), std::end(Gamma_Curve_4096.Entry)));

    EXPECT_EQ(Gamma_Table_Address[0], 0x380000u);
    EXPECT_EQ(Gamma_Table_Address[1], 0x382000u);
    EXPECT_EQ(Gamma_Table_Address[2], 0x384000u);
}

TEST_F(Gamma, IdentityThroughTheLinearCurveIsNearlyIdentity)
{
    const DeviceTable out = expand(3, identity_table());
    for (int x = 0; x < 4096; ++x) ASSERT_EQ(out[x], std::min(4095, x + (x >> 8))) << "entry " << x;
}

TEST_F(Gamma, IdentityThroughTheToneCurveIsTheCurveInTwelveBits)
{
    // The first stage of an identity table is exact, so only the curve remains.
    const DeviceTable out = expand(4, identity_table());
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(out[i], Gamma_Curve_4096.Entry[i] >> 4) << "entry " << i;
}

TEST_F(Gamma, FlatEndIsNotRaisedToFullScale)
{
    UserTable table = identity_table();
    table[254] = table[255] = 200;
    const DeviceTable out = expand(3, table);
    EXPECT_EQ(out[4079], 3212);  // working entry 4094
    EXPECT_EQ(out[4095], 3212);  // working entry 4095, a copy of 4094 since 3212 <= 4080

    // From 240 to 255 the working entry 4094 is 3855 + 15 x 240 / 16 = 4080 exactly: still
    // not raised.
    table[254] = 240;
    table[255] = 255;
    EXPECT_EQ(expand(3, table)[4095], 4080);
    table[254] = 241;
    EXPECT_EQ(expand(3, table)[4095], 4095);
}

TEST_F(Gamma, ReversedTableRunsFromFullScaleToOne)
{
    UserTable table;
    for (int i = 0; i < 256; ++i) table[i] = static_cast<BYTE>(255 - i);
    const DeviceTable out = expand(3, table);
    EXPECT_EQ(out[0], 4095);
    EXPECT_EQ(out[1], 4094);
    EXPECT_EQ(out[4095], 1);
}

TEST_F(Gamma, NegativeSlopesTruncateThenFloor)
{
    // Entries 0..15 are 1, the rest 0: the step 16 -> 0 spans 17 positions (240..256), so
    // the slope is -256 / 17, truncated to -15, and each position floors 16 - 15 j / 16.
    UserTable table{};
    for (int i = 0; i < 16; ++i) table[i] = 1;
    const DeviceTable linear = expand(3, table);
    EXPECT_EQ(linear[239], 16);
    EXPECT_EQ(linear[240], 16);
    EXPECT_EQ(linear[241], 15);  // floor(-15 / 16) = -1, not 0
    EXPECT_EQ(linear[255], 1);
    EXPECT_EQ(linear[256], 0);   // working entry 257
    // Working entry 256 is 1, not 0: the slope was truncated towards zero. The tone curve
    // reaches it at input 28.
    EXPECT_EQ(expand(4, table)[28], 1);
}

TEST_F(Gamma, UnknownSelectionLeavesTheTable)
{
    for (BYTE gamma : {0, 2, 5, 0xFF}) {
        const DeviceTable out = expand(gamma, identity_table());
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](WORD w) { return w == 0xBEEF; }))
            << "gamma " << int(gamma);
    }
}

TEST_F(Gamma, CheckSameGammaComparesAndRemembers)
{
    Scanner& s = scanner();
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) s.GammaTable[c][i] = s.PreGammaTable[c][i] = static_cast<BYTE>(i);
    EXPECT_EQ(s.Check_Same_Gamma(), 1);
    EXPECT_EQ(s.bADFSameGamma, 1);
    EXPECT_EQ(s.UserGamma_OE[0], 10);
    EXPECT_EQ(s.UserGamma_OE[2], 10);

    // One changed entry in the last table is enough, and the new tables are kept.
    s.GammaTable[2][255] = 7;
    EXPECT_EQ(s.Check_Same_Gamma(), 1);
    EXPECT_EQ(s.bADFSameGamma, 0);
    EXPECT_EQ(std::memcmp(s.PreGammaTable, s.GammaTable, sizeof s.GammaTable), 0);

    // The next page with the same tables matches again.
    EXPECT_EQ(s.Check_Same_Gamma(), 1);
    EXPECT_EQ(s.bADFSameGamma, 1);
}

TEST_F(Gamma, RepeatedFeederPageBuildsNothing)
{
    Scanner& s = scanner();
    for (int c = 0; c < 3; ++c) std::memcpy(s.GammaTable[c], identity_table().data(), 256);
    s.bADFSameParam = s.bADFSameGamma = 1;
    stScanning_Param param{};
    param.bADF_Scan = 1;
    param.Gamma = 3;
    param.bC_Data = 0x13;
    EXPECT_EQ(s.Build_Gamma_Tables(param), 1);
    EXPECT_EQ(s.GammaTable_4096[0][4095], 0);  // not rebuilt
    EXPECT_TRUE(device.transfers().empty()) << device.report();
}

TEST_F(Gamma, BuildDownloadsThreeTablesAndStopsAtARefusal)
{
    // Monochrome (0x20): all three device tables come from the first user table.
    Scanner& s = scanner();
    std::memcpy(s.GammaTable[0], identity_table().data(), 256);
    stScanning_Param param{};
    param.Gamma = 3;
    param.bC_Data = 0x20;
    Bytes expanded;
    for (int x = 0; x < 4096; ++x) {
        const int v = std::min(4095, x + (x >> 8));
        expanded.push_back(static_cast<BYTE>(v));
        expanded.push_back(static_cast<BYTE>(v >> 8));
    }
    for (BYTE high : {0x00, 0x20, 0x40}) {
        device.expect({0x1E, 0x84}).answer(ack_byte)
            .expect({0x02, 0x00, high, 0x38, 0x00, 0x00, 0x20, 0x00}, "header")
            .expect(expanded, "entries").answer({0x00});
    }
    EXPECT_EQ(s.Build_Gamma_Tables(param), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(s.GammaTable_4096[0][4095], 4095);

    // A table the device refuses fails the build: no image with the old tables follows.
    ScriptedDevice refusing;
    refusing.connect();
    refusing.expect({0x1E, 0x84}, "red table").answer({0x15});
    EXPECT_EQ(s.Build_Gamma_Tables(param), 0);
    EXPECT_DEVICE_DONE(refusing);

    // Colour: each table from its own user table.
    ScriptedDevice colour;
    colour.connect();
    std::memset(s.GammaTable[2], 0, 256);
    param.bC_Data = 0x13;
    colour.expect({0x1E, 0x84}).answer({0x15});
    EXPECT_FALSE(s.Build_Gamma_Tables(param));
    EXPECT_EQ(s.GammaTable_4096[0][4095], 4095);
    EXPECT_EQ(s.GammaTable_4096[2][4095], 0);
}

}  // namespace
