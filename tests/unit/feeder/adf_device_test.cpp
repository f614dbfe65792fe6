// The feeder's device-side operations, byte for byte against the scripted device.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/endian.h"
#include "plugin_fixture.h"
#include "scan_state.h"
#include "setup/motor_tables.h"

namespace {

// Answer to the status polls that follow a motor move.
const Bytes ready_status = {0x10, 0x00};

// ReadByteAt of the carriage sensor register.
void script_sensor_read(ScriptedDevice& device, BYTE value)
{
    // The read takes two steps: the command frame with its acknowledgement, then the address,
    // lowest byte first, answered by the register value. Bit 0x08 of that value tells that the
    // carriage is out.
    device.expect({0x1B, 0x23}, "read byte").answer({0x06}, "ack");
    device.expect({0x22, 0xF8, 0x37}, "address 0x37F822").answer({value}, "sensor");
}

// The baseline page. Two calls give equal pages, so a test that alters one field knows that this
// field alone made the difference. Fields not set here are zero.
stESC_CMD feeder_page()
{
    stESC_CMD page{};
    page.dwR_Main = 300;
    page.dwR_Sub = 300;
    page.dwS_Main = 12;
    page.dwS_Sub = 34;
    page.dwA_Main = 2550;
    page.dwA_Sub = 3300;
    page.bC_Data = 0x13;
    page.bD_Data = 8;
    page.bOption = 1;
    page.bG_Data = 0;
    page.bLineCounter = 20;
    page.bZ_Data = 3;
    page.bThreshold = 128;
    page.bShading = 0;
    return page;
}

class AdfDevice : public PluginTest {};

TEST_F(AdfDevice, FeederScanNeedsTheFeederModelAndTheFeederOption)
{
    // Nine combinations, of which one is a feeder scan: model 1 with option 1. Model 2 and option
    // 2 do not count, so a check for non-zero values would fail here.
    for (BYTE model : {0, 1, 2})
        for (BYTE option : {0, 1, 2}) {
            scanner().Scanner_Model = model;
            set_host_settings(host_settings({.source = option}));
            EXPECT_EQ(scanner().Is_Adf_Scan(), model == 1 && option == 1)
                << "model " << int(model) << " option " << int(option);
        }
}

TEST_F(AdfDevice, SamePageWhenTheCarriageIsOutAndTheSettingsRepeat)
{
    // The comparison is against stored settings, so they must be planted before the call.
    set_previous_page_settings(feeder_page());
    script_sensor_read(device, 0x08);
    EXPECT_EQ(scanner().Is_Same_Page(feeder_page()), 1);
    EXPECT_EQ(scanner().bADFSameParam, 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(AdfDevice, SamePageIgnoresSettingsThatDoNotChangeThePage)
{
    set_previous_page_settings(feeder_page());
    stESC_CMD page = feeder_page();
    // These three fields are zero in the baseline, so each value here is a real difference that
    // must still leave the page the same.
    page.bN_Data = 7;
    page.bMainZoom = 1;
    page.bReserved = 9;
    script_sensor_read(device, 0xFF);
    EXPECT_EQ(scanner().Is_Same_Page(page), 1);
    EXPECT_DEVICE_DONE(device);
}

// Both pages are passed because the comparison has two sides: the FlatbedBefore row has to alter
// the previous page, while the other rows alter the current one.
struct PageChange {
    std::string name;
    // Changes this page's settings or the previous page's.
    std::function<void(stESC_CMD& page, stESC_CMD& previous)> change;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const PageChange& c, std::ostream* out) { *out << c.name; }

class AdfSamePageChange : public PluginTest, public ::testing::WithParamInterface<PageChange> {};

TEST_P(AdfSamePageChange, AnyComparedSettingMakesANewPage)
{
    stESC_CMD previous = feeder_page();
    stESC_CMD page = feeder_page();
    // The argument order is current page first, previous page second. Both have the same type, so
    // a swap would compile unnoticed.
    GetParam().change(page, previous);
    set_previous_page_settings(previous);
    // The sensor reports the carriage out, so the changed setting alone can turn the result to 0.
    script_sensor_read(device, 0x08);
    EXPECT_EQ(scanner().Is_Same_Page(page), 0);
    EXPECT_EQ(scanner().bADFSameParam, 0);
    EXPECT_DEVICE_DONE(device);
}

// One row per compared setting, each with a value that differs from feeder_page(). If a baseline
// value changes, check that its row still differs, for example threshold 128 against 127.
const PageChange page_changes[] = {
    {"R_Main", [](stESC_CMD& p, stESC_CMD&) { p.dwR_Main = 600; }},
    {"R_Sub", [](stESC_CMD& p, stESC_CMD&) { p.dwR_Sub = 600; }},
    {"S_Main", [](stESC_CMD& p, stESC_CMD&) { p.dwS_Main += 1; }},
    {"S_Sub", [](stESC_CMD& p, stESC_CMD&) { p.dwS_Sub += 1; }},
    {"A_Main", [](stESC_CMD& p, stESC_CMD&) { p.dwA_Main -= 1; }},
    {"A_Sub", [](stESC_CMD& p, stESC_CMD&) { p.dwA_Sub -= 1; }},
    {"C_Data", [](stESC_CMD& p, stESC_CMD&) { p.bC_Data = 0x00; }},
    {"D_Data", [](stESC_CMD& p, stESC_CMD&) { p.bD_Data = 16; }},
    {"G_Data", [](stESC_CMD& p, stESC_CMD&) { p.bG_Data = 1; }},
    {"LineCounter", [](stESC_CMD& p, stESC_CMD&) { p.bLineCounter = 0; }},
    {"Shading", [](stESC_CMD& p, stESC_CMD&) { p.bShading = 1; }},
    {"Threshold", [](stESC_CMD& p, stESC_CMD&) { p.bThreshold = 127; }},
    {"Z_Data", [](stESC_CMD& p, stESC_CMD&) { p.bZ_Data = 4; }},
    {"FlatbedNow", [](stESC_CMD& p, stESC_CMD&) { p.bOption = 0; }},
    {"FlatbedBefore", [](stESC_CMD&, stESC_CMD& previous) { previous.bOption = 0; }},
};

// The row name becomes the test's suffix, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Settings, AdfSamePageChange, ::testing::ValuesIn(page_changes),
                         [](const auto& test) { return test.param.name; });

TEST_F(AdfDevice, NotTheSamePageOnceTheCarriageWentHome)
{
    set_previous_page_settings(feeder_page());
    scanner().bADFSameParam = 1;  // left from the previous page: a new page does not clear it
    // 0xF7 has every bit set except 0x08, so the settings match and this one bit decides.
    script_sensor_read(device, 0xF7);
    EXPECT_EQ(scanner().Is_Same_Page(feeder_page()), 0);
    EXPECT_EQ(scanner().bADFSameParam, 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(AdfDevice, NotTheSamePageWhenTheSensorCannotBeRead)
{
    set_previous_page_settings(feeder_page());
    // The failure comes at the last step, after the command was acknowledged and the address sent.
    device.expect({0x1B, 0x23}).answer({0x06}).expect({0x22, 0xF8, 0x37}).fail("sensor read");
    EXPECT_EQ(scanner().Is_Same_Page(feeder_page()), 0);
    EXPECT_EQ(scanner().bADFSameParam, 0);
    EXPECT_DEVICE_DONE(device);
}

struct ReturnCase {
    std::string name;
    BYTE sensor;
    bool sends_return;
    // Used only when sends_return is set; the CarriageHome row leaves it 0.
    BYTE return_ack;
    BOOL result;
};

void PrintTo(const ReturnCase& c, std::ostream* out) { *out << c.name; }

class AdfReturnCarriage : public PluginTest, public ::testing::WithParamInterface<ReturnCase> {};

// A carriage that is already home counts as success with no return command sent. The device check
// proves that silence, as no such command is scripted for it.
TEST_P(AdfReturnCarriage, SendsTheReturnOnlyForACarriageThatIsOut)
{
    const ReturnCase& c = GetParam();
    script_sensor_read(device, c.sensor);
    if (c.sends_return) device.expect({0x1E, 0xFA}, "carriage return").answer({c.return_ack});
    EXPECT_EQ(scanner().Adf_Return_Carriage(), c.result);
    EXPECT_DEVICE_DONE(device);
}

const ReturnCase return_cases[] = {
    {"CarriageOut", 0x08, true, 0x06, 1},
    {"CarriageOutAmongOtherBits", 0xFF, true, 0x06, 1},
    {"CarriageHome", 0xF7, false, 0, 1},
    {"ReturnRefused", 0x08, true, 0x15, 0},
};

INSTANTIATE_TEST_SUITE_P(Sensor, AdfReturnCarriage, ::testing::ValuesIn(return_cases),
                         [](const auto& test) { return test.param.name; });

TEST_F(AdfDevice, ReturnCarriageFailsWhenTheSensorCannotBeRead)
{
    // The very first write fails, and the call must report it without sending a return on an
    // unknown carriage position.
    device.expect({0x1B, 0x23}).fail("read byte command");
    EXPECT_EQ(scanner().Adf_Return_Carriage(), 0);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(AdfDevice, PaperPositionIsALittleEndianWord)
{
    // The two position bytes follow the command directly, without an acknowledgement between them:
    // 34 12 is read as 0x1234.
    device.expect({0x1E, 0xF3}, "feeder position").answer({0x34, 0x12});
    WORD pos = 0;
    EXPECT_EQ(scanner().Get_Adf_Position(&pos), 1);
    EXPECT_EQ(pos, 0x1234);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(AdfDevice, PaperPositionUntouchedWhenTheReadFails)
{
    device.expect({0x1E, 0xF3}).fail("position read");
    // A recognisable start value shows whether the failed call wrote to the caller's variable.
    WORD pos = 0xBEEF;
    EXPECT_EQ(scanner().Get_Adf_Position(&pos), 0);
    EXPECT_EQ(pos, 0xBEEF);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(AdfDevice, MoveToStartGoesBackOverTheCalibrationTravelToTheFeederWindow)
{
    // 100 steps of calibration travel plus 961 to the window: a long move on the ramp table.
    Bytes table;
    // Each period is sent low byte first. The length field in the header below, 00 01 00, is 256
    // bytes, which is 128 words.
    for (WORD period : PPS3412_128) table.insert(table.end(), {LowByte(period), HighByte(period)});
    device.expect({0x1E, 0x84}, "table download").answer({0x06});
    device.expect({0x04, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00}, "motor table header");
    device.expect(table, "ramp table").answer({0x06}, "reply");
    device.expect({0x1E, 0x01}, "motor control").answer({0x06});
    // The step count is in the first two bytes, lowest first: 100 + 961 = 1061 = 0x0425, sent as
    // 25 04.
    device.expect({0x25, 0x04, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x7F, 0x00, 0x30, 0x00},
                  "1061 steps backwards")
        .answer({0x06}, "reply");
    device.expect({0x1E, 0x05}, "move").answer({0x06});
    device.expect({0x1B, 0x03}, "status").answer(ready_status);
    device.expect({0x1B, 0x03}, "status").answer(ready_status);

    EXPECT_EQ(scanner().Adf_Move_To_Start(100), 1);
    // Only the calibration travel of 100 steps passed by the caller is recorded, not the 1061
    // steps of the move.
    EXPECT_EQ(Scan_Info.StepMoved, 100u);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(AdfDevice, MoveToStartFailsWhenTheMoveFails)
{
    // The page would be read from wherever the carriage stopped.
    device.expect({0x1E, 0x84}).fail("table download");
    // The failure at the first transfer must reach the caller, and nothing more may be sent.
    EXPECT_EQ(scanner().Adf_Move_To_Start(7), 0);
    EXPECT_DEVICE_DONE(device);
}

}  // namespace
