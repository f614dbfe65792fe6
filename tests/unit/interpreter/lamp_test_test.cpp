// The factory lamp test: plane transfers, line handling and the capture sequence.
#include <gtest/gtest.h>

#include <string>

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
        scanner().Drop_First_Line(lines.data(), 2, c.line_use);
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
