// The exported entry points against a scripted device connected through int_init's
// callbacks: object lifetime, the firmware check at start-up and calls outside a session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "exchange.h"
#include "pipeline/pipeline.h"
#include "platform/shims.h"
#include "plugin_fixture.h"
#include "scan_state.h"
#include "quorvel/plugin.h"
#include "sanitizer.h"

namespace fs = std::filesystem;

class Exports : public ::testing::Test {
protected:
    void SetUp() override
    {
        EndInterpreter();
        reset_plugin_globals();
        PmddReadProc = nullptr;
        PmddWriteProc = nullptr;
        char pattern[] = "/tmp/quorvel-init-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const char* old = std::getenv("VELTA_FW_DIR");
        had_dir = old != nullptr;
        if (old) old_dir = old;
        setenv("VELTA_FW_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        int_fini();
        if (had_dir)
            setenv("VELTA_FW_DIR", old_dir.c_str(), 1);
        else
            unsetenv("VELTA_FW_DIR");
        fs::remove_all(dir);
    }
    bool init(int fd = 3)
    {
        return int_init(fd, ScriptedDevice::read_callback, ScriptedDevice::write_callback);
    }
    void write_firmware(const std::string& image)
    {
        std::ofstream out(dir / "dalmex.bin", std::ios::binary);
        out << std::string(256, 'H') << image;
    }
    bool no_objects() const { return !TheInterpreter && !TheScanner && !TheUsbDriver; }

    ScriptedDevice device;
    VirtualClock clock;
    fs::path dir;
    bool had_dir = false;
    std::string old_dir;
};

TEST_F(Exports, WarmDeviceStartsWithoutTheFirmwareFile)
{
    // The firmware directory is empty: reading the file would fail and print a message.
    Exchange(device).status(0x10, 0x00);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(init(7));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Device_Fd, 7);
    EXPECT_NE(TheInterpreter, nullptr);
    ASSERT_NE(TheScanner, nullptr);
    EXPECT_NE(TheUsbDriver, nullptr);
    EXPECT_NE(Heap_Handle, nullptr);
    EXPECT_EQ(TheScanner->very_first_time, 1);
    EXPECT_EQ(TheScanner->CommandType, 0);
    EXPECT_EQ(TheScanner->usb_data_size, 51200u);
}

TEST_F(Exports, ColdDeviceGetsTheFirmwareUploaded)
{
    write_firmware("\x01\x02\x03\x04");
    Exchange(device)
        .status(0x00, 0x00)
        .esc(0x06, true)
        .out({0x04, 0x00, 0x00, 0x00}, "length")
        .out({0x01, 0x02, 0x03}, "image")
        .out({0x06}, "checksum")
        .in({0x06})
        .esc(0x16, true)
        .out({0x80})
        .in({0x06});
    EXPECT_TRUE(init());
    EXPECT_DEVICE_DONE(device);
    EXPECT_NE(TheScanner, nullptr);
}

TEST_F(Exports, FailedStartUpCheckReleasesTheObjects)
{
    write_firmware("\x07\x07");
    {
        SCOPED_TRACE("status unreadable");
        ScriptedDevice dev;
        dev.expect({0x1B, 0x03}).fail();
        EXPECT_FALSE(init());
        EXPECT_DEVICE_DONE(dev);
        EXPECT_TRUE(no_objects());
    }
    {
        SCOPED_TRACE("image refused");
        ScriptedDevice dev;
        Exchange(dev)
            .status(0x00)
            .esc(0x06, true)
            .out({2, 0, 0, 0})
            .out({0x07})
            .out({0x07})
            .in({0x15});
        EXPECT_FALSE(init());
        EXPECT_DEVICE_DONE(dev);
        EXPECT_TRUE(no_objects());
    }
    {
        SCOPED_TRACE("no firmware file");
        fs::remove(dir / "dalmex.bin");
        ScriptedDevice dev;
        Exchange(dev).status(0x00);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(init());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("dalmex.bin: No such file"),
                  std::string::npos);
        EXPECT_DEVICE_DONE(dev);
        EXPECT_TRUE(no_objects());
    }
}

TEST_F(Exports, MissingCallbacksFailTheStartUp)
{
    EXPECT_FALSE(int_init(3, nullptr, nullptr));
    EXPECT_TRUE(no_objects());
}

TEST_F(Exports, CallsOutsideASessionAreRefused)
{
    BYTE command[2] = {0x1B, 0x49};
    EXPECT_EQ(int_write(command, 2), 0);
    EXPECT_EQ(int_read(command, 2), 0);

    Exchange(device).status(0x10);
    ASSERT_TRUE(init());
    int_fini();
    EXPECT_TRUE(no_objects());
    int_fini();
    EXPECT_TRUE(no_objects());
    EXPECT_EQ(int_write(command, 2), 0);
    EXPECT_EQ(int_read(command, 2), 0);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Exports, HostBuffersTheInterpreterCannotTakeNeverReachIt)
{
    Exchange(device).status(0x10);
    ASSERT_TRUE(init());
    // The first call would run the device start-up; refused, it leaves the device alone.
    EXPECT_EQ(int_write(nullptr, 2), 0);
    EXPECT_EQ(int_read(nullptr, 4), 0);
    // A length past 32 bits would reach it cut to its low bits (here 2 and 4).
    BYTE command[2] = {0x1B, 0x49};
    const std::uint64_t past = std::uint64_t{1} << 32;
    if constexpr (sizeof(size_t) > 4) {
        EXPECT_EQ(int_write(command, static_cast<size_t>(past + 2)), 0);
        EXPECT_EQ(int_read(command, static_cast<size_t>(past + 4)), 0);
    }
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(TheScanner->very_first_time, 1);
}

TEST_F(Exports, NewSessionGetsFreshObjects)
{
    Exchange(device).status(0x10).status(0x10).status(0x10);
    ASSERT_TRUE(init());
    TheScanner->very_first_time = 0;
    TheScanner->CommandType = 2;
    // Again without int_fini: the first session's objects are released, not leaked.
    ASSERT_TRUE(init());
    EXPECT_EQ(TheScanner->very_first_time, 1);
    EXPECT_EQ(TheScanner->CommandType, 0);
    int_fini();
    ASSERT_TRUE(init());
    EXPECT_EQ(TheScanner->very_first_time, 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Exports, InterpreterModuleErrorAndPreReadHooks)
{
    EXPECT_EQ(SetPreBufferRead(nullptr), 0);
    set_accepted_area_lines(1234);
    PreBufferRead* hook = [](long) -> BOOL { return 1; };
    EXPECT_EQ(SetPreBufferRead(hook), 1234);
    EXPECT_EQ(PreBufferReadProc, hook);
    set_interpreter_error(iecCancelScan);
    EXPECT_EQ(GetInterpreterError(), iecCancelScan);
    EXPECT_EQ(GetInterpreterError(), iecNoErr);
}

TEST_F(Exports, HostCallsReachTheTransactionMachine)
{
    Exchange(device).status(0x10);
    ASSERT_TRUE(init());
    // The first call attempts the device start-up once; an unreadable status refuses it.
    device.expect({0x1B, 0x03}, "start-up status").fail();
    BYTE command[2] = {0x1B, 0x49};
    EXPECT_EQ(int_write(command, 2), 0);
    EXPECT_EQ(TheScanner->very_first_time, 0);
    // Later calls are interpreted: ESC I, then its reply header built from a fresh status.
    EXPECT_EQ(int_write(command, 2), 1);
    Exchange(device).status(0x10, 0x00);
    BYTE header[4] = {};
    EXPECT_EQ(int_read(header, 4), 1);
    EXPECT_EQ(Bytes(header, header + 4), (Bytes{0x02, 0x02, 0x0A, 0x00}));
    EXPECT_DEVICE_DONE(device);
}

// A host may end the session in the middle of a scan or a lamp test; what the scan still
// holds goes with the scanner object, also when int_init starts afresh.
TEST_F(Exports, EndingASessionReleasesWhatTheScanHeld)
{
    for (bool reinit : {false, true}) {
        SCOPED_TRACE(reinit ? "int_init again" : "int_fini");
        ScriptedDevice dev;
        Exchange(dev).status(0x10);
        if (reinit) Exchange(dev).status(0x10);
        ASSERT_TRUE(init());
        const size_t before = heap_in_use();

        Scanner& s = *TheScanner;
        set_scan_running(true);
        s.DataBuffer = static_cast<LPBYTE>(AllocRegion(nullptr, 1 << 20, 0, 0));
        stage_block_buffer(51208);
        stage_feeder_buffer(4096);
        s.image_data = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, 30624));
        set_line_widths({.bits = 8, .l2l_pixels = 3 * 5100, .used_dots = 5100});
        set_aligned_line_bytes(3 * 5100);
        set_alignment_rings(8, 4);
        ASSERT_TRUE(s.L2L_Alloc());
        ASSERT_TRUE(s.Zoom_Alloc());
        // A shading calibration whose scan never got programmed leaves its table behind.
        s.Shading_Table = static_cast<LPWORD>(AllocHeapBlock(Heap_Handle, 0, 2 * 30600));
        ASSERT_GT(heap_in_use(), before + (1 << 20) + 2 * 30600);

        if (reinit) {
            ASSERT_TRUE(init());
        } else {
            int_fini();
        }
        EXPECT_LT(heap_in_use(), before + 4096);  // the device's traffic log grows meanwhile
        EXPECT_EQ(Scan_Info.SmallDataBuffer, nullptr);
        EXPECT_EQ(Zoom_Info.NewPixCtr, nullptr);
        EXPECT_DEVICE_DONE(dev);  // the release talks to no device
        int_fini();
    }
}
