// Behaviour of the device operations beyond their traffic: status bits, polling, the scan
// parameter block, table pieces, lamp selection, start-up state and the usage stamp.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "device/usage_stamp.h"
#include "exchange.h"
#include "plugin_fixture.h"
#include "scan_state.h"

using Operations = PluginTest;

TEST_F(Operations, StatusByteFromDeviceStatus)
{
    struct Case {
        BYTE status0, status1, host;
        BOOL fatal;
    };
    // In these cases 0x02 is set throughout, bit 7 of the first status byte gives 0x80 and the
    // fatal flag, and either of the two low bits of the second gives 0x10. So 0xD3, 0x13 becomes
    // 0x92, while 0x7F, 0xFC has none of those bits and stays at 0x02.
    const Case cases[] = {
        {0x10, 0x00, 0x02, 0}, {0x90, 0x00, 0x82, 1}, {0x10, 0x01, 0x12, 0}, {0x10, 0x02, 0x12, 0},
        {0x10, 0x04, 0x02, 0}, {0xD3, 0x13, 0x92, 1}, {0x7F, 0xFC, 0x02, 0},
    };
    for (const Case& c : cases) {
        ScriptedDevice dev;
        Exchange(dev).status(c.status0, c.status1);
        // Starts at the opposite of the expected value, so the test passes only if the call writes
        // the flag, whether it sets or clears it.
        scanner().Fatal_Error = !c.fatal;
        BYTE host = 0;
        EXPECT_EQ(scanner().GetStatusByte(&host), TRUE);
        EXPECT_EQ(host, c.host) << std::hex << int(c.status0) << " " << int(c.status1);
        EXPECT_EQ(scanner().Fatal_Error, c.fatal) << std::hex << int(c.status0);
        EXPECT_DEVICE_DONE(dev);
    }
}

TEST_F(Operations, UnreadableStatusGivesStatusByteZero)
{
    device.expect({0x1B, 0x03}).fail();
    // Preset to a non-zero value, so that the zero below must come from the failing call.
    BYTE host = 0xFF;
    EXPECT_EQ(scanner().GetStatusByte(&host), FALSE);
    EXPECT_EQ(host, 0);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Operations, StatusByteDuringScanUsesTheLastStatusWithoutTraffic)
{
    // A first call outside a scan reads the status that the second call has to reuse.
    Exchange(device).status(0x90, 0x01);
    BYTE host = 0;
    ASSERT_TRUE(scanner().GetStatusByte(&host));
    ASSERT_EQ(host, 0x92);

    set_scan_running(true);
    // The flag is cleared by hand to show that the call during the scan works it out again from
    // the kept status, bit 7 of 0x90.
    scanner().Fatal_Error = 0;
    host = 0;
    const size_t before = device.transfers().size();
    EXPECT_EQ(scanner().GetStatusByte(&host), TRUE);
    EXPECT_EQ(host, 0x92);
    EXPECT_EQ(scanner().Fatal_Error, 1);
    EXPECT_EQ(device.transfers().size(), before);
}

TEST_F(Operations, UnreadableStepCounterReadsAllOnes)
{
    Exchange(device, 0x15).esc(0x25, true);
    EXPECT_EQ(scanner().ReadStepCounter(), 0xFFFFFFFFu);
    EXPECT_DEVICE_DONE(device);

    ScriptedDevice dev;
    // The command is accepted and three bytes go out, then the next transfer fails. The caller
    // gets the same all-ones value as for a refused command.
    Exchange(dev).esc(0x25, true).out({0x44, 0xF8, 0x37});
    dev.fail();
    EXPECT_EQ(scanner().ReadStepCounter(), 0xFFFFFFFFu);
    EXPECT_DEVICE_DONE(dev);
}

TEST_F(Operations, WaitReadyPollsWhileBusy)
{
    struct Case {
        std::vector<int> statuses;  // -1: the status read fails
        std::vector<std::uint32_t> sleeps;
        BOOL result;
    };
    // Takes the list by value and returns it with n copies of value added, so calls can be nested:
    // 120 busy polls, then one ready poll.
    const auto repeated = [](std::vector<int> v, std::size_t n, int value) {
        v.insert(v.end(), n, value);
        return v;
    };
    const std::vector<std::uint32_t> minute_long(120, 500), minute_short(1200, 50);
    // Bit 0x40 asks for a 500 ms sleep and bit 0x02 for 50 ms; with both set, as in 0x42, the long
    // one wins. The limit goes by time slept and not by polls: 120 x 500 and 1200 x 50 are both
    // 60000 ms, and one last poll follows the last sleep.
    const Case cases[] = {
        {{0x40, 0x40, 0x00}, {500, 500}, 1},
        {{0x02, 0x10}, {50}, 1},
        {{0x42, 0x02, 0x10}, {500, 50}, 1},
        {{0x91}, {}, 1},  // fatal and warming up are not busy
        {{0x40, -1}, {500}, 0},
        {{-1}, {}, 0},
        // A minute of waiting is the limit: ready at the poll after it still counts, busy
        // there ends the wait.
        {repeated(repeated({}, 120, 0x40), 1, 0x10), minute_long, 1},
        {repeated({}, 121, 0x40), minute_long, 0},
        {repeated({}, 1201, 0x02), minute_short, 0},
    };
    for (const Case& c : cases) {
        ScriptedDevice dev;
        for (int s : c.statuses) {
            dev.expect({0x1B, 0x03});
            if (s < 0)
                dev.fail();
            else
                dev.answer({BYTE(s), 0x00});
        }
        // The fixture's clock is shared by the cases, so the sleeps of the case before must be
        // dropped.
        clock.clear();
        EXPECT_EQ(scanner().WaitReady(), c.result);
        EXPECT_EQ(clock.sleeps(), c.sleeps);
        EXPECT_DEVICE_DONE(dev);
    }
}

TEST_F(Operations, ScanParameterBlockLoadsIntoSettings)
{
    // Each byte tells its offset. Six four-byte fields take 24 bytes and seventeen single bytes
    // follow, which makes 41, so the last byte of the 42 has no field to go to.
    Bytes block(42);
    for (int i = 0; i < 42; ++i) block[i] = BYTE(0x11 + i);
    Exchange(device).dev(0x53, false).in(block);
    stESC_CMD settings{};
    settings.bReserved = 0xEE;
    set_host_settings(settings);
    ASSERT_EQ(scanner().ReadScanParameters(), TRUE);
    // Multi-byte fields are stored low byte first: 11 12 13 14 reads as 0x14131211.
    EXPECT_EQ(ESC_CMD.dwR_Main, 0x14131211u);
    EXPECT_EQ(ESC_CMD.dwR_Sub, 0x18171615u);
    EXPECT_EQ(ESC_CMD.dwS_Main, 0x1C1B1A19u);
    EXPECT_EQ(ESC_CMD.dwS_Sub, 0x201F1E1Du);
    EXPECT_EQ(ESC_CMD.dwA_Main, 0x24232221u);
    EXPECT_EQ(ESC_CMD.dwA_Sub, 0x28272625u);
    // Walks on from bC_Data through the fields behind it, so it depends on their being declared
    // next to each other in block order.
    const BYTE* bytes = &ESC_CMD.bC_Data;  // the seventeen single-byte fields, in block order
    for (int i = 0; i < 17; ++i) EXPECT_EQ(bytes[i], 0x11 + 24 + i) << "byte " << 24 + i;
    // Still the value set before the read: the block's last byte, 0x3A, must not land here.
    EXPECT_EQ(ESC_CMD.bReserved, 0xEE);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Operations, ScanParameterWriteKeepsTheDeviceOwnBytes)
{
    Bytes current(42);
    // A byte kept from the device shows its own offset, for example 0xBE at offset 30, and so
    // cannot be taken for a host value.
    for (int i = 0; i < 42; ++i) current[i] = BYTE(0xA0 + i);
    stESC_CMD settings{};
    settings.dwR_Main = 0x00000258;
    settings.dwR_Sub = 0x0000012C;
    settings.dwS_Main = 0x01020304;
    settings.dwS_Sub = 0x05060708;
    settings.dwA_Main = 0x090A0B0C;
    settings.dwA_Sub = 0x0D0E0F10;
    settings.bC_Data = 0x13;
    settings.bD_Data = 0x10;
    settings.bOption = 0x01;
    settings.bG_Data = 0x02;
    settings.bLineCounter = 0x40;
    settings.bZ_Data = 0x04;
    settings.bThreshold = 0x80;
    settings.bN_Data = 0x07;
    // Host values the device block keeps its own bytes for.
    settings.bL_Data = settings.bM_Data = settings.bB_Data = settings.bS_Data = 0x55;
    settings.bQ_Data = settings.bK_Data = settings.bShading = settings.bMainZoom = 0x55;
    settings.bSubZoom = settings.bReserved = 0x55;
    set_host_settings(settings);
    // Offsets 0 to 29, 33 and 37 come from the host settings, the rest from the block just read.
    // The 0x55 given to the other host fields must not appear anywhere.
    const Bytes written = {
        0x58, 0x02, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07,
        0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 0x10, 0x0F, 0x0E, 0x0D, 0x13, 0x10, 0x01, 0x02,
        0x40, 0x04, 0xBE, 0xBF, 0xC0, 0x80, 0xC2, 0xC3, 0xC4, 0x07, 0xC6, 0xC7, 0xC8, 0xC9,
    };
    // A NAK as the closing reply byte is not checked.
    Exchange(device).dev(0x53, false).in(current).dev(0x57, true).out(written).in({0x15});
    EXPECT_EQ(scanner().WriteScanParameters(), TRUE);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Operations, TableDownloadSplitsIntoPieces)
{
    struct Case {
        DWORD words;
        std::vector<size_t> pieces;
    };
    // A piece holds at most 65520 bytes, which is 32760 words. 32761 words make 65522 bytes, so a
    // second piece of 2 bytes follows.
    const Case cases[] = {
        {32760, {65520}},         // exactly one piece
        {32761, {65520, 2}},      // one byte pair over
        {65520, {65520, 65520}},  // two full pieces, no empty third
        {3, {6}},
        {0, {}},  // the empty piece never reaches the device
    };
    for (const Case& c : cases) {
        std::vector<WORD> table(c.words);
        Bytes image(2 * size_t(c.words));
        // Words go out low byte first whatever the host's byte order, so the expected image is
        // built byte by byte.
        for (DWORD i = 0; i < c.words; ++i) {
            table[i] = WORD(i * 0x0107 + 3);
            image[2 * i] = BYTE(table[i] & 0xFF);
            image[2 * i + 1] = BYTE(table[i] >> 8);
        }
        const DWORD bytes = 2 * c.words;
        ScriptedDevice dev;
        // The header holds the first argument in one byte, the second in four and the length in
        // bytes in three, low byte first. 32761 words are 65522 bytes, 0x00FFF2, sent as F2 FF 00.
        Exchange(dev)
            .dev(0x84, true)
            .out({0x04, 0x00, 0x00, 0x01, 0x02, BYTE(bytes), BYTE(bytes >> 8), BYTE(bytes >> 16)},
                 "header")
            .out(image, "table")
            .in({0x15});
        EXPECT_EQ(scanner().DownloadTable(4, 0x2010000, c.words, table.data()), TRUE) << c.words;
        EXPECT_TRUE(dev.done()) << c.words << "\n" << dev.report();
        const auto writes = dev.writes();
        // The command and the header are the two writes before the pieces. The test stops here on
        // a mismatch because the loop below indexes the list by the expected count.
        ASSERT_EQ(writes.size(), 2 + c.pieces.size()) << c.words;
        for (size_t i = 0; i < c.pieces.size(); ++i)
            EXPECT_EQ(writes[2 + i].bytes.size(), c.pieces[i]) << c.words << " piece " << i;
    }
}

TEST_F(Operations, TableTooLongForItsHeaderIsRefusedWithoutTraffic)
{
    WORD word = 0;
    // The header has three bytes for the length, so 0xFFFFFF bytes is the most it can state.
    // 0x800000 words are 0x1000000 bytes, one too many. The buffer is a single word, so the
    // refusal must come before any data is read.
    EXPECT_EQ(scanner().DownloadTable(5, 0, 0x800000, &word), FALSE);
    BYTE byte = 0;
    // UploadTable takes its length in bytes, so its first refused value is twice the word count
    // above.
    EXPECT_EQ(scanner().UploadTable(6, 0, 0x1000000, &byte), FALSE);
    EXPECT_TRUE(device.transfers().empty());
}

TEST_F(Operations, LampSelectionAndWarmUp)
{
    struct Case {
        BYTE tpu, model, selection, status_after;
        BOOL warmup;
    };
    // Selection 0x04 is sent only for a non-zero tpu with model 0; the other combinations send
    // 0x01. Need_Warmup follows bit 0 of the status read afterwards: 0x11 and 0x01 set it, 0x10
    // clears it.
    const Case cases[] = {
        {0, 0, 0x01, 0x10, 0}, {1, 0, 0x04, 0x10, 0}, {1, 1, 0x01, 0x10, 0},
        {0, 1, 0x01, 0x11, 1}, {2, 0, 0x04, 0x01, 1},
    };
    for (const Case& c : cases) {
        ScriptedDevice dev;
        Exchange(dev)
            .status(0x10)
            .dev(0xA1, false)
            .in({0x10})
            .dev(0xA2, true)
            .out({c.selection}, "lamp selection")
            .in({0x06})
            .status(c.status_after);
        scanner().Scanner_Model = c.model;
        scanner().Need_Warmup = !c.warmup;
        EXPECT_EQ(scanner().SelectLamp(c.tpu), TRUE);
        EXPECT_EQ(scanner().Need_Warmup, c.warmup) << int(c.tpu) << " " << int(c.model);
        EXPECT_TRUE(dev.done()) << int(c.tpu) << " " << int(c.model) << "\n" << dev.report();
    }
}

TEST_F(Operations, ScanStartWaitsForTheDeviceAndFailsWithoutSending)
{
    // The first status is busy, so the start command may go out only after one 500 ms sleep and a
    // second poll.
    Exchange(device).status(0x40).status(0x10).dev(0x47, false);
    EXPECT_EQ(scanner().StartImageScan(), TRUE);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::uint32_t>{500}));
    EXPECT_TRUE(Scan_Info.Scan_In_Progress);
    EXPECT_DEVICE_DONE(device);

    // The successful start above set the flag. It has to be cleared, or the check after the failed
    // start would see the old value.
    set_scan_running(false);
    ScriptedDevice dev;
    dev.expect({0x1B, 0x03}).fail();
    EXPECT_EQ(scanner().StartPreImageScan(), FALSE);
    EXPECT_FALSE(Scan_Info.Scan_In_Progress);
    EXPECT_DEVICE_DONE(dev);
}

TEST_F(Operations, FeederDetectionFromOptionField)
{
    // Only the low three bits count, and they must equal 2: 0x0A and 0xFA match, while 0x03 and
    // 0x06 do not although they contain the same bit.
    const std::pair<BYTE, BYTE> cases[] = {{0x02, 1}, {0x0A, 1}, {0xFA, 1}, {0x03, 0},
                                           {0x01, 0}, {0x06, 0}, {0x00, 0}};
    for (auto [option, model] : cases) {
        ScriptedDevice dev;
        Exchange(dev).status(0x10, option);
        scanner().Scanner_Model = !model;
        EXPECT_EQ(scanner().DetectFeeder(), TRUE);
        EXPECT_EQ(scanner().Scanner_Model, model) << std::hex << int(option);
        EXPECT_DEVICE_DONE(dev);
    }
}

class StartUp : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // State a previous session could have left behind.
        Scanner& s = scanner();
        // Each value differs from what a completed start-up leaves, so a field that is not reset
        // shows up in the tests.
        s.Fatal_Error = s.bADFSameGamma = s.ADF_Error = s.Need_Warmup = TRUE;
        s.Error_Request = TRUE;
        s.White_Table = s.Black_Table = dummy;
        s.UserGamma_OE[0] = s.UserGamma_OE[1] = s.UserGamma_OE[2] = 3;
        set_scan_running(true);
        std::memset(s.GammaTable, 0x55, sizeof s.GammaTable);
        std::memset(s.PreGammaTable, 0x55, sizeof s.PreGammaTable);
        stESC_CMD saved;
        std::memset(static_cast<void*>(&saved), 0x77, sizeof saved);
        set_previous_page_settings(saved);
    }
    void TearDown() override
    {
        // The stand-in tables are not heap blocks: the scanner must not release them.
        Scanner& s = scanner();
        // InitDevice clears these pointers only when the settings load succeeds, so they may still
        // point to dummy here. This has to happen before the base class tears down.
        if (s.White_Table == dummy) s.White_Table = nullptr;
        if (s.Black_Table == dummy) s.Black_Table = nullptr;
        PluginTest::TearDown();
    }
    // Checks what InitDevice resets whether or not the settings could be read: flags, model, gamma
    // tables and the saved page settings. What depends on the settings load is left to the tests.
    void expect_fresh_state(BYTE model)
    {
        Scanner& s = scanner();
        EXPECT_EQ(s.Fatal_Error, 0);
        EXPECT_EQ(s.bADFSameGamma, 0);
        EXPECT_EQ(s.Scanner_Model, model);
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i) {
                // The gamma tables go back to the identity, where entry i holds i. ASSERT leaves
                // this helper at the first wrong entry, which avoids hundreds of messages.
                ASSERT_EQ(s.GammaTable[c][i], i) << "colour " << c;
                ASSERT_EQ(s.PreGammaTable[c][i], 0) << "colour " << c;
            }
        const stESC_CMD& saved = ESC_CMD_Saved;
        // The OR is zero only if each of the fields is zero.
        EXPECT_EQ(saved.dwR_Main | saved.dwR_Sub | saved.dwS_Main | saved.dwS_Sub | saved.dwA_Main |
                      saved.dwA_Sub,
                  0u);
        EXPECT_EQ(saved.bC_Data | saved.bD_Data | saved.bG_Data | saved.bLineCounter |
                      saved.bOption | saved.bShading | saved.bThreshold | saved.bZ_Data,
                  0);
        // Fields the feeder page comparison does not use are left alone.
        EXPECT_EQ(saved.bL_Data, 0x77);
        EXPECT_EQ(saved.bN_Data, 0x77);
    }
    WORD dummy[1] = {};
};

TEST_F(StartUp, InitDeviceLoadsSettingsAndResetsHostState)
{
    // The order is fixed: settings block, one status read to detect the feeder, where option 0x02
    // gives model 1, then polling until ready. The 0x40 in between causes the single 500 ms sleep
    // checked below.
    Exchange(device)
        .dev(0x53, false)
        .in(Bytes(42, 0x01))
        .status(0x10, 0x02)
        .status(0x40)
        .status(0x10);
    EXPECT_EQ(scanner().InitDevice(), TRUE);
    EXPECT_DEVICE_DONE(device);
    expect_fresh_state(1);
    Scanner& s = scanner();
    EXPECT_EQ(ESC_CMD.dwR_Main, 0x01010101u);
    EXPECT_EQ(s.White_Table, nullptr);
    EXPECT_EQ(s.Black_Table, nullptr);
    // SetUp left 3 in each entry, a sum of 9, so 30 can only come from the reset.
    EXPECT_EQ(s.UserGamma_OE[0] + s.UserGamma_OE[1] + s.UserGamma_OE[2], 30);
    EXPECT_FALSE(Scan_Info.Scan_In_Progress);
    EXPECT_EQ(s.ADF_Error, 0);
    EXPECT_EQ(s.Need_Warmup, 0);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::uint32_t>{500}));
}

TEST_F(StartUp, InitDeviceGoesOnWhenTheSettingsCannotBeRead)
{
    stESC_CMD settings{};
    settings.dwR_Main = 600;
    set_host_settings(settings);
    Exchange(device).dev(0x53, false).in({}).status(0x10, 0x00).status(0x10);
    // Transfers count from zero: 0 is the 0x53 command and 1 is its reply.
    device.fail_at(1);  // the 42-byte read
    EXPECT_EQ(scanner().InitDevice(), TRUE);
    EXPECT_TRUE(device.ok()) << device.report();
    expect_fresh_state(0);
    // Nothing the settings load would have done.
    EXPECT_EQ(ESC_CMD.dwR_Main, 600u);
    // Dropping the tables and clearing the scan flag belong to the settings load, so both keep
    // their SetUp values when it fails.
    EXPECT_EQ(scanner().White_Table, dummy);
    EXPECT_TRUE(Scan_Info.Scan_In_Progress);
}

TEST_F(StartUp, InitDeviceStopsWhenTheFeederCannotBeDetected)
{
    Exchange(device).dev(0x53, false).in(Bytes(42, 0)).esc(0x03, false).in({});
    // Transfers 0 and 1 load the settings, 2 sends the status command and 3 is its reply. The call
    // ends there, before the gamma tables and the saved settings are touched.
    device.fail_at(3);
    EXPECT_EQ(scanner().InitDevice(), FALSE);
    EXPECT_EQ(scanner().GammaTable[0][1], 0x55);
    EXPECT_EQ(ESC_CMD_Saved.dwR_Main, 0x77777777u);
}

TEST_F(StartUp, ResetClearsTheErrorRequestOnlyAfterAStartUp)
{
    Exchange(device, 0x15).esc(0x40, true).dev(0x53, false);
    EXPECT_EQ(scanner().ResetDevice(), FALSE);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(scanner().Error_Request, TRUE);

    {
        ScriptedDevice dev;
        Exchange(dev)
            .esc(0x40, true)
            .dev(0x53, false)
            .in(Bytes(42, 0))
            .status(0x10)
            .esc(0x03, false);
        // Settings and feeder detection succeed here and the failure comes in the wait for ready,
        // so the error request may be cleared only after that wait.
        dev.fail();
        EXPECT_EQ(scanner().ResetDevice(), FALSE);
        EXPECT_DEVICE_DONE(dev);
        EXPECT_EQ(scanner().Error_Request, TRUE);
    }

    ScriptedDevice dev;
    Exchange(dev).esc(0x40, true).dev(0x53, false).in(Bytes(42, 0)).status(0x10, 0x02).status(0x10);
    EXPECT_EQ(scanner().ResetDevice(), TRUE);
    EXPECT_DEVICE_DONE(dev);
    EXPECT_EQ(scanner().Error_Request, FALSE);
    expect_fresh_state(1);
}

TEST(UsageStamp, HoursAroundTheBoundaries)
{
    // 63072000 is 730 days in seconds. From there on the time is reduced by that amount and wraps
    // every 1461 days, 126230400 seconds. For 1700000000 this leaves 1636928000, then 122163200
    // after twelve whole cycles, which is 33934 full hours.
    const std::pair<std::int32_t, DWORD> cases[] = {
        {0, 0},
        {3599, 0},
        {63071999, 17519},  // last second used unchanged
        {63072000, 0},      // first second moved back by 730 days
        {63072000 + 3600, 1},
        {63072000 + 126230399, 35063},  // end of the first 1461-day cycle
        {63072000 + 126230400, 0},
        {1700000000, 33934},
    };
    for (auto [t, hours] : cases) EXPECT_EQ(UsageStampHours(t), hours) << t;
}

TEST_F(Operations, UsageStampWritesTheHoursOfNow)
{
    // Retried when the hour turns over between the script and the call.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD hours = UsageStampHours(static_cast<std::int32_t>(std::time(nullptr)));
        ScriptedDevice dev;
        // The hours follow two fixed bytes, low byte first: 33934 is 0x848E, sent as 8E 84 00 00.
        Exchange(dev)
            .dev(0x8E, true)
            .out({0x0B, 0x00, BYTE(hours), BYTE(hours >> 8), BYTE(hours >> 16), BYTE(hours >> 24)})
            .in({0x15});
        const BOOL result = scanner().WriteUsageStamp();
        // The same hour before and after the call means that the call used it too. This must come
        // before the expectations, since a turn of the hour would fail them for no fault of the
        // call.
        if (UsageStampHours(static_cast<std::int32_t>(std::time(nullptr))) != hours) continue;
        EXPECT_EQ(result, TRUE);
        EXPECT_DEVICE_DONE(dev);
        return;
    }
    FAIL() << "the hour kept turning over";
}

TEST_F(Operations, UsageStampRefusedOrCut)
{
    Exchange(device, 0x15).dev(0x8E, true);
    EXPECT_EQ(scanner().WriteUsageStamp(), FALSE);
    EXPECT_DEVICE_DONE(device);

    ScriptedDevice dev;
    // The command is accepted here, and the transfer after it fails.
    Exchange(dev).dev(0x8E, true);
    dev.fail();
    EXPECT_EQ(scanner().WriteUsageStamp(), FALSE);
    EXPECT_DEVICE_DONE(dev);
}
