// The tuning tables hold relations that a mistyped entry breaks; the fixed move ramp is the
// motor-table formula's own output.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <tuple>

#include "setup/motion.h"
#include "setup/motor_tables.h"
#include "setup/tables.h"

namespace {

// Recomputes each row's line-to-step ratio by reducing dwR_Sub against steps_per_inch, so a ratio
// left unreduced fails as well as a wrong one. A row of 600 against 800 steps has gcd 200, which
// gives wSn 3, wRn 4 and AccTimeMultpl 64. Rows is deduced from the table, so an added row is
// checked too.
template <std::size_t Rows>
void expect_sub_rows(const stSub_Res (&table)[10][Rows], DWORD steps_per_inch, bool feeder,
                     const char* name)
{
    for (int g = 0; g < 10; ++g) {
        for (std::size_t r = 0; r < Rows; ++r) {
            const stSub_Res& row = table[g][r];
            SCOPED_TRACE(std::string(name) + " group " + std::to_string(g) + " row " +
                         std::to_string(r));
            const DWORD d = std::gcd(row.dwR_Sub, steps_per_inch);
            EXPECT_EQ(row.wSn, row.dwR_Sub / d);
            EXPECT_EQ(row.wRn, steps_per_inch / d);
            EXPECT_EQ(row.AccTimeMultpl, 16u * row.wRn);
            EXPECT_EQ(row.dwAccTime_CH4, row.dwAccTime_CH3);
            // CH1 and CH2 must agree only in the feeder tables; for the flatbed table a difference
            // between them passes.
            if (feeder) {
                EXPECT_EQ(row.dwAccTime_CH1, row.dwAccTime_CH2);
            }
            EXPECT_EQ(row.dwAccTime_CF0, row.dwAccTime_CH1);
        }
        // Each group has to end at the maximum resolution; the order of the rows before it is not
        // checked.
        EXPECT_EQ(table[g][Rows - 1].dwR_Sub, feeder ? ADF_RES_MAX : SUB_RES_MAX)
            << name << " group " << g;
    }
}

template <std::size_t Rows>
void expect_main_rows(const stMain_Res (&table)[10][Rows], DWORD maximum, const char* name)
{
    for (int g = 0; g < 10; ++g) {
        for (std::size_t r = 0; r < Rows; ++r) {
            const stMain_Res& row = table[g][r];
            SCOPED_TRACE(std::string(name) + " group " + std::to_string(g) + " row " +
                         std::to_string(r));
            // The averaging takes the optical resolution down to the host's.
            EXPECT_EQ(row.dwR_ScanMain * row.dwHW_Ave / 100000, row.dwR_Main);
            // 100000 stands for a factor of one: the hardware factor alone already reaches
            // dwR_Main, as 1200 with 50000 gives 600.
            EXPECT_EQ(row.dwSW_Ave, 100000u);
            EXPECT_EQ(row.bLineMode, 1);
        }
        EXPECT_EQ(table[g][Rows - 1].dwR_Main, maximum) << name << " group " << g;
    }
}

}  // namespace

TEST(ResolutionTables, SubScanRowsCarryTheReducedMotorRatioAndItsLineTimeStep)
{
    // At 300 steps per inch a 300 dpi feeder row reduces to 1:1, with a line-time step of 16.
    expect_sub_rows(Sub_Res_Table, 800, false, "Sub_Res_Table");
    expect_sub_rows(Adf_Sub_Res_Table, 300, true, "Adf_Sub_Res_Table");
    expect_sub_rows(Adf_Long_Sub_Res_Table, 300, true, "Adf_Long_Sub_Res_Table");
}

TEST(ResolutionTables, MainRowsAverageTheOpticalResolutionDownToTheHosts)
{
    expect_main_rows(Main_Res_Table, MAIN_RES_MAX, "Main_Res_Table");
    expect_main_rows(Adf_Main_Res_Table, ADF_RES_MAX, "Adf_Main_Res_Table");
}

TEST(ResolutionTables, SensorLayoutSpansEightAndAHalfInchesAndRepeatsPerClockMode)
{
    const DWORD dpi[4] = {1200, 1200, 600, 300};
    for (int mode = 0; mode < 4; ++mode) {
        const stPixel_Layout& l = Ccd_Pixel_Layout[mode];
        // Doubling both sides keeps 8.5 inches in whole numbers: at 1200 dpi, 20400 on each side
        // means 10200 valid pixels.
        EXPECT_EQ(l.wValid * 2, dpi[mode] * 17) << "mode " << mode;
        EXPECT_EQ(l.wAdfValid, l.wValid) << "mode " << mode;
        // The feeder's pixels start right where the flatbed's valid pixels end, without gap or
        // overlap.
        EXPECT_EQ(l.wAdfOrgn, l.wOrigin + l.wValid) << "mode " << mode;
        EXPECT_LT(l.wStart + l.wShield, l.wOrigin) << "mode " << mode;
        const stPixel_Layout& again = Ccd_Pixel_Layout[mode + 4];
        EXPECT_EQ(std::make_tuple(again.wPixDivNum, again.wStart, again.wShield, again.wOrigin,
                                  again.wValid, again.wAdfOrgn, again.wAdfValid, again.wTotalPix),
                  std::make_tuple(l.wPixDivNum, l.wStart, l.wShield, l.wOrigin, l.wValid,
                                  l.wAdfOrgn, l.wAdfValid, l.wTotalPix))
            << "mode " << mode + 4;
    }
}

TEST(MotorTables, FixedMoveRampIsTheFormulasRampTo3412StepsPerSecond)
{
    WORD ramp[128];
    Acc_Ramp(3412.0, 128, 1, ramp);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(PPS3412_128[i], ramp[i]) << "entry " << i;

    // Literal values pin the table independently of Acc_Ramp, so changing formula and table
    // together still fails.
    const WORD head[8] = {2500, 1992, 1706, 1517, 1379, 1274, 1189, 1119};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(PPS3412_128[i], head[i]) << "entry " << i;
    EXPECT_EQ(PPS3412_128[124], 295);
    EXPECT_EQ(PPS3412_128[127], 292);
    // The sum covers the entries between the spot checks. Starting from 0u adds in unsigned int,
    // since 67865 would not fit in 16 bits.
    EXPECT_EQ(std::accumulate(PPS3412_128, PPS3412_128 + 128, 0u), 67865u);
    EXPECT_EQ(PPS_SKIP_USTEP[0], 104);
}
