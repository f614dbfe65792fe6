// The factory lamp test: plane transfers, line handling and the capture sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

#include "calibration/line_statistics.h"
#include "platform/shims.h"
#include "plugin_fixture.h"

namespace {

constexpr DWORD plane_bytes = 10200;
constexpr DWORD image_bytes = 3 * 10208;
const Bytes ready_status = {0x10, 0x00};

class LampTest : public PluginTest {
protected:
    // A held three-plane image whose bytes tell their offset.
    void hold_image()
    {
        scanner().image_data = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, image_bytes));
        for (DWORD i = 0; i < image_bytes; ++i)
            scanner().image_data[i] = static_cast<BYTE>(i * 7 + i / 251);
    }
    void TearDown() override
    {
        if (scanner().image_data) FreeHeapBlock(Heap_Handle, 0, scanner().image_data);
        scanner().image_data = nullptr;
        PluginTest::TearDown();
    }
    // Expect the plane at `offset` of the held image, and nothing written past 10200 bytes.
    static void expect_plane(const Bytes& host, const Bytes& image, DWORD offset)
    {
        ASSERT_EQ(host.size(), plane_bytes + 16);
        EXPECT_EQ(Bytes(host.begin(), host.begin() + plane_bytes),
                  Bytes(image.begin() + offset, image.begin() + offset + plane_bytes))
            << "plane at " << offset;
        EXPECT_EQ(Bytes(host.begin() + plane_bytes, host.end()), Bytes(16, 0xAA))
            << "wrote past the plane";
    }

    // Host side of the scan parameter rewrite that precedes every lamp test.
    void script_parameter_write()
    {
        Bytes block(42);
        for (int i = 0; i < 42; ++i) block[i] = static_cast<BYTE>(0x40 + i);
        device.expect({0x1E, 0x53}, "scan parameters").answer(block);
        device.expect({0x1E, 0x57}, "set scan parameters").answer({0x06});
        Bytes written = block;
        for (int i = 0; i < 24; ++i) written[i] = 0;  // ESC_CMD all zero
        for (int i : {24, 25, 26, 27, 28, 29, 33, 37}) written[i] = 0;
        device.expect(written, "parameter block").answer({0x06}, "reply");
    }
    // SelectLamp(0): the flatbed lamp; `warming` sets the warm-up flag.
    void script_select_lamp(bool warming)
    {
        device.expect({0x1B, 0x03}, "status").answer(ready_status);
        device.expect({0x1E, 0xA1}, "lamp status").answer({0x00});
        device.expect({0x1E, 0xA2}, "lamp select").answer({0x06});
        device.expect({0x01}, "flatbed lamp").answer({0x06}, "reply");
        device.expect({0x1B, 0x03}, "status").answer({BYTE(warming ? 0x11 : 0x10), 0x00});
    }
    void script_warmup_polls(int warm_polls)
    {
        for (int i = 0; i < warm_polls; ++i)
            device.expect({0x1B, 0x03}).answer({0x11, 0x00}, "warming");
        device.expect({0x1B, 0x03}).answer(ready_status, "warm");
    }
};

TEST_F(LampTest, DropFirstLineMovesEveryLineUpAndKeepsTheLast)
{
    struct Case {
        WORD line_use;
        Bytes expected;
    };
    const Case cases[] = {
        {4, {1, 1, 2, 2, 3, 3, 3, 3, 9}},
        {2, {1, 1, 1, 1, 2, 2, 3, 3, 9}},
        {1, {0, 0, 1, 1, 2, 2, 3, 3, 9}},
    };
    for (const Case& c : cases) {
        Bytes lines = {0, 0, 1, 1, 2, 2, 3, 3, 9};  // four lines of two bytes, then a guard
        Drop_First_Line(lines.data(), 2, c.line_use);
        EXPECT_EQ(lines, c.expected) << "line_use " << c.line_use;
    }
}

TEST_F(LampTest, LaterPlanesCopyGreenThenBlueAndTheLastReleasesTheImage)
{
    using Handler = BOOL (Scanner::*)(LPBYTE, BYTE);
    for (Handler handler : {&Scanner::ESC_0xCB, &Scanner::ESC_0xD1}) {
        hold_image();
        const Bytes image(scanner().image_data, scanner().image_data + image_bytes);
        Bytes host(plane_bytes + 16, 0xAA);
        EXPECT_EQ((scanner().*handler)(host.data(), 0), 1);
        expect_plane(host, image, 10208);
        EXPECT_NE(scanner().image_data, nullptr);

        host.assign(plane_bytes + 16, 0xAA);
        EXPECT_EQ((scanner().*handler)(host.data(), 2), 1);
        expect_plane(host, image, 20416);
        EXPECT_EQ(scanner().image_data, nullptr);
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(LampTest, UnknownPlaneDoesNothing)
{
    hold_image();
    LPBYTE held = scanner().image_data;
    Bytes host(16, 0xAA);
    EXPECT_EQ(scanner().ESC_0xCB(host.data(), 3), 1);
    EXPECT_EQ(host, Bytes(16, 0xAA));
    EXPECT_EQ(scanner().image_data, held);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(LampTest, PlanesWithoutAnImageCopyNothingAndFail)
{
    for (BYTE plane : {0, 2}) {
        Bytes host(plane_bytes, 0xAA);
        EXPECT_EQ(scanner().ESC_0xCB(host.data(), plane), 0) << "plane " << int(plane);
        EXPECT_EQ(host, Bytes(plane_bytes, 0xAA));
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(LampTest, FailedParameterWriteRunsNoTest)
{
    device.expect({0x1E, 0x53}, "scan parameters").fail("parameter read");
    Bytes host(plane_bytes, 0xAA);
    EXPECT_EQ(scanner().ESC_0xCB(host.data(), 1), 0);
    EXPECT_EQ(host, Bytes(plane_bytes, 0xAA));
    EXPECT_EQ(scanner().image_data, nullptr);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(LampTest, FirstPlaneDropsAnImageLeftByAnUnfinishedTest)
{
    // The left-over image is released before the new test; its failure leaves none behind.
    hold_image();
    device.expect({0x1E, 0x53}, "scan parameters").fail("parameter read");
    Bytes host(plane_bytes, 0xAA);
    EXPECT_EQ(scanner().ESC_0xCB(host.data(), 1), 0);
    EXPECT_EQ(scanner().image_data, nullptr);
    EXPECT_EQ(scanner().ESC_0xCB(host.data(), 0), 0);
    EXPECT_DEVICE_DONE(device);
}

class LampWarmup : public LampTest, public ::testing::WithParamInterface<int> {};

TEST_P(LampWarmup, WaitsForTheLampThenFailsWithoutAnImageWhenTheOriginIsUnreadable)
{
    const int rounds = GetParam();  // 0: warm at once; 1: one wait; 2: the reselection warms again
    script_parameter_write();
    script_select_lamp(rounds >= 1);
    if (rounds >= 1) {
        script_warmup_polls(2);
        script_select_lamp(rounds >= 2);
        if (rounds >= 2) script_warmup_polls(1);
    }
    device.expect({0x1E, 0xA2}, "lamp on").answer({0x06});
    device.expect({0x01}).answer({0x06}, "reply");
    device.expect({0x1E, 0x87}, "origin").answer({0x06});
    device.expect({0x00}, "origin option").fail("origin read");

    Bytes host(plane_bytes, 0xAA);
    EXPECT_EQ(scanner().ESC_0xCB(host.data(), 1), 0);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(host, Bytes(plane_bytes, 0xAA));
    EXPECT_EQ(scanner().Need_Warmup, 0);
    const std::vector<std::uint32_t> waits[] = {{}, {1000, 1000}, {1000, 1000, 1000}};
    EXPECT_EQ(clock.sleeps(), waits[rounds]);

    // No image: the green and blue transfers that the dispatcher still runs fail.
    EXPECT_EQ(scanner().image_data, nullptr);
    EXPECT_EQ(scanner().ESC_0xCB(host.data(), 0), 0);
    EXPECT_EQ(scanner().ESC_0xCB(host.data(), 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Rounds, LampWarmup, ::testing::Values(0, 1, 2));

}  // namespace
namespace {

// A device that answers every read in the shape its command gives the reply, so the whole
// test (calibration, programming, capture) runs without a byte-for-byte script. The
// calibration captures show a flat strip of red 224, green 226, blue 230, inside the gain
// window, so the calibration settles at once. The lamp capture shows rows that are flat
// across but differ between the 8-line groups; the noise filter leaves such rows as they
// are, so the planes must show the brightest group's mean.
class AnsweringDevice {
public:
    struct Event {
        bool write;
        Bytes bytes;  // empty for a sleep
        std::uint32_t sleep_ms = 0;
    };

    AnsweringDevice()
    {
        active = this;
        PmddReadProc = read_callback;
        PmddWriteProc = write_callback;
    }
    ~AnsweringDevice() { active = nullptr; }

    Bytes origin = Bytes(10, 0);
    bool fail_lamp_capture = false;
    std::vector<Event> events;

    void note_sleep(std::uint32_t ms) { events.push_back({false, {}, ms}); }

    // The payload written right after the last command `code` (prefix 0x1E).
    Bytes last_payload(BYTE code) const
    {
        for (size_t i = events.size(); i-- > 0;)
            if (is_command(events[i], code))
                for (size_t j = i + 1; j < events.size(); ++j)
                    if (events[j].write) return events[j].bytes;
        return {};
    }
    // Index of the first event at or after `from` that is command `code` with `payload`.
    size_t find_command(BYTE code, const Bytes& payload, size_t from = 0) const
    {
        for (size_t i = from; i < events.size(); ++i)
            if (is_command(events[i], code))
                for (size_t j = i + 1; j < events.size(); ++j)
                    if (events[j].write) {
                        if (events[j].bytes == payload) return i;
                        break;
                    }
        return events.size();
    }
    size_t last_command(BYTE code) const
    {
        for (size_t i = events.size(); i-- > 0;)
            if (is_command(events[i], code)) return i;
        return events.size();
    }

private:
    static bool is_command(const Event& e, BYTE code)
    {
        return e.write && e.bytes.size() == 2 && e.bytes[0] == 0x1E && e.bytes[1] == code;
    }
    static ssize_t read_callback(void* buffer, size_t length)
    {
        return active->on_read(static_cast<BYTE*>(buffer), length);
    }
    static ssize_t write_callback(void* buffer, size_t length)
    {
        return active->on_write(static_cast<const BYTE*>(buffer), length);
    }

    ssize_t on_write(const BYTE* buffer, size_t length)
    {
        events.push_back({true, Bytes(buffer, buffer + length)});
        if (length == 2 && (buffer[0] == 0x1B || buffer[0] == 0x1E)) {
            prefix_ = buffer[0];
            code_ = buffer[1];
            capture_offset_ = 0;
        }
        return static_cast<ssize_t>(length);
    }

    ssize_t on_read(BYTE* buffer, size_t length)
    {
        Bytes reply(length, 0);
        if (prefix_ == 0x1E && code_ == 0x47) {
            // The lamp capture is the only one read in pieces of the full transfer size.
            if (capture_offset_ == 0) lamp_capture_ = length == 51200;
            if (lamp_capture_ && capture_offset_ == 0 && fail_lamp_capture) return 0;
            for (size_t i = 0; i < length; ++i) reply[i] = capture_byte(capture_offset_ + i);
            capture_offset_ += length;
        } else if (length == 1) {
            reply[0] = 0x06;
        } else if (prefix_ == 0x1B && code_ == 0x03) {
            reply = {0x10, 0x00};
        } else if (prefix_ == 0x1E && code_ == 0x87 && length == 10) {
            reply = origin;
        } else if (prefix_ == 0x1E && code_ == 0xA8 && length == 10) {
            // Factory light record: gains 6, 1000 us, mode 1, LED 100, white levels 200.
            reply = {6, 6, 6, 0xE8, 0x03, 1, 100, 200, 200, 200};
        }
        std::copy(reply.begin(), reply.end(), buffer);
        return static_cast<ssize_t>(length);
    }

    BYTE capture_byte(size_t offset) const
    {
        static const BYTE calibration[3] = {224, 226, 230};
        if (!lamp_capture_) return calibration[offset % 3];
        // Multiples of 3 keep the filter's thirds and ninths exact.
        static const BYTE base[3] = {198, 201, 204};
        static const BYTE group_shift[5] = {0, 30, 15, 3, 3};  // lines 32, 33 as group 3
        const size_t line = offset / lamp_line_bytes;
        const size_t group = line / 8 < 5 ? line / 8 : 4;
        return static_cast<BYTE>(base[offset % lamp_line_bytes % 3] + group_shift[group]);
    }

    static constexpr size_t lamp_line_bytes = 3 * 10208;
    static AnsweringDevice* active;
    bool lamp_capture_ = false;
    BYTE prefix_ = 0;
    BYTE code_ = 0;
    size_t capture_offset_ = 0;
};

AnsweringDevice* AnsweringDevice::active = nullptr;

class LampTestRun : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        answering = std::make_unique<AnsweringDevice>();
        clock.on_sleep = [this](std::uint32_t ms) { answering->note_sleep(ms); };
    }
    void TearDown() override
    {
        clock.on_sleep = nullptr;
        answering.reset();
        if (scanner().image_data) FreeHeapBlock(Heap_Handle, 0, scanner().image_data);
        scanner().image_data = nullptr;
        PluginTest::TearDown();
    }
    // The three plane transfers of one lamp-test command, as the dispatcher runs them.
    std::vector<BOOL> run(BOOL lamp_on, Bytes planes[3])
    {
        std::vector<BOOL> results;
        const BYTE order[3] = {1, 0, 2};
        for (int i = 0; i < 3; ++i) {
            planes[i].assign(plane_bytes, 0xAA);
            results.push_back(lamp_on ? scanner().ESC_0xCB(planes[i].data(), order[i])
                                      : scanner().ESC_0xD1(planes[i].data(), order[i]));
        }
        return results;
    }
    // Pixel start of the last programmed capture: the first word of the graphic block.
    WORD programmed_pixel_start() const
    {
        const Bytes block = answering->last_payload(0x41);
        return block.size() >= 2 ? static_cast<WORD>(block[0] | block[1] << 8) : 0xFFFF;
    }

    // Samples of a plane that differ from `value` (the first one is printed).
    static size_t mismatches(const Bytes& plane, BYTE value)
    {
        auto differs = [value](BYTE b) { return b != value; };
        const auto first = std::find_if(plane.begin(), plane.end(), differs);
        if (first != plane.end())
            ADD_FAILURE() << "sample " << (first - plane.begin()) << " is " << int(*first)
                          << ", expected " << int(value);
        return static_cast<size_t>(std::count_if(plane.begin(), plane.end(), differs));
    }

    std::unique_ptr<AnsweringDevice> answering;
};

TEST_F(LampTestRun, PlanesComeRedGreenBlueWithTheBrightest8LineMean)
{
    Bytes planes[3];
    EXPECT_EQ(run(1, planes), (std::vector<BOOL>{1, 1, 1}));
    // Group means 0, +30, +15, +3 over the bases 198, 201, 204.
    EXPECT_EQ(mismatches(planes[0], 228), 0u);
    EXPECT_EQ(mismatches(planes[1], 231), 0u);
    EXPECT_EQ(mismatches(planes[2], 234), 0u);
    EXPECT_EQ(scanner().image_data, nullptr);
    EXPECT_EQ(scanner().DataBuffer, nullptr);
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(scanner().UserGamma_OE[c], 10);
    // The lamp stays on: no lamp-off selection anywhere.
    EXPECT_EQ(answering->find_command(0xA2, {0x00}), answering->events.size());
}

struct OriginCase {
    std::string name;
    Bytes origin;
    WORD pixel_start;
};

void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.name; }

class LampTestOrigin : public LampTestRun, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(LampTestOrigin, StripStartsAtTheCorrectedOrigin)
{
    answering->origin = GetParam().origin;
    Bytes planes[3];
    EXPECT_EQ(run(1, planes)[0], 1);
    EXPECT_EQ(programmed_pixel_start(), GetParam().pixel_start);
}

const OriginCase origin_cases[] = {
    {"NoCorrection", {0, 0, 20, 0, 0, 0, 0, 0, 0, 0}, 316},
    {"Rightwards", {1, 0, 20, 0, 0, 0, 0, 0, 0, 0}, 336},
    {"Leftwards", {1, 0, 0x9C, 0xFF, 0, 0, 0, 0, 0, 0}, 216},
    {"LeftOfTheSensor", {1, 0, 0x70, 0xFE, 0, 0, 0, 0, 0, 0}, 0},
};

INSTANTIATE_TEST_SUITE_P(Origin, LampTestOrigin, ::testing::ValuesIn(origin_cases),
                         [](const auto& test) { return test.param.name; });

TEST_F(LampTestRun, LampOffVariantSwitchesTheLampOffAfterCalibrationAndWaits)
{
    Bytes planes[3];
    EXPECT_EQ(run(0, planes), (std::vector<BOOL>{1, 1, 1}));
    // Lamp on for the calibration, off after its last capture, 500 ms, then the strip.
    const size_t lamp_on = answering->find_command(0xA2, {0x01});
    const size_t lamp_off = answering->find_command(0xA2, {0x00});
    const size_t lamp_capture = answering->last_command(0x47);
    ASSERT_LT(lamp_off, answering->events.size());
    EXPECT_LT(lamp_on, lamp_off);
    size_t last_calibration_capture = answering->events.size();
    for (size_t i = 0; i < lamp_off; ++i)
        if (answering->events[i].write && answering->events[i].bytes == Bytes{0x1E, 0x47})
            last_calibration_capture = i;
    EXPECT_LT(last_calibration_capture, lamp_off) << "no calibration before the lamp went off";
    // Right after the lamp-off selection (command, then its byte) comes the wait.
    ASSERT_LT(lamp_off + 2, answering->events.size());
    const auto& after = answering->events[lamp_off + 2];
    EXPECT_TRUE(!after.write && after.sleep_ms == 500) << "no 500 ms wait after the lamp went off";
    EXPECT_LT(lamp_off, lamp_capture);
    // The strip is exposed with a closed shutter.
    EXPECT_EQ(answering->last_payload(0x22), (Bytes{0, 0, 0}));
}

TEST_F(LampTestRun, CaptureFailureKeepsAZeroImageForTheOtherPlanes)
{
    answering->fail_lamp_capture = true;
    Bytes planes[3];
    EXPECT_EQ(run(1, planes), (std::vector<BOOL>{0, 1, 1}));
    EXPECT_EQ(mismatches(planes[0], 0xAA), 0u);
    EXPECT_EQ(mismatches(planes[1], 0), 0u);
    EXPECT_EQ(mismatches(planes[2], 0), 0u);
    EXPECT_EQ(scanner().image_data, nullptr);
    EXPECT_EQ(scanner().DataBuffer, nullptr);
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
}

}  // namespace
