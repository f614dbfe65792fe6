// The host client on the plug-in and the emulator, with the virtual clock: each condition
// the device reports reaches the client's caller as its DeviceConditionError, and a page it
// spoiled is never ended.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <optional>

#include "host/error.h"
#include "host_session.h"

namespace quorvel::test {
namespace {

struct Pages : host::PageSink {
    void begin_page(const host::PageFormat&) override { ++begun; }
    void write_lines(const std::uint8_t*, std::size_t) override {}
    void end_page() override
    {
        ++ended;
        if (after_page) after_page();
    }
    int begun = 0, ended = 0;
    std::function<void()> after_page;
};

class HostConditions : public EmulatedScannerTest {
protected:
    HostConditions() { config.option = emu::OptionUnit::feeder; }

    std::unique_ptr<host::Client> open()
    {
        transport_ = std::make_unique<DeviceTransport>(device());
        auto client = std::make_unique<host::Client>(linked_plugin, *transport_);
        client->set_sleep([this](std::chrono::milliseconds ms) { device().advance_ms(ms.count()); });
        return client;
    }
    // A strip of a feeder page at 150 dpi, two inches long.
    static host::ScanRequest feeder_strip(host::Transfer transfer = host::Transfer::esc_g)
    {
        host::ScanRequest r;
        r.source = host::Source::feeder;
        r.color = host::ColorCode::gray;
        r.resolution_x = r.resolution_y = 150;
        r.area = {0, 0, 64, 300};
        r.line_counter = 30;
        r.transfer = transfer;
        return r;
    }
    // The condition the action ends with, if any.
    static std::optional<host::DeviceCondition> condition_of(const std::function<void()>& action,
                                                             std::string* message = nullptr)
    {
        try {
            action();
        } catch (const host::DeviceConditionError& e) {
            if (message) *message = e.what();
            return e.condition();
        }
        return std::nullopt;
    }
    std::uint64_t slept_ms() const
    {
        return std::accumulate(clock.sleeps().begin(), clock.sleeps().end(), std::uint64_t{0});
    }

    Pages pages;

private:
    std::unique_ptr<DeviceTransport> transport_;
};

TEST_F(HostConditions, AScannerThatStaysBusyIsReportedAfterAMinute)
{
    device().faults().busy(0x40, 1000000);
    EXPECT_EQ(condition_of([&] { open(); }), host::DeviceCondition::busy);
    EXPECT_EQ(slept_ms(), 60000u) << "the plug-in's ready wait, and no other";
    EXPECT_DEVICE_CLEAN();
}

TEST_F(HostConditions, TheNextScanWaitsOnlyForTheCarriageToComeHome)
{
    auto client = open();
    host::ScanRequest r;
    r.color = host::ColorCode::gray;
    r.resolution_x = r.resolution_y = 600;
    r.area = host::full_area(client->identity(), host::Source::flatbed, 600, 600);
    r.area.width = 64;
    std::uint64_t first = 0;
    for (int scan = 1; scan <= 2; ++scan) {
        SCOPED_TRACE(scan);
        clock.clear();
        ASSERT_TRUE(client->scan_page(r, pages));
        EXPECT_EQ(pages.ended, scan);
        if (scan == 1) first = slept_ms();
    }
    // The carriage comes home from the foot of the bed in 2.9 s; the second scan waits for
    // that and for what the first one waited for, not for the first page's line time again.
    EXPECT_LT(slept_ms(), first + 4000);
    EXPECT_DEVICE_CLEAN();
}

class HostJam : public HostConditions, public ::testing::WithParamInterface<host::Transfer> {};

TEST_P(HostJam, EndsTheBatchAtTheJammedPageWhichIsNotKept)
{
    const auto sheet = emu::Document::uniform({0.5f, 0.5f, 0.5f}, 8.5, 3.0);
    device().load_feeder({sheet, sheet, sheet});
    auto client = open();
    // The first page goes through; the second jams half an inch in.
    pages.after_page = [&] { device().faults().paper_jam(0.5); };
    std::string message;
    EXPECT_EQ(condition_of([&] { client->scan_feeder(feeder_strip(GetParam()), pages); }, &message),
              host::DeviceCondition::paper_jam);
    EXPECT_EQ(message, "paper jam in the document feeder on page 2");
    EXPECT_EQ(pages.ended, 1) << "the jammed page is not kept";
    EXPECT_TRUE(device().paper_jammed());
    EXPECT_EQ(device().feeder_pages_left(), 1u);
    EXPECT_DEVICE_CLEAN();
}

// As a user clears a jam: the cover opened (the jam stays until it is closed again) and
// closed with the sheet taken out; the batch then goes on with the next sheet.
TEST_F(HostConditions, ClosingTheCoverClearsAJamAndTheBatchGoesOn)
{
    const auto sheet = emu::Document::uniform({0.5f, 0.5f, 0.5f}, 8.5, 3.0);
    device().load_feeder({sheet, sheet, sheet});
    auto client = open();
    pages.after_page = [&] {
        if (pages.ended == 1) device().faults().paper_jam(0.5);
    };
    EXPECT_EQ(condition_of([&] { client->scan_feeder(feeder_strip(), pages); }), host::DeviceCondition::paper_jam);
    device().set_cover_open(true);
    EXPECT_TRUE(client->status().cover_open());
    EXPECT_TRUE(client->status().jammed());
    device().set_cover_open(false);
    const host::Status cleared = client->status();
    EXPECT_FALSE(cleared.jammed());
    EXPECT_FALSE(cleared.fatal());
    EXPECT_EQ(client->scan_feeder(feeder_strip(), pages), 1);
    EXPECT_EQ(pages.ended, 2) << "the first sheet and the third";
    EXPECT_EQ(device().feeder_pages_left(), 0u);
    EXPECT_DEVICE_CLEAN();
}

INSTANTIATE_TEST_SUITE_P(Transfers, HostJam, ::testing::Values(host::Transfer::esc_g, host::Transfer::fs_g),
                         [](const auto& test) { return test.param == host::Transfer::esc_g ? "esc_g" : "fs_g"; });

// A page read only in part runs out through the feeder when its scan stops: a jam past the
// lines read but inside the page stops it there, and it stays in the feeder.
TEST_F(HostConditions, APageCanJamWhileItIsEjected)
{
    const auto sheet = emu::Document::uniform({0.5f, 0.5f, 0.5f}, 8.5, 3.0);
    device().load_feeder({sheet, sheet});
    auto client = open();
    device().faults().paper_jam(2.7);  // past the 2.3 inches read for a 2-inch strip
    EXPECT_EQ(condition_of([&] { client->scan_feeder(feeder_strip(), pages); }), host::DeviceCondition::paper_jam);
    EXPECT_TRUE(device().paper_jammed());
    EXPECT_EQ(device().feeder_pages_left(), 1u) << "the second page was not fed";
    EXPECT_EQ(device().pages_ejected(), 0u);
    EXPECT_DEVICE_CLEAN();
}

TEST_F(HostConditions, AnOpenCoverOrAFatalErrorStopsTheScanBeforeItStarts)
{
    const auto sheet = emu::Document::uniform({0.5f, 0.5f, 0.5f}, 8.5, 3.0);
    device().load_feeder({sheet});
    auto client = open();
    device().set_cover_open(true);
    EXPECT_EQ(condition_of([&] { client->scan_feeder(feeder_strip(), pages); }), host::DeviceCondition::cover_open);
    EXPECT_TRUE(client->status().cover_open());
    device().set_cover_open(false);
    EXPECT_FALSE(client->status().cover_open());
    device().faults().fatal_error();
    EXPECT_EQ(condition_of([&] { client->scan_feeder(feeder_strip(), pages); }), host::DeviceCondition::fatal_error);
    EXPECT_EQ(pages.begun, 0);
    EXPECT_EQ(device().feeder_pages_left(), 1u);
    EXPECT_DEVICE_CLEAN();
}

}  // namespace
}  // namespace quorvel::test
