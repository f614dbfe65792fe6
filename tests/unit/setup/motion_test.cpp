// Motor speed and drive mode, the move of a scan, the skip before the first line, the
// step-period ramps, the separate moves and the preview check.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "plugin_fixture.h"
#include "scan_state.h"
#include "setup/motor_tables.h"
#include "setup_script.h"

using setup_script::carriage_move;
using setup_script::le;
using setup_script::words;

namespace {

// One line time and what it must give. The speed is 1000000 * rn / (sn * acc_time), rounded down:
// 3:8 at 3072 is 8000000 / 9216 = 868. On the flatbed the cases put 1501 and above in mode 0, 801
// to 1500 in mode 1, and 800 and below in mode 2.
struct SpeedCase {
    BYTE sn, rn;
    DWORD acc_time;
    BOOL feeder;
    DWORD speed;
    BYTE drive_mode;
    BYTE low_speed;
};

// Pairs of cases sit on both sides of each limit: 1500 and 1501, 800 and 801, and for the feeder
// 409 and 410, where the low-speed value changes from 0x80 to 0. The feeder keeps mode 1 even at
// 409, a speed range in which the flatbed takes mode 2.
const SpeedCase speed_cases[] = {
    {3, 8, 3072, 0, 868, 1, 0},    // flatbed colour 300 dpi
    {3, 8, 1920, 0, 1388, 1, 0},   // monochrome 300 by 300
    {3, 16, 2304, 0, 2314, 0, 0},  // monochrome 300 by 150
    {3, 4, 4224, 0, 315, 2, 0},    // colour 16 bit 600 by 600
    {1, 3, 2000, 0, 1500, 1, 0},  {1, 3, 1998, 0, 1501, 0, 0},   {1, 8, 10000, 0, 800, 2, 0},
    {1, 8, 9987, 0, 801, 1, 0},   {1, 1, 2444, 1, 409, 1, 0x80}, {1, 1, 2439, 1, 410, 1, 0},
    {1, 2, 2112, 1, 946, 1, 0},
};

}  // namespace

TEST_F(PluginTest, SpeedFromLineTimeChoosesTheDriveMode)
{
    for (const SpeedCase& c : speed_cases) {
        SCOPED_TRACE(std::to_string(c.sn) + ":" + std::to_string(c.rn) + " at " +
                     std::to_string(c.acc_time));
        stScanning_Param p{};
        p.bTgSn = c.sn;
        p.bTgRn = c.rn;
        p.bADF_Scan = c.feeder;
        // Neither 0 nor 0x80, so a case passes only if the call writes the value itself, the zero
        // included.
        set_feeder_low_speed(0x55);
        EXPECT_EQ(scanner().Speed_From_Acc_Time(p, c.acc_time), c.speed);
        EXPECT_EQ(Motor_Speed.Motor_Drive_mode, c.drive_mode);
        EXPECT_EQ(Adf_Low_Speed, c.low_speed);
    }
}

TEST_F(PluginTest, MotorSpeedSetsLineTimeStepPeriodAndFeederRamps)
{
    // u_step is the line time divided by 4 at 150 and 200, by 8 at the feeder's 300 and 400, and
    // by 16 at 600 and at the flatbed's 300, rounded down: 3006 / 4 = 751.
    struct Case {
        BOOL feeder;
        DWORD r_sub;
        BYTE sn, rn;
        DWORD acc_time;
        DWORD u_step, speed;
        BYTE acc_count, dec_count;
    };
    // The last two cases straddle the ramp limit: 3000 gives 3000000 / 6000 = 500 and the counts
    // 48 and 1, while 3006 gives 499 and the counts 1 and 1. The flatbed case expects both counts
    // to be cleared.
    const Case cases[] = {
        {0, 300, 3, 8, 3072, 192, 868, 0, 0},   {1, 150, 1, 2, 2112, 528, 946, 48, 1},
        {1, 300, 1, 1, 2752, 344, 363, 1, 1},   {1, 600, 2, 1, 3840, 240, 130, 1, 1},
        {1, 400, 1, 1, 1000, 125, 1000, 48, 1}, {1, 200, 2, 3, 3000, 750, 500, 48, 1},
        {1, 200, 2, 3, 3006, 751, 499, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.r_sub) + (c.feeder ? " feeder" : " flatbed"));
        stScanning_Param p{};
        p.bADF_Scan = c.feeder;
        p.dwR_Sub = c.r_sub;
        p.bTgSn = c.sn;
        p.bTgRn = c.rn;
        set_line_time(c.acc_time);
        // No case expects a 9, so a count that the call leaves unwritten shows up.
        set_feeder_ramps(9, 9);
        EXPECT_EQ(scanner().Set_Motor_Speed(p), 1);
        EXPECT_EQ(Ccd_Drive.Shift_Time, c.acc_time);
        EXPECT_EQ(Ccd_Drive.Config, 0x2A);
        EXPECT_EQ(Motor_Speed.u_step_period, c.u_step);
        EXPECT_EQ(Motor_Speed.Speed_in_PPS, c.speed);
        EXPECT_EQ(Adf_Acc_Count, c.acc_count);
        EXPECT_EQ(Adf_Dec_Count, c.dec_count);
    }
}

namespace {

// Inputs and expected description of one move. Captures (types 5 and 6) take their length from
// a_sub, the scan (type 7) from total_lines; either is turned into steps by rn / sn, rounded down,
// and the stable steps are added. For the first capture that is 32 / 3 = 10, plus 4, so 14.
// step_before and step_after are readings of the carriage's step counter around the calibration.
struct ControlCase {
    const char* name;
    BYTE scan_type;
    BOOL feeder;
    BYTE drive_mode;
    BYTE sn, rn;
    DWORD s_sub, a_sub, r_sub;
    DWORD step_to_skip, step_before, step_after, total_lines;
    DWORD constant, stable, acc, dec;
    BYTE config;
    DWORD step_moved;
};

// In the first flatbed scan the calibration travelled 400 - 100 = 300 steps, so 435 - 300 = 135
// remain to skip and 3522 * 8 / 3 = 9392 are added for the lines. In the wrapped case the travel
// is 0x20010 - 0x1FFF0 = 32, which leaves 403. Where the travel of 500 exceeds the 435 to skip,
// the stable steps stop at 0 instead of wrapping.
const ControlCase control_cases[] = {
    {"white reference capture, constant speed", 6, 0, 2, 3, 1, 4, 32, 2400, 0, 0, 0, 0, 14, 4, 0, 0,
     0x18, 0},
    {"capture in full steps holds the motor", 5, 0, 0, 3, 8, 0, 4, 800, 0, 0, 0, 0, 10, 0, 127, 127,
     0x10, 0},
    {"flatbed scan: the calibration's travel comes off the skip", 7, 0, 1, 3, 8, 0, 3508, 300, 435,
     100, 400, 3522, 9527, 135, 127, 127, 0x02, 300},
    {"step counter wrapped at 17 bits", 7, 0, 1, 3, 8, 0, 3508, 300, 435, 0x1FFF0, 0x10, 3522,
     9392 + 403, 403, 127, 127, 0x02, 32},
    {"calibration travelled past the first line", 7, 0, 0, 3, 16, 0, 1000, 150, 435, 0, 500, 1005,
     5360, 0, 127, 127, 0x00, 500},
    {"flatbed scan at constant speed", 7, 0, 2, 3, 4, 100, 500, 600, 568, 7, 7, 525, 1268, 568, 0,
     0, 0x08, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ControlCase. Without it a failing case is shown as raw bytes instead of its name.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class MotorControl : public PluginTest, public ::testing::WithParamInterface<ControlCase> {};

}  // namespace

TEST_P(MotorControl, MoveDescription)
{
    const ControlCase& c = GetParam();
    stScanning_Param p{};
    p.ScanType = c.scan_type;
    p.bADF_Scan = c.feeder;
    p.bTgSn = c.sn;
    p.bTgRn = c.rn;
    p.dwS_Sub = c.s_sub;
    p.dwA_Sub = c.a_sub;
    p.dwR_Sub = c.r_sub;
    set_motor_drive(c.drive_mode);
    set_skip_steps(c.step_to_skip);
    set_carriage_steps(c.step_before, c.step_after);
    set_flatbed_blocks({.lines = c.total_lines});

    EXPECT_EQ(scanner().Set_Motor_Control(p), 1);
    EXPECT_EQ(Motor_Control.Constant_step, c.constant);
    EXPECT_EQ(Motor_Control.Stable_step, c.stable);
    EXPECT_EQ(Motor_Control.Acc_step, c.acc);
    EXPECT_EQ(Motor_Control.Dec_step, c.dec);
    EXPECT_EQ(Motor_Control.Config, c.config);
    EXPECT_EQ(Motor_Control.reserved, 0);
    EXPECT_EQ(Scan_Info.StepMoved, c.step_moved);
    // Captures and flatbed moves are only described here, not sent. A feeder move differs: it asks
    // the device for the paper position.
    EXPECT_TRUE(device.transfers().empty());
}

INSTANTIATE_TEST_SUITE_P(Moves, MotorControl, ::testing::ValuesIn(control_cases));

TEST_F(PluginTest, FeederMoveCoversAPageOf22InchesAfterAskingThePaperPosition)
{
    stScanning_Param p{};
    p.ScanType = 7;
    p.bADF_Scan = 1;
    p.bTgSn = 1;
    p.bTgRn = 2;
    p.dwR_Sub = 150;
    p.dwS_Sub = 30;
    set_motor_drive(1);
    set_feeder_ramps(48, 1);
    set_skip_steps(4, 99);
    // The position answered, 0x1234, does not enter the move: StepMoved stays 0 and the 4 steps to
    // skip are kept whole, whereas on the flatbed the travel comes off the skip.
    device.expect({0x1E, 0xF3}, "paper position").answer({0x34, 0x12});

    EXPECT_EQ(scanner().Set_Motor_Control(p), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Scan_Info.StepMoved, 0u);
    EXPECT_EQ(Motor_Control.Stable_step, 4);
    // 22 inches at 150 lines per inch are 3300 lines. Less the 30 skipped, at 2 steps a line, they
    // make 6540 steps, and with the 4 stable ones 6544.
    EXPECT_EQ(Motor_Control.Constant_step, 4u + (150 * 22 - 30) * 2);
    // The description holds one less than the ramp counts set above: 48 becomes 47 and 1 becomes
    // 0.
    EXPECT_EQ(Motor_Control.Acc_step, 47);
    EXPECT_EQ(Motor_Control.Dec_step, 0);
    EXPECT_EQ(Motor_Control.Config, 0x02);
    EXPECT_EQ(Scan_Info.ADF_Moved_Step, 4 + (150 * 22 - 30) * 2);
}

namespace {

Bytes skip_table() { return words(PPS_SKIP_USTEP, 1); }
Bytes ramp_table() { return words(PPS3412_128, 128); }

// The separate carriage move forward by `steps`, as Move_Motor sends it.
void forward_move(ScriptedDevice& device, DWORD steps)
{
    // This limit has to agree with the one in Move_Motor. Up to 399 steps the table has a single
    // entry and the move has no ramp; from 400 on it has 128 entries and the ramp length is sent
    // as 127.
    if (steps <= 399)
        carriage_move(device, steps, 0x18, skip_table(), 0);
    else
        carriage_move(device, steps, 0x10, ramp_table(), 127);
}

// The constant steps include the stable ones, so both change by the same amount and the distance
// after the skip is kept: 5660 - 300 and 5520 - 160 are both 5360.
struct SkipCase {
    const char* name;
    BYTE drive_mode;
    BYTE rn;
    BYTE scan_type;
    BOOL preview;
    DWORD stable, constant;
    DWORD out_stable, out_constant;
    DWORD moved;  // separate forward move, 0 for none
};

// For scans, modes 0 and 1 first take a run-in of 128 steps off the skip. 300 - 128 = 172 then
// splits into ten groups of 16 steps, which stay, and 12 steps that are moved separately. Above
// 640 in mode 0 or 256 in mode 1 only 128 stable steps are kept: 1000 - 128 - 128 = 744 are moved.
// Mode 2 has no run-in, so 568 gives 568 - 128 = 440. The preview gives 435 - 128 = 307, which is
// nine groups of 32 and 19 left over.
const SkipCase skip_cases[] = {
    {"full steps, 300: shortened by the run-in, then to whole lines", 0, 16, 7, 0, 300, 5660, 160,
     5520, 12},
    {"full steps, 1000: fast forward", 0, 16, 7, 0, 1000, 6000, 128, 5128, 744},
    {"full steps, 640 is not fast-forwarded", 0, 8, 7, 0, 640, 2000, 512, 1872, 0},
    {"full steps, 641 is", 0, 8, 7, 0, 641, 2000, 128, 1487, 385},
    {"full steps, short skip lengthened to the run-in", 0, 8, 7, 0, 200, 2000, 128, 1928, 0},
    {"half steps, 256", 1, 8, 7, 0, 256, 2000, 128, 1872, 0},
    {"half steps, 257: fast forward", 1, 8, 7, 0, 257, 2000, 128, 1871, 1},
    {"half steps, short skip", 1, 8, 7, 0, 135, 9527, 128, 9520, 0},
    {"constant speed, 128 stays", 2, 4, 7, 0, 128, 828, 128, 828, 0},
    {"constant speed, 568: fast forward", 2, 4, 7, 0, 568, 1268, 128, 828, 440},
    {"preview: run-in off, then to whole lines", 0, 32, 7, 1, 435, 9843, 288, 9696, 19},
    {"capture: only to whole lines", 1, 8, 6, 0, 12, 40, 8, 36, 4},
    {"capture already on a line", 2, 1, 6, 0, 4, 14, 4, 14, 0},
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipSteps : public PluginTest, public ::testing::WithParamInterface<SkipCase> {};

}  // namespace

TEST_P(SkipSteps, ShortenLengthenOrFastForward)
{
    const SkipCase& c = GetParam();
    stScanning_Param p{};
    p.ScanType = c.scan_type;
    p.bTgRn = c.rn;
    p.bTgSn = 3;
    set_motor_drive(c.drive_mode);
    set_preview(c.preview);
    set_motor_move({c.constant, static_cast<WORD>(c.stable), 0, 0, 0x02, 0});
    // With moved at 0 nothing is scripted, so Set_Skip_Steps is then expected to change the
    // description without any transfer.
    if (c.moved) forward_move(device, c.moved);

    EXPECT_EQ(scanner().Set_Skip_Steps(p), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Motor_Control.Stable_step, c.out_stable);
    EXPECT_EQ(Motor_Control.Constant_step, c.out_constant);
    EXPECT_EQ(Motor_Control.Config, 0x02);  // the separate move has its own description
}

INSTANTIATE_TEST_SUITE_P(Skips, SkipSteps, ::testing::ValuesIn(skip_cases));

TEST_F(PluginTest, AFailedSeparateMoveFailsTheSkip)
{
    stScanning_Param p{};
    p.ScanType = 7;
    p.bTgRn = 16;
    set_motor_drive(0);
    // 1000 stable steps in mode 0 lie above the 640 limit, so a separate move is due. Its first
    // transfer, the speed table, is the one refused below.
    set_motor_move({6000, 1000, 0, 0, 0, 0});
    device.expect({0x1E, 0x84}).answer({0x15}, "refused");
    EXPECT_EQ(scanner().Set_Skip_Steps(p), 0) << "the carriage would scan from the wrong place";
    EXPECT_DEVICE_DONE(device);
}

TEST_F(PluginTest, AccelerationTablesEndAtTheScanPeriod)
{
    // A table ends at the period of the scan: acc_time * sn / rn, divided by 1 in full steps, by 2
    // in half steps, and at constant speed by 4 for code 2 and by 16 for code 4. So 3072 * 3 / 8 /
    // 2 = 576 and 4224 * 3 / 4 / 16 = 198. The sum catches changes between head and tail.
    struct Case {
        const char* name;
        DWORD acc_time;
        BYTE sn, rn, drive_mode;
        BOOL feeder, acc;
        BYTE u_step, acc_count, dec_count;
        std::vector<WORD> head;
        std::vector<WORD> tail;
        DWORD entries, sum;
    };
    // clang-format off
    const Case cases[] = {
        {"half steps, colour 300 dpi", 3072, 3, 8, 1, 0, 1, 0, 0, 0,
         {1249, 1240, 1232, 1223, 1215, 1206}, {577, 576, 576}, 256, 201779},
        {"full steps, monochrome 300 by 150", 2304, 3, 16, 0, 0, 1, 0, 0, 0,
         {2500, 2229, 2031, 1877, 1754, 1653}, {434, 432, 432}, 128, 94822},
        {"feeder acceleration", 2112, 1, 2, 1, 1, 1, 0, 48, 1,
         {1250, 1220, 1193, 1167, 1143, 1120}, {531, 529, 528}, 96, 71267},
        {"feeder deceleration", 2112, 1, 2, 1, 1, 0, 0, 48, 1, {1249, 528}, {}, 2, 1777},
        {"feeder without ramps", 2752, 1, 1, 1, 1, 1, 0, 1, 1, {1376}, {}, 1, 1376},
        {"constant speed, sixteenth steps", 4224, 3, 4, 2, 0, 1, 4, 0, 0, {198}, {}, 1, 198},
        {"constant speed, quarter steps", 4224, 3, 4, 2, 0, 1, 2, 0, 0, {792}, {}, 1, 792},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The feeder's ramps get two entries per count: 48 gives 96, and a deceleration count of 1
        // gives 2. An acceleration count of 1 gives the scan period alone.
        set_feeder_ramps(c.acc_count, c.dec_count);
        // Longer than the largest table of 256 entries and filled with a marker, so the entry just
        // past the end tells whether too much was written.
        std::vector<WORD> table(300, 0xEEEE);
        EXPECT_EQ(scanner().Make_Acc_Table(c.acc_time, c.sn, c.rn, c.drive_mode, table.data(),
                                           c.feeder, c.u_step, c.acc),
                  1);
        EXPECT_EQ(std::vector<WORD>(table.begin(), table.begin() + c.head.size()), c.head);
        // With an empty tail both sides are empty; in those cases the head already holds the whole
        // table.
        EXPECT_EQ(
            std::vector<WORD>(table.begin() + c.entries - c.tail.size(), table.begin() + c.entries),
            c.tail);
        EXPECT_EQ(std::accumulate(table.begin(), table.begin() + c.entries, 0u), c.sum);
        EXPECT_EQ(table[c.entries], 0xEEEE);
    }

    // Micro-step codes other than 2, 3 and 4 leave the table alone.
    WORD untouched = 0xEEEE;
    scanner().Make_Acc_Table(4224, 3, 4, 2, &untouched, 0, 5, 1);
    EXPECT_EQ(untouched, 0xEEEE);
}

TEST_F(PluginTest, CarriageMovesPickTheirSpeedTableAndWait)
{
    // Type 0 moves forward and type 1 backward, which adds 0x20 to the config: 0x18 becomes 0x38
    // and 0x10 becomes 0x30.
    struct Case {
        DWORD steps;
        BYTE type;
        BYTE config;
        DWORD sleep_ms;
    };
    // 399 steps wait longer than 400 because only the longer move uses the ramp table.
    const Case cases[] = {
        {399, 0, 0x18, 1064},  {400, 0, 0x10, 578},   {12, 1, 0x38, 420},
        {2527, 0, 0x10, 1199}, {2528, 1, 0x30, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.steps) + (c.type ? " backward" : " forward"));
        // The whole list of sleeps is compared, so the wait of the case before has to be dropped
        // first.
        clock.clear();
        carriage_move(device, c.steps, c.config, c.steps <= 399 ? skip_table() : ramp_table(),
                      c.steps <= 399 ? 0 : 127);
        EXPECT_EQ(scanner().Move_Motor(c.steps, c.type), 1);
        EXPECT_EQ(clock.sleeps(), std::vector<std::uint32_t>{c.sleep_ms});
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(PluginTest, CarriageMoveWaitsWhileBusyAndStopsAtAFailure)
{
    setup_script::download(device, 4, 0x2010000, skip_table(), "speed table");
    // The description goes out as 10 steps in four bytes, three zero words because the move has no
    // stable or ramp steps, the config and a zero byte.
    setup_script::block(device, 0x01, le({{4, 10}, {2, 0}, {2, 0}, {2, 0}, {1, 0x18}, {1, 0}}),
                        "move");
    device.expect({0x1E, 0x05}).answer({0x06});
    device.expect({0x1B, 0x03}).answer({0x40, 0x00}, "busy");
    setup_script::ready(device);
    EXPECT_EQ(scanner().Move_Motor(10, 0), 1);
    // 417 ms for the move itself, then 500 ms after the busy answer before the status is read
    // again.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::uint32_t>{417, 500}));
    EXPECT_DEVICE_DONE(device);

    // Refused speed table, refused move description, refused start, lost status.
    const int stops = 4;
    // Each pass lets one more transfer succeed before the failure. Nothing is scripted after it,
    // so Move_Motor has to stop there and return 0.
    for (int stop = 0; stop < stops; ++stop) {
        SCOPED_TRACE("failure " + std::to_string(stop));
        // A fresh device for each pass keeps the scripts apart; once connected, it takes the
        // plugin's transfers in place of the fixture's device.
        ScriptedDevice local;
        local.connect();
        if (stop == 0) {
            local.expect({0x1E, 0x84}).answer({0x15});
        } else {
            setup_script::download(local, 4, 0x2010000, skip_table(), "speed table");
            if (stop == 1) {
                local.expect({0x1E, 0x01}).answer({0x15});
            } else {
                setup_script::block(
                    local, 0x01, le({{4, 10}, {2, 0}, {2, 0}, {2, 0}, {1, 0x18}, {1, 0}}), "move");
                if (stop == 2) {
                    local.expect({0x1E, 0x05}).answer({0x15});
                } else {
                    local.expect({0x1E, 0x05}).answer({0x06});
                    local.expect({0x1B, 0x03}).fail();
                }
            }
        }
        EXPECT_EQ(scanner().Move_Motor(10, 0), 0);
        EXPECT_DEVICE_DONE(local);
    }
    // The last local device is gone, so the plugin is connected to the fixture's own device again.
    device.connect();
}

TEST_F(PluginTest, PaperAdvanceInTheFeeder)
{
    // 300 is 0x012C and is sent low byte first.
    device.expect({0x1E, 0xF4}).answer({0x06}).expect({0x2C, 0x01}, "300 steps").answer({0x00});
    EXPECT_EQ(scanner().Move_Motor(300, 2), 1);
    // Two bytes carry the step count, so 0x10010 goes out as 0x0010. The transfer that is lost
    // afterwards fails the call.
    device.expect({0x1E, 0xF4}).answer({0x06}).expect({0x10, 0x00}).fail();
    EXPECT_EQ(scanner().Move_Motor(0x10010, 2), 0);
    EXPECT_DEVICE_DONE(device);
    // The carriage moves sleep for the length of the move; the paper advance returns without a
    // wait.
    EXPECT_TRUE(clock.sleeps().empty());
}

namespace {

// The accepted settings for 300 main: 225 sub and 2550 wide. The test below starts from this
// record and changes it.
stScanning_Param preview_record()
{
    stScanning_Param p{};
    p.dwR_Main = 300;
    p.dwR_Sub = 225;
    p.dwA_Main = 2550;
    p.bC_Data = 0x13;
    p.Gamma = 4;
    p.ScanMode = 1;
    p.DataLen = 8;
    return p;
}

}  // namespace

TEST_F(PluginTest, PreviewNeedsItsExactSettings)
{
    // Each record differs from the accepted one in a single field, so its refusal rests on that
    // field. They are refused before the device is asked, which the empty transfer list confirms.
    std::vector<stScanning_Param> others(8, preview_record());
    others[0].Option = 1;
    others[1].dwA_Main = 2551;
    others[2].dwR_Sub = 300;
    others[3].bC_Data = 0x12;
    others[4].Gamma = 3;
    others[5].ScanMode = 0;
    others[6].DataLen = 16;
    others[7].dwR_Main = 150;  // 150 needs 150 sub and 1274 wide
    for (const stScanning_Param& p : others) EXPECT_EQ(scanner().Detect_Preview(p), 0);
    EXPECT_TRUE(device.transfers().empty());

    // The device starts its preview set-up when it has none, and takes two seconds for it.
    device.expect({0x1E, 0x68})
        .answer({0x00}, "none yet")
        .expect({0x01}, "start it")
        .answer({0x06});
    EXPECT_EQ(scanner().Detect_Preview(preview_record()), 1);
    EXPECT_EQ(clock.sleeps(), std::vector<std::uint32_t>{2000});

    stScanning_Param low = preview_record();
    low.dwR_Main = low.dwR_Sub = 150;
    low.dwA_Main = 1274;
    // The answer 0x01 means the set-up is there already: 0x00 is sent instead of the start, and
    // the two-second wait is left out, so the one sleep recorded earlier remains the only one.
    device.expect({0x1E, 0x68}).answer({0x01}, "ready").expect({0x00}).answer({0x06});
    EXPECT_EQ(scanner().Detect_Preview(low), 1);
    EXPECT_EQ(clock.sleeps().size(), 1u);

    // A device that reports ready is not enough; losing the transfer that follows still refuses
    // the preview.
    device.expect({0x1E, 0x68}).answer({0x01}).expect({0x00}).fail();
    EXPECT_EQ(scanner().Detect_Preview(low), 0);
    EXPECT_DEVICE_DONE(device);
}
