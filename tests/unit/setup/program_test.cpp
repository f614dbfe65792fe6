// The device programming of every capture type and of image scans, byte for byte. Each
// image scan is derived from host settings by the set-up chain the scan start runs; the
// calibration results are fixed values, so every payload below is known in advance.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/interpreter.h"
#include "calibration/capture.h"
#include "platform/shims.h"
#include "plugin_fixture.h"
#include "scan_state.h"
#include "setup/gamma_tables.h"
#include "setup/motor_tables.h"
#include "setup_script.h"

using setup_script::le;
using setup_script::words;

namespace {

constexpr DWORD SHUTTER = 0x012345;  // the light calibration's exposure

// Host-side settings of one scan, which prepare_image() copies into the scan record. The shading
// and gamma fields select what is downloaded: shading 0x00 gives a shading table and 0x01 none,
// gamma 3 gives the tables of linear_gamma() and 4 those of curve_gamma().
struct Host {
    DWORD r_main, r_sub, s_main, s_sub, a_main, a_sub;
    BYTE code, depth, scan_mode;
    WORD line_counter;
    BYTE shading;
    BYTE gamma;
    BOOL feeder;
};

// Twelve bytes: three offset words, two configuration bytes, three gain bytes and a closing zero.
// The reply queued by read_afe() has the same layout, so a test can follow each register from the
// read to the write.
Bytes afe_block(WORD r, WORD g, WORD b, BYTE config, BYTE config2, BYTE rg, BYTE gg, BYTE bg)
{
    return le(
        {{2, r}, {2, g}, {2, b}, {1, config}, {1, config2}, {1, rg}, {1, gg}, {1, bg}, {1, 0}});
}

// The payload has a fixed length of 26 bytes, and only the first three, the line time, differ
// between the tests. The resize must precede the write to byte 12, because le() returns just three
// bytes.
Bytes timing(DWORD line_time)
{
    Bytes t = le({{3, line_time}});
    t.resize(26, 0);
    t[12] = 0x2A;
    return t;
}

// The 22-byte image block. start and end bound the pixel window, with end exclusive: 158 to 5278
// is 5120 pixels. sn and rn are the motor ratio, sn lines for every rn steps, and lc is the line
// count of one device block.
Bytes graphic(WORD start, WORD end, DWORD lines, BYTE format, BYTE sn, BYTE rn, BYTE shading,
              BYTE gamma, BYTE color, BYTE tbshc, BYTE threshold, BYTE read_mode, WORD lc)
{
    return le({{2, start},
               {2, end},
               {4, lines},
               {1, format},
               {1, sn},
               {1, rn},
               {1, shading},
               {1, gamma},
               {1, color},
               {1, 0},
               {1, tbshc},
               {1, threshold},
               {1, read_mode},
               {2, lc},
               {2, 0}});
}

// The image offsets fixed in prepare_calibration(): white R, G, B, then black RA .. BB.
const Bytes calibrated_offsets = le({{2, 0x1111},
                                     {2, 0x2222},
                                     {2, 0x3333},
                                     {2, 0x0A01},
                                     {2, 0x0A02},
                                     {2, 0x0B01},
                                     {2, 0x0B02},
                                     {2, 0x0C01},
                                     {2, 0x0C02}});
// Captures that must run without correction still send the block, so this has the same 18 bytes as
// the nine words of calibrated_offsets.
const Bytes zero_offsets(18, 0);

// Only the first three words depend on the kind of run: an image scan repeats the three fixed
// factors there, while a capture sends 0x8000 for each channel. The last three words are the same
// in both.
Bytes light(bool image)
{
    const WORD r = image ? 0x7ABD : 0x8000, g = image ? 0x7D18 : 0x8000,
               b = image ? 0x7C71 : 0x8000;
    return le({{2, r}, {2, g}, {2, b}, {2, 0x7ABD}, {2, 0x7D18}, {2, 0x7C71}});
}

// Twelve bytes. For the flatbed and capture cases here, constant is the lines turned into steps
// plus the stable steps: 3522 lines at 3 lines per 8 steps are 9392, and 128 stable steps make
// 9520.
Bytes motor(DWORD constant, WORD stable, WORD acc, WORD dec, BYTE config)
{
    return le({{4, constant}, {2, stable}, {2, acc}, {2, dec}, {1, config}, {1, 0}});
}

// The identity user table through the straight curve: x + x / 256, at most 4095.
Bytes linear_gamma()
{
    std::vector<WORD> t(4096);
    // Adding x >> 8 stretches the scale so that the top 8-bit level reaches full output: 255 * 16
    // = 4080 becomes 4080 + 15 = 4095. Without the clamp, inputs above 4080 would run past 12
    // bits, up to 4110.
    for (int x = 0; x < 4096; ++x) t[x] = static_cast<WORD>(std::min(4095, x + (x >> 8)));
    return words(t.data(), t.size());
}

// The identity user table through the 1.8 curve: the curve's entries on the 12-bit scale.
Bytes curve_gamma()
{
    std::vector<WORD> t(4096);
    // The curve holds 16-bit entries, so dropping the low four bits brings them to the 12-bit
    // scale that linear_gamma() also uses.
    for (int x = 0; x < 4096; ++x) t[x] = static_cast<WORD>(Gamma_Curve_4096.Entry[x] >> 4);
    return words(t.data(), t.size());
}

// Fixture that sets expected device traffic against Program_Scan(). A test derives a scan record
// with prepare_image() or Cal_Capture(), lists the expected exchanges in script, queues them with
// play(), then runs Program_Scan() and checks that the device saw all of them. The order of the
// script calls in a test is therefore itself part of what is tested.
class ScanProgramming : public PluginTest {
protected:
    // One step of the sequence, kept as a function rather than as queued traffic so that the same
    // script can be played on several devices and with any one step refused.
    struct Item {
        std::string label;
        bool ends_on_failure;  // the sequence stops when this exchange fails
        std::function<void(ScriptedDevice&, bool refuse)> add;
    };

    void SetUp() override
    {
        PluginTest::SetUp();
        // Identity user tables, on which linear_gamma() and curve_gamma() rely: with any other
        // content the downloaded words would no longer be the curve alone.
        for (auto& table : scanner().GammaTable)
            for (int i = 0; i < 256; ++i) table[i] = static_cast<BYTE>(i);
    }

    // A preview does not send its shading table and so leaves it allocated, and each
    // prepare_image() leaves a buffer plan. Both are released here, before the base fixture is
    // taken down.
    void TearDown() override
    {
        if (scanner().Shading_Table) FreeHeapBlock(Heap_Handle, 0, scanner().Shading_Table);
        scanner().Shading_Table = nullptr;
        setup_script::release_plan();
        PluginTest::TearDown();
    }

    // What calibration leaves behind before an image scan is programmed.
    void prepare_calibration()
    {
        // These numbers come back in the expected payloads: 0x0123, 0x0145, 0x0167 and the gains
        // 10, 11, 12 in the front end write, and the black and white words in calibrated_offsets.
        // A change here has to be made there too.
        set_calibrated_front_end({0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12, 0}, SHUTTER,
                                 {0x0A01, 0x0A02, 0x0B01, 0x0B02, 0x0C01, 0x0C02});
        set_shading_result(2, 0x31, {0x1111, 0x2222, 0x3333});
    }

    // Call this after prepare_image(), whose geometry step sets the pixel count that sizes the
    // table. A table left by an earlier pass is freed first, because the looping tests call this
    // repeatedly.
    void make_shading_table()
    {
        const DWORD n = Scan_Info.dot_to_scan_in_CCD;
        if (scanner().Shading_Table) FreeHeapBlock(Heap_Handle, 0, scanner().Shading_Table);
        scanner().Shading_Table = static_cast<LPWORD>(AllocHeapBlock(Heap_Handle, 0, 2 * n));
        // The factor 7 is odd, so values do not repeat within 65536 pixels even after the cast to
        // 16 bits, and a shifted or swapped entry shows up in the payload.
        for (DWORD i = 0; i < n; ++i) scanner().Shading_Table[i] = static_cast<WORD>(i * 7 + 1);
        scanner().Shading_Table_byte_size = 2 * n;
    }

    // Returns a copy of the table's bytes. It has to be taken while the script is built, since
    // Program_Scan() frees the table after sending it.
    Bytes shading_words() { return words(scanner().Shading_Table, Scan_Info.dot_to_scan_in_CCD); }

    // The scan start's set-up chain from host settings to the record that is programmed.
    stScanning_Param prepare_image(const Host& h, WORD l2l_lines, DWORD steps_moved,
                                   ScriptedDevice* on = nullptr)
    {
        ScriptedDevice& d = on ? *on : device;
        // Looping tests come here several times, so the buffers planned by the previous pass are
        // released before new ones are made.
        setup_script::release_plan();
        stScanning_Param p{};
        p.dwR_Main = h.r_main;
        p.dwR_Sub = h.r_sub;
        p.dwS_Main = h.s_main;
        p.dwS_Sub = h.s_sub;
        p.dwA_Main = h.a_main;
        p.dwA_Sub = h.a_sub;
        // The current and the host copy of colour code and depth start out equal, so any
        // difference later comes from the set-up chain.
        p.bC_Data = p.bC_Data_Host = h.code;
        p.DataLen = p.DataLen_Host = h.depth;
        p.ScanMode = h.scan_mode;
        p.LineCounter = h.line_counter;
        p.Threshold = 0x80;
        p.Shading_Mode = h.shading;
        p.Gamma = h.gamma;
        p.Option = h.feeder ? 1 : 0;
        p.bADF_Scan = h.feeder;
        // A feeder page is lengthened by three tenths of the vertical resolution. At 150 dpi, 1650
        // lines become 1650 + 45 = 1695, and the 8 row distance lines then give the 1703 lines
        // expected in the image block.
        if (h.feeder) p.dwA_Sub_ADF = h.a_sub + h.r_sub * 3 / 10;

        // The set-up chain makes one exchange of its own. Its answer must be queued before the
        // chain runs, and the done check at the end proves it was used up, so the test's script
        // starts on an empty queue.
        d.expect({0x1E, 0x97}, "magnification").answer(le({{4, 10000}, {4, 10000}, {4, 10000}}));
        scanner().Set_Usb_Data_Size();
        EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
        EXPECT_EQ(scanner().Set_Scan_Geometry(&p), 1);
        // Steps already travelled shorten the way to the first line. With 135 moved the grey scan
        // has 300 steps left; the preview, with none moved, has 435, which it splits into a skip
        // of 19, a ramp of 128 and 288 stable steps.
        set_carriage_steps(1000, 1000 + steps_moved);
        // The distance between the sensor rows adds lines to the scan, and the sum is rounded up
        // to whole groups of sn lines: 3508 + 12 = 3520 becomes 3522 at 3 lines per group. It must
        // be set before the blocks are planned.
        set_row_distance_lines(l2l_lines);
        if (h.feeder)
            scanner().Adf_Plan_Blocks(p);
        else
            scanner().Plan_Blocks(p);
        EXPECT_TRUE(scanner().Set_Motor_Ratio(&p));
        EXPECT_EQ(h.feeder ? scanner().Adf_Plan_Buffers() : scanner().Plan_Buffers(), 1);
        // Type 7 is the image scan. Cal_Capture() derives records of the other types from the one
        // returned here.
        p.ScanType = 7;
        set_scanning_param(p);
        // As the flatbed scan start leaves them; feeder tests set their page's values.
        set_feeder_page(true, true);
        prepare_calibration();
        EXPECT_DEVICE_DONE(d);
        return p;
    }

    // Script items, in the order the device must see them.
    void command(const std::string& label, BYTE code, Bytes payload, bool ends = true)
    {
        // The lambda captures by value because it runs in play(), after the arguments of this call
        // are gone. A refused command is answered with 0x15 instead of 0x06, and its payload is
        // then not expected at all.
        script.push_back({label, ends, [=](ScriptedDevice& d, bool refuse) {
                              d.expect({0x1E, code}, label);
                              if (refuse) {
                                  d.answer({0x15}, "refused");
                                  return;
                              }
                              d.answer({0x06}, "ack")
                                  .expect(payload, label + " payload")
                                  .answer({0x00}, "reply");
                          }});
    }
    // A refusal comes at the download's first command, 0x84, so no address or data is expected
    // after it.
    void table(const std::string& label, BYTE type, DWORD address, Bytes data, bool ends = true)
    {
        script.push_back({label, ends, [=](ScriptedDevice& d, bool refuse) {
                              if (refuse) {
                                  d.expect({0x1E, 0x84}, label).answer({0x15}, "refused");
                                  return;
                              }
                              setup_script::download(d, type, address, data, label);
                          }});
    }
    void gamma(const Bytes& data)
    {
        // The tables lie 0x2000 bytes apart, exactly the 4096 words of one table. Each channel is
        // a separate item, so a refusal can hit the first, second or third download.
        const DWORD address[3] = {0x380000, 0x382000, 0x384000};
        for (int c = 0; c < 3; ++c) table("gamma " + std::to_string(c), 2, address[c], data);
    }
    // The reply is fixed and the refuse flag is ignored; the item is marked as one whose failure
    // does not end the sequence.
    void read_afe(Bytes reply)
    {
        script.push_back({"front end read", false, [=](ScriptedDevice& d, bool) {
                              d.expect({0x1E, 0x92}, "front end read").answer(reply, "registers");
                          }});
    }
    void paper_position()
    {
        script.push_back({"paper position", false, [](ScriptedDevice& d, bool) {
                              d.expect({0x1E, 0xF3}, "paper position").answer({0x00, 0x00});
                          }});
    }
    void carriage_move(DWORD steps)
    {
        script.push_back(
            {"skip move", false, [=](ScriptedDevice& d, bool) {
                 // Up to 399 steps the move uses a table of a single period, above that a ramp of
                 // 128 entries. The skips of 12 and 19 steps take the first branch and the one of
                 // 439 steps the second.
                 if (steps <= 399)
                     setup_script::carriage_move(d, steps, 0x18, words(PPS_SKIP_USTEP, 1), 0);
                 else
                     setup_script::carriage_move(d, steps, 0x10, words(PPS3412_128, 128), 127);
             }});
    }
    void afe_write(Bytes block) { command("front end write", 0x31, std::move(block)); }
    void ccd_drive(BYTE drive) { command("ccd drive", 0x11, {drive}); }
    void ccd_timing(DWORD line_time) { command("ccd timing", 0x21, timing(line_time)); }
    void shutter(DWORD value) { command("shutter", 0x22, le({{3, value}})); }
    void image_block(Bytes block) { command("image block", 0x41, std::move(block)); }
    void offsets(Bytes block) { command("image offsets", 0x42, std::move(block)); }
    void light_correction(bool image) { command("light correction", 0x43, light(image)); }
    void motor_table(const std::vector<WORD>& t)
    {
        table("motor table", 4, 0x2010000, words(t.data(), t.size()));
    }
    void motor_control(Bytes block) { command("motor control", 0x01, std::move(block)); }

    // Plays the whole script, or refuses item `refuse_at` and expects nothing after it.
    void play(ScriptedDevice& d, size_t refuse_at = SIZE_MAX)
    {
        for (size_t i = 0; i < script.size(); ++i) {
            script[i].add(d, i == refuse_at);
            if (i == refuse_at) return;
        }
    }

    // Calls the plug-in's own Make_Acc_Table(), so a comparison with it proves which arguments
    // Program_Scan() used, not the shape of the curve; some tests pin single entries for that. n
    // is not passed on, so it must cover everything the function writes for the given mode.
    std::vector<WORD> ramp(DWORD acc_time, BYTE sn, BYTE rn, BYTE mode, BOOL feeder, BYTE u_step,
                           BOOL acc, DWORD n)
    {
        std::vector<WORD> t(n);
        scanner().Make_Acc_Table(acc_time, sn, rn, mode, t.data(), feeder, u_step, acc);
        return t;
    }

    std::vector<Item> script;
};

// Flatbed colour 300 dpi: half steps, shading and gamma on, the short skip lengthened.
const Host colour_300{300, 300, 0, 0, 2550, 3508, 0x13, 8, 0, 0, 0x00, 3, 0};

}  // namespace

// 2550 pixels round up to 2560, and the window is twice that, 5120, because the scan averages
// pixels in pairs (format 0x11). The shading table is null afterwards because it was sent and
// released.
TEST_F(ScanProgramming, FlatbedHalfStepScan)
{
    stScanning_Param p = prepare_image(colour_300, 12, 300);
    make_shading_table();
    gamma(linear_gamma());
    afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
    ccd_drive(0x02);
    ccd_timing(3072);
    shutter(SHUTTER);
    image_block(graphic(158, 5278, 3522, 0x11, 3, 8, 0x82, 0x80, 0, 0x31, 0x80, 0xA0, 6));
    offsets(calibrated_offsets);
    light_correction(true);
    table("shading table", 5, 0x2010800, shading_words());
    motor_table(ramp(3072, 3, 8, 1, 0, 0, 1, 256));
    motor_control(motor(9520, 128, 127, 127, 0x02));
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(scanner().Shading_Table, nullptr);
    EXPECT_EQ(Motor_Speed.Motor_Drive_mode, 1);
    // The period at full speed: a line time of 3072 at 3 lines per 8 steps is 3072 * 3 / 8 = 1152
    // per step, and half of that, 576, per half step.
    EXPECT_EQ(Scan_Info.Acc_Table[255], 576);
}

// Shading 0x01 turns correction off, so no table is made or expected and the shading fields of the
// image block are zero. The 160 stable steps are ten groups of 16; together with the skip of 12
// they make up the 172.
TEST_F(ScanProgramming, FlatbedFullStepScanWithoutShading)
{
    const Host gray{300, 150, 0, 0, 2550, 1000, 0x00, 8, 0, 100, 0x01, 3, 0};
    stScanning_Param p = prepare_image(gray, 4, 135);
    gamma(linear_gamma());
    carriage_move(12);  // 300 steps less the run-in is 172, 12 short of whole lines
    afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
    ccd_drive(0x03);
    ccd_timing(2304);
    shutter(SHUTTER);
    image_block(graphic(79, 2639, 1005, 0x01, 3, 16, 0x00, 0x80, 0, 0x00, 0x80, 0xA0, 6));
    offsets(calibrated_offsets);
    light_correction(true);
    motor_table(ramp(2304, 3, 16, 0, 0, 0, 1, 128));
    motor_control(motor(5520, 160, 127, 127, 0x00));
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Motor_Speed.Motor_Drive_mode, 0);
    EXPECT_EQ(clock.sleeps(), std::vector<std::uint32_t>{420});
}

// At constant speed the motor table is a single period and both ramp lengths are zero. The period
// is 4224 * 3 / 4 = 3168 per step, divided by 16 for this drive mode, which gives 198.
TEST_F(ScanProgramming, FlatbedConstantSpeedScanFastForwards)
{
    const Host colour_16{600, 600, 0, 100, 1000, 500, 0x13, 16, 0, 0, 0x00, 3, 0};
    stScanning_Param p = prepare_image(colour_16, 24, 0);
    make_shading_table();
    gamma(linear_gamma());
    // Line 100 lies a third into a group of 3 lines per 4 steps: the skip ends at line 99.
    carriage_move(439);
    afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
    ccd_drive(0x02);
    ccd_timing(4224);
    shutter(SHUTTER);
    image_block(graphic(158, 1166, 525, 0x00, 3, 4, 0x82, 0x80, 0, 0x31, 0x80, 0xA0, 8));
    offsets(calibrated_offsets);
    light_correction(true);
    table("shading table", 5, 0x2010800, shading_words());
    motor_table({198});
    motor_control(motor(828, 128, 0, 0, 0x08));
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Motor_Speed.Motor_Drive_mode, 2);
    EXPECT_EQ(clock.sleeps(), std::vector<std::uint32_t>{590});
}

TEST_F(ScanProgramming, FeederFirstPageRampsUpAndDown)
{
    const Host page{300, 150, 0, 0, 2550, 1650, 0x13, 8, 0, 0, 0x00, 3, 1};
    stScanning_Param p = prepare_image(page, 8, 0);
    // Must follow prepare_image(), which sets both flags to true. With the second flag false the
    // read mode is 0x80 instead of 0xA0.
    set_feeder_page(true, false);
    make_shading_table();
    gamma(linear_gamma());
    paper_position();
    afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
    ccd_drive(0x03);
    ccd_timing(2112);
    shutter(SHUTTER);
    image_block(graphic(79, 2639, 1703, 0x01, 1, 2, 0x82, 0x80, 0, 0x31, 0x80, 0x80, 6));
    offsets(calibrated_offsets);
    light_correction(true);
    table("shading table", 5, 0x2010800, shading_words());
    // 48 and 1 are ramp lengths in full steps. In half steps they take 96 and 2 table entries, the
    // downward ramp directly behind the upward one, and the motor block carries each length less
    // one: 47 and 0.
    set_feeder_ramps(48, 1);
    std::vector<WORD> ramps = ramp(2112, 1, 2, 1, 1, 0, 1, 96);
    const std::vector<WORD> down = ramp(2112, 1, 2, 1, 1, 0, 0, 2);
    ramps.insert(ramps.end(), down.begin(), down.end());
    motor_table(ramps);
    motor_control(motor(6604, 4, 47, 0, 0x02));
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Scan_Info.ADF_Moved_Step, 6604);
    EXPECT_EQ(Motor_Speed.u_step_period, 528u);
    EXPECT_EQ(down, (std::vector<WORD>{1249, 528}));
}

// With both same-page flags set, neither gamma nor shading is downloaded, although shading stays
// switched on in the image block. The motor configuration 0x82 is the half-step value 0x02 joined
// with the 0x80 of Adf_Low_Speed.
TEST_F(ScanProgramming, FeederRepeatPageKeepsTablesAndRunsSlow)
{
    const Host page{300, 300, 0, 0, 2550, 3300, 0x13, 8, 0, 0, 0x00, 3, 1};
    stScanning_Param p = prepare_image(page, 8, 0);
    set_feeder_page(false, true);
    scanner().bADFSameParam = 1;
    scanner().bADFSameGamma = 1;
    paper_position();
    afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
    ccd_drive(0x03);
    ccd_timing(2752);
    shutter(SHUTTER);
    image_block(graphic(79, 2639, 3398, 0x01, 1, 1, 0x82, 0x80, 0, 0x31, 0x80, 0xA0, 6));
    offsets(calibrated_offsets);
    light_correction(true);
    motor_table({1376});
    motor_control(motor(6602, 2, 0, 0, 0x82));
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Adf_Low_Speed, 0x80);
}

// A preview uses a fixed exposure of 100 instead of the calibrated one and relies on the shading
// already in the device. Its 2632 + 6 lines round up to 2646, or 294 groups of 9 lines; at 32
// steps each that is 9408, and 288 stable steps make 9696.
TEST_F(ScanProgramming, PreviewLeavesFrontEndOffsetsAndShadingAlone)
{
    const Host preview{300, 225, 0, 0, 2550, 2632, 0x13, 8, 1, 0, 0x00, 4, 0};
    set_preview(true);
    scanner().Shading_In_Device = 1;  // from an earlier scan
    stScanning_Param p = prepare_image(preview, 6, 0);
    make_shading_table();
    gamma(curve_gamma());
    carriage_move(19);
    ccd_drive(0x03);
    ccd_timing(1536);
    shutter(100);
    image_block(graphic(79, 2735, 2646, 0x01, 9, 32, 0x82, 0x80, 0, 0x31, 0x80, 0xA0, 6));
    light_correction(true);
    motor_table(ramp(1536, 9, 32, 0, 0, 0, 1, 128));
    motor_control(motor(9696, 288, 127, 127, 0x00));
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_NE(scanner().Shading_Table, nullptr);  // not sent, so not released
}

// The registers read back supply offsets and gains, but the configuration bytes 0x07 and 0x09 from
// the reply must be replaced by zeros in the write. The script ends after the light correction, so
// any motor command would fail the test.
TEST_F(ScanProgramming, OffsetCaptureReadsTheFrontEndAndRunsNoMotor)
{
    const stScanning_Param scan = prepare_image(colour_300, 12, 0);
    const stScanning_Param p = Cal_Capture(scan, 1, 800, 12, 0, 16, 4, 16);
    read_afe({0x80, 0x00, 0x81, 0x00, 0x82, 0x00, 0x07, 0x09, 0x05, 0x06, 0x07, 0x00});
    afe_write(afe_block(0x80, 0x81, 0x82, 0x00, 0x00, 5, 6, 7));
    ccd_drive(0x02);
    ccd_timing(3072);
    shutter(SHUTTER);
    image_block(graphic(12, 28, 4, 0x00, 3, 8, 0x00, 0x00, 0, 0x00, 0x80, 0x00, 4));
    offsets(zero_offsets);
    light_correction(false);
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(ScanProgramming, GainCaptureOfASingleChannelAveragesEightPixels)
{
    const Host green{600, 300, 0, 0, 5100, 1000, 0x20, 8, 1, 0, 0x00, 3, 0};
    stScanning_Param p = Cal_Capture(prepare_image(green, 0, 0), 2, 800, 158, 0, 4992, 4, 8);
    // Overrides the motor ratio taken over from the image scan; both values appear as 1, 1 in the
    // expected image block.
    p.bTgSn = p.bTgRn = 1;
    // Averaging 12500 is an eighth of 100000. It gives the high digit 3 of format 0x31, while the
    // 1 stands for 8-bit data.
    set_capture_averaging(12500);
    read_afe({0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x20, 0x21, 0x22, 0x00});
    afe_write(afe_block(0x80, 0x80, 0x80, 0x10, 0x00, 0x20, 0x21, 0x22));
    ccd_drive(0x2A);
    ccd_timing(2816);
    shutter(SHUTTER);
    image_block(graphic(158, 5150, 4, 0x31, 1, 1, 0x00, 0x00, 1, 0x00, 0x80, 0x00, 4));
    offsets(zero_offsets);
    light_correction(false);
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(ScanProgramming, BlackCapturesSendNoOffsetsAndTheLampOffOneNoExposure)
{
    for (BYTE type : {4, 5}) {
        SCOPED_TRACE("capture type " + std::to_string(type));
        // Each pass has its own device, so that traffic left over from one capture type cannot
        // satisfy or disturb the next. After the loop the fixture's device is connected again,
        // before the local ones could be missed in TearDown().
        ScriptedDevice local;
        local.connect();
        const stScanning_Param scan = prepare_image(colour_300, 12, 0, &local);
        const stScanning_Param p = type == 4 ? Cal_Capture(scan, 4, 800, 158, 0, 5120, 48, 16)
                                             : Cal_Capture(scan, 5, 800, 12, 0, 16, 4, 16);
        script.clear();
        afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
        ccd_drive(0x02);
        ccd_timing(3072);
        shutter(type == 4 ? 0 : SHUTTER);
        image_block(type == 4
                        ? graphic(158, 5278, 48, 0x00, 3, 8, 0x00, 0x00, 0, 0x00, 0x80, 0x00, 48)
                        : graphic(12, 28, 4, 0x00, 3, 8, 0x00, 0x00, 0, 0x00, 0x80, 0x00, 4));
        offsets(zero_offsets);
        light_correction(false);
        play(local);

        EXPECT_EQ(scanner().Program_Scan(p), 1);
        EXPECT_DEVICE_DONE(local);
    }
    device.connect();
}

TEST_F(ScanProgramming, WhiteCaptureMovesAtConstantSpeedWithTheMeasuredOffsets)
{
    stScanning_Param p = Cal_Capture(prepare_image(colour_300, 12, 0), 6, 2400, 158, 4, 5120, 32, 16);
    p.bADF_Scan = 0;
    // The capture changes the vertical resolution to 2400, so the ratio derived for the 300 dpi
    // scan no longer holds. Computed afresh it is 3 lines per step: 32 / 3 = 10 whole steps plus 4
    // stable ones give the 14 in the motor block.
    ASSERT_TRUE(scanner().Set_Motor_Ratio(&p));
    afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
    ccd_drive(0x02);
    ccd_timing(3072);
    shutter(SHUTTER);
    image_block(graphic(158, 5278, 32, 0x00, 3, 1, 0x40, 0x00, 0, 0x00, 0x80, 0x80, 32));
    offsets(calibrated_offsets);
    light_correction(false);
    motor_table({576});
    motor_control(motor(14, 4, 0, 0, 0x18));
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 1);
    EXPECT_DEVICE_DONE(device);
}

// The record is built by hand, without prepare_image(), since lamp tests do not derive from a host
// scan. 34 lines at 3 per step are 11 whole steps plus 4 stable ones, hence 15, and the period is
// 8448 * 3 / 16 = 1584. Type 9 differs from type 8 only in its exposure of zero.
TEST_F(ScanProgramming, LampTestCapturesReturnTheCarriage)
{
    for (BYTE type : {8, 9}) {
        SCOPED_TRACE("lamp test type " + std::to_string(type));
        ScriptedDevice local;
        local.connect();
        stScanning_Param p{};
        p.dwR_Main = 1200;
        p.dwR_Sub = 2400;
        p.ScanType = type;
        p.bC_Data = 0x13;
        EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
        p.dwS_Main = 316;
        p.dwS_Sub = 4;
        p.dwA_Main = 10208;
        p.dwA_Sub = 34;
        p.DataLen = 8;
        p.LineCounter = 34;
        p.Threshold = 128;
        prepare_calibration();
        script.clear();
        afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
        ccd_drive(0x01);
        ccd_timing(8448);
        shutter(type == 9 ? 0 : SHUTTER);
        image_block(graphic(316, 10524, 34, 0x01, 3, 1, 0x00, 0x00, 0, 0x00, 0x80, 0xA0, 34));
        offsets(zero_offsets);
        light_correction(false);
        motor_table({1584});
        motor_control(motor(15, 4, 0, 0, 0x18));
        play(local);

        EXPECT_EQ(scanner().Program_Scan(p), 1);
        EXPECT_DEVICE_DONE(local);
    }
    device.connect();
}

// Refuses each item in turn. State is rebuilt for every pass because a run uses up the shading
// table and the plan; the shading content is the same each time, so the payloads stored in the
// script stay valid.
TEST_F(ScanProgramming, SequenceStopsAtTheFirstFailedCommand)
{
    // Build the flatbed scan's script once to know its items.
    prepare_image(colour_300, 12, 300);
    make_shading_table();
    gamma(linear_gamma());
    afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
    ccd_drive(0x02);
    ccd_timing(3072);
    shutter(SHUTTER);
    image_block(graphic(158, 5278, 3522, 0x11, 3, 8, 0x82, 0x80, 0, 0x31, 0x80, 0xA0, 6));
    offsets(calibrated_offsets);
    light_correction(true);
    table("shading table", 5, 0x2010800, shading_words());
    motor_table(ramp(3072, 3, 8, 1, 0, 0, 1, 256));
    motor_control(motor(9520, 128, 127, 127, 0x02));

    for (size_t k = 0; k < script.size(); ++k) {
        SCOPED_TRACE("refused: " + script[k].label);
        ScriptedDevice local;
        local.connect();
        stScanning_Param p = prepare_image(colour_300, 12, 300, &local);
        make_shading_table();
        play(local, k);
        if (!script[k].ends_on_failure) {
            // An exchange whose failure goes unreported lets the rest of the sequence follow.
            for (size_t i = k + 1; i < script.size(); ++i) script[i].add(local, false);
        }
        // The return value must be 0 when the refused step ends the sequence. The done check then
        // proves that the driver got exactly as far as that step, while the missing expectations
        // after it catch commands sent too late.
        EXPECT_EQ(scanner().Program_Scan(p), script[k].ends_on_failure ? 0 : 1);
        EXPECT_DEVICE_DONE(local);
    }
    device.connect();
}

// make_shading_table() is deliberately not called. Everything up to the light correction is still
// sent, and the run then returns 0 without a shading or motor exchange.
TEST_F(ScanProgramming, MissingShadingTableFailsBeforeTheMotorIsProgrammed)
{
    stScanning_Param p = prepare_image(colour_300, 12, 300);
    gamma(linear_gamma());
    afe_write(afe_block(0x0123, 0x0145, 0x0167, 0, 0, 10, 11, 12));
    ccd_drive(0x02);
    ccd_timing(3072);
    shutter(SHUTTER);
    image_block(graphic(158, 5278, 3522, 0x11, 3, 8, 0x82, 0x80, 0, 0x31, 0x80, 0xA0, 6));
    offsets(calibrated_offsets);
    light_correction(true);
    play(device);

    EXPECT_EQ(scanner().Program_Scan(p), 0);
    EXPECT_DEVICE_DONE(device);
}

// The low bits of the drive byte carry the clock mode and the higher ones the channel: mode 3 with
// code 0x10 gives 0x03 + 0x18 = 0x1B. Codes 0x00 and 0x20 give the same byte. With all channels
// active the code has no effect, and mode 0x83 is sent as 0x03.
TEST_F(ScanProgramming, SingleChannelDriveBytes)
{
    struct Case {
        BYTE clock_mode, code, drive;
    };
    const Case cases[] = {
        {2, 0x00, 0x2A}, {2, 0x20, 0x2A}, {3, 0x10, 0x1B}, {1, 0x30, 0x49}, {2, 0x13, 0x0A}};
    set_single_channel(true);
    for (const Case& c : cases) {
        setup_script::block(device, 0x11, {c.drive}, "ccd drive");
        EXPECT_EQ(scanner().Send_Ccd_Drive(c.clock_mode, c.code), 1);
    }
    set_single_channel(false);
    setup_script::block(device, 0x11, {0x03}, "ccd drive, all channels");
    EXPECT_EQ(scanner().Send_Ccd_Drive(0x83, 0x30), 1);
    EXPECT_DEVICE_DONE(device);
}

// The three single-colour codes give half their value, such as 0x20 to 0x10. Code 0x12 gives zero,
// so the whole byte has to match and not just its high digit. The 0x55 and 0x66 in the reply show
// that the configuration read from the device is not kept.
TEST_F(ScanProgramming, FrontEndConfigurationFollowsTheDropOutColour)
{
    const std::pair<BYTE, BYTE> cases[] = {
        {0x10, 0x08}, {0x20, 0x10}, {0x30, 0x18}, {0x00, 0x00}, {0x12, 0x00}};
    for (const auto& [code, config] : cases) {
        device.expect({0x1E, 0x92}).answer({1, 0, 2, 0, 3, 0, 0x55, 0x66, 4, 5, 6, 0});
        stScanning_Param p{};
        p.bC_Data = code;
        EXPECT_EQ(scanner().Set_Afe_Color(p), 1);
        EXPECT_EQ(Afe_Setting.Config, config);
        EXPECT_EQ(Afe_Setting.Config2, 0);
        EXPECT_EQ(Afe_Setting.B_Gain, 6);
    }
    device.expect({0x1E, 0x92}).fail();
    // Known settings are put in place first, so that 0x77 surviving shows that a failed read
    // leaves the stored configuration as it was.
    set_front_end({1, 2, 3, 0x77, 0, 4, 5, 6, 0});
    stScanning_Param p{};
    p.bC_Data = 0x10;
    EXPECT_EQ(scanner().Set_Afe_Color(p), 0);
    EXPECT_EQ(Afe_Setting.Config, 0x77);
    EXPECT_DEVICE_DONE(device);
}

// The high digit of the format encodes the averaging and the low one the depth: 0 for 16 bits, 1
// for 8 and 3 for 1. A factor without a code, such as 12345, gives digit 0, and types 1 and 5 give
// 0 whatever the factor.
TEST_F(ScanProgramming, AveragingCodesAndDepthBitsOfTheDataFormat)
{
    struct Case {
        BYTE type;
        DWORD factor;
        BYTE depth;
        BYTE format;
    };
    const Case cases[] = {
        {7, 50000, 8, 0x11},  {7, 75000, 16, 0xA0}, {7, 37500, 8, 0xB1}, {7, 100000, 1, 0x03},
        {7, 12345, 8, 0x01},  {2, 25000, 8, 0x21},  {2, 6250, 16, 0x40}, {2, 3125, 1, 0x53},
        {1, 50000, 16, 0x00}, {5, 12500, 1, 0x03},
    };
    set_flatbed_blocks({.blocks = 2});
    for (const Case& c : cases) {
        SCOPED_TRACE("factor " + std::to_string(c.factor));
        stScanning_Param p{};
        p.ScanType = c.type;
        p.DataLen = c.depth;
        p.HW_Ave_factor = c.factor;
        p.Gamma = 0;  // no curve: the gamma tables are not rebuilt
        // The factor is set in the record and in the capture state alike, so a case holds
        // whichever of the two its type reads.
        set_capture_averaging(c.factor);
        scanner().bADFSameParam = scanner().bADFSameGamma = 1;
        // Image scans run as feeder pages here because, with both same-page flags set, they
        // download no tables and need no scripted device traffic.
        p.bADF_Scan = c.type == 7;
        EXPECT_TRUE(scanner().Set_Scan_Image_Param(p));
        EXPECT_EQ(Scan_Image_Param.Data_Format, c.format);
    }
}

// Image scans take lines and block size from the block plan, captures from the record's own 34.
// When the plan has a single block, that block is also the last one, so the line count is 2
// instead of 6 or 3. The carriage flag raises the feeder's read mode from 0x80 to 0xA0 but leaves
// the black capture at 0x00.
TEST_F(ScanProgramming, ImageBlockLinesAndReadModeBySourceAndBlocks)
{
    struct Case {
        const char* name;
        BYTE type;
        BOOL feeder, carriage_back;
        DWORD blocks;  // device blocks of the scan (flatbed) or the page (feeder)
        DWORD lines;
        WORD lc;
        BYTE read_mode;
    };
    const Case cases[] = {
        {"flatbed scan", 7, 0, 0, 587, 3522, 6, 0xA0},
        {"flatbed scan of one block", 7, 0, 0, 1, 3522, 2, 0xA0},
        {"feeder page", 7, 1, 0, 2269, 6806, 3, 0x80},
        {"feeder page of one block, the carriage back after it", 7, 1, 1, 1, 6806, 2, 0xA0},
        {"offset capture", 1, 0, 0, 1, 34, 34, 0x00},
        {"black reference capture", 4, 0, 1, 1, 34, 34, 0x00},
        {"white reference capture", 6, 0, 0, 1, 34, 34, 0x80},
        {"capture type 10", 10, 0, 0, 1, 34, 34, 0x80},
        {"lamp test", 8, 0, 0, 1, 34, 34, 0xA0},
        {"capture type 11", 11, 0, 0, 1, 34, 34, 0xA0},
    };
    scanner().bADFSameParam = scanner().bADFSameGamma = 1;  // a feeder page keeps its tables
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stScanning_Param p{};
        p.ScanType = c.type;
        p.bADF_Scan = c.feeder;
        p.dwA_Sub = 34;
        p.LineCounter = 34;
        p.Threshold = 0x77;
        set_feeder_page(false, c.carriage_back);
        // The other source's block count differs, so that the wrong one shows.
        set_flatbed_blocks({.blocks = c.feeder ? 5 : c.blocks,
                            .lines = 3522,
                            .block_lines = 6,
                            .last_block_lines = 2});
        set_feeder_blocks({.blocks = c.feeder ? c.blocks : 5,
                           .lines = 6806,
                           .block_lines = 3,
                           .last_block_lines = 2});
        // A flatbed scan downloads its gamma tables even with curve 0. They are not rebuilt in
        // that case, so each channel receives 8192 zero bytes, which is 4096 words.
        if (c.type == 7 && !c.feeder)
            for (DWORD address : {0x380000u, 0x382000u, 0x384000u})
                setup_script::download(device, 2, address, Bytes(8192, 0), "gamma table");
        EXPECT_EQ(scanner().Set_Scan_Image_Param(p), 1);
        EXPECT_EQ(Scan_Image_Param.Line_To_Read, c.lines);
        EXPECT_EQ(Scan_Image_Param.LC, c.lc);
        EXPECT_EQ(Scan_Image_Param.Read_Mode, c.read_mode);
        EXPECT_EQ(Scan_Image_Param.Threshold, 0x77);
        EXPECT_EQ(Scan_Image_Param.Gamma, c.type == 7 ? 0x80 : 0x00);
    }
    EXPECT_DEVICE_DONE(device);
}
