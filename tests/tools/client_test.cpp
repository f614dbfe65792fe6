/*
 * Drives the scanner client from open() to a finished or refused page and checks the three traces
 * a scan leaves: the value or exception the caller gets, the pages collected by the sink, and the
 * command log, whose entries are joined by semicolons. QUORVEL_FAKE_ variables shape the simulated
 * device, and each test sets them before open(), so the client starts up against the device the
 * test describes. Single tests cover waiting, cancelling, feeder batches and refused settings,
 * while three parameterized suites run tables of scan modes, device conditions and transfer faults
 * through one body each.
 */
#include <gtest/gtest.h>

#include <optional>

#include "host/error.h"
#include "host_fixture.h"

namespace quorvel::host::testing {
namespace {

// Counts matches by restarting the search one character after the last hit, so overlapping matches
// count too: "FF" is found twice in "FFF". It matches plain substrings, so a search word must not
// also occur inside another log entry. An empty word would match at each position, giving the
// text's length plus one.
std::size_t count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Turns a throwing call into a comparable string, so that one EXPECT_EQ checks both that the call
// failed and what it said. A call that returns normally yields "(no error)", which shows up as a
// mismatch in the test output. An exception that is not a HostError passes through and fails the
// test by itself.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const HostError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(HostTest, IdentityStatusAndCapabilities) {
    // Two sheets in the feeder make the device report a feeder at all, and keep paper_out() false
    // further down.
    env.set("QUORVEL_FAKE_PAGES", "2");
    Client& c = open();
    EXPECT_EQ(c.identity().product, "FAKESCAN");
    EXPECT_EQ(c.identity().version, "0.01");
    EXPECT_EQ(c.identity().basic_resolution, 1200u);
    EXPECT_TRUE(c.identity().has_feeder());

    // The two resolutions differ so that mixed-up axes would show: the width is 8.5 x 300 = 2550
    // and the height 11.7 x 600 = 7020, whereas swapped resolutions would give 5100 and 3510.
    const Area bed = full_area(c.identity(), Source::flatbed, 300, 600);
    EXPECT_EQ(bed.width, 2550u);   // 8.5 inches
    EXPECT_EQ(bed.height, 7020u);  // 11.7 inches
    EXPECT_EQ(full_area(c.identity(), Source::feeder, 300, 300).height, 4200u);  // 14 inches

    const Capabilities flatbed = c.capabilities(Source::flatbed);
    EXPECT_EQ(flatbed.main_resolutions, (std::vector<std::uint32_t>{150, 225, 300, 600, 900, 1200}));
    EXPECT_EQ(flatbed.sub_resolutions.size(), 8u);
    // The limits belong to the source, not to the device as a whole: the feeder's list ends at 600
    // although the basic resolution is 1200.
    const Capabilities feeder = c.capabilities(Source::feeder);
    EXPECT_EQ(feeder.main_resolutions, (std::vector<std::uint32_t>{150, 225, 300, 600}));
    EXPECT_EQ(feeder.sub_resolutions.size(), 4u);

    const Status s = c.status();
    EXPECT_FALSE(s.fatal());
    EXPECT_TRUE(s.feeder_attached());
    EXPECT_TRUE(s.feeder_selected());
    EXPECT_FALSE(s.paper_out());
    EXPECT_EQ(s.product, "FAKESCAN");
}

// One scan mode for ScanShapes. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores, as googletest requires.
struct ScanCase {
    const char* name;
    ColorCode color;
    int depth;
    Transfer transfer;
    // Zero selects line mode and a larger number the block size in lines. An empty value is handed
    // on unset, which the gray_default case uses to exercise the client's own choice.
    std::optional<std::uint8_t> line_counter;
};

class ScanShapes : public HostTest, public ::testing::WithParamInterface<ScanCase> {};

// Every mode through both transfers, in line mode and in blocks that do not divide the page.
TEST_P(ScanShapes, DeliverTheWholePageInOrder) {
    const ScanCase& sc = GetParam();
    Client& c = open();
    ScanRequest r = small_request(sc.color, sc.depth);
    r.transfer = sc.transfer;
    r.line_counter = sc.line_counter;
    ASSERT_TRUE(c.scan_page(r, sink));
    // This has to stop the test on failure, because the next line takes a reference to the first
    // page.
    ASSERT_EQ(sink.pages.size(), 1u);
    const Page& page = sink.pages[0];
    EXPECT_TRUE(page.ended);
    EXPECT_EQ(page.format.width, 40u);
    EXPECT_EQ(page.format.height, 10u);
    EXPECT_EQ(page.format.channels, channels_of(sc.color));
    // Comparing the bytes of the whole page catches lost, repeated and reordered lines as well as
    // planes or channels put together wrongly, which a check of the size alone would miss.
    EXPECT_EQ(page.bytes, expected_page(sc.color, sc.depth, 40, 10));
    EXPECT_NE(log().find("scan end"), std::string::npos) << log();
    // CAN belongs to scans that are broken off; a page that arrives whole must end without it.
    EXPECT_EQ(count(log(), "CAN"), 0u);
}

// With 10 lines on the page, a counter of 3 leaves a remainder of 1, 4 leaves 2 and 7 leaves 3, so
// the last block is shorter than the others and its size must be worked out separately.
INSTANTIATE_TEST_SUITE_P(
    Modes, ScanShapes,
    ::testing::Values(ScanCase{"color_blocks", ColorCode::color, 8, Transfer::esc_g, 3},
                      ScanCase{"color_lines", ColorCode::color, 8, Transfer::esc_g, 0},
                      ScanCase{"color16_fs", ColorCode::color, 16, Transfer::fs_g, 4},
                      ScanCase{"planes_lines", ColorCode::planes, 8, Transfer::esc_g, 0},
                      ScanCase{"planes_blocks", ColorCode::planes, 16, Transfer::esc_g, 9},
                      ScanCase{"planes_fs_lines", ColorCode::planes, 8, Transfer::fs_g, 0},
                      ScanCase{"planes_fs_blocks", ColorCode::planes, 8, Transfer::fs_g, 6},
                      ScanCase{"gray_default", ColorCode::gray, 8, Transfer::esc_g, std::nullopt},
                      ScanCase{"blue_fs_lines", ColorCode::blue, 8, Transfer::fs_g, 0},
                      ScanCase{"green16", ColorCode::green, 16, Transfer::esc_g, 7},
                      ScanCase{"lineart", ColorCode::gray, 1, Transfer::esc_g, 4},
                      ScanCase{"lineart_fs", ColorCode::gray, 1, Transfer::fs_g, 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(HostTest, SettingsGoOutAsOneBlockWithTheTables) {
    Client& c = open();
    ScanRequest r = small_request();
    r.skip_warmup = true;
    std::array<GammaTable, 3> tables;
    // Table 0 is filled with 0, table 1 with 1 and table 2 with 2, so the three differ in content.
    for (int ch = 0; ch < 3; ++ch) tables[ch].fill(static_cast<std::uint8_t>(ch));
    r.tables = tables;
    ASSERT_TRUE(c.scan_page(r, sink));
    const std::string l = log();
    // The skip must come before the block whose source part consumes it.
    EXPECT_LT(l.find("ESC w"), l.find("FS W")) << l;
    EXPECT_NE(l.find("warm-up cancelled"), std::string::npos) << l;
    EXPECT_NE(l.find("table R;ESC z;table G;ESC z;table B"), std::string::npos) << l;
    // Reads the settings back after the scan, which shows that they took effect and were not
    // merely sent.
    const Parameters p = c.parameters();
    EXPECT_EQ(p.resolution_x, 300u);
    EXPECT_EQ(p.area.x, 16u);
    EXPECT_EQ(p.area.width, 40u);
    EXPECT_EQ(p.color, 0x13);
    EXPECT_EQ(p.gamma, 4);
}

TEST_F(HostTest, WaitsForTheLampWithinItsLimit) {
    env.set("QUORVEL_FAKE_WARMUP", "3");
    Client& c = open();
    bool saw_warming = false;
    // The flag is or-ed because progress is also reported in other states; a plain assignment
    // would let a later report erase the lamp wait.
    c.set_progress([&](const Progress& p) { saw_warming |= p.waiting == Wait::lamp; });
    ASSERT_TRUE(c.scan_page(small_request(), sink));
    // Three warming replies cost three sleeps of one second; the scan then starts without a
    // further pause.
    EXPECT_EQ(slept, (std::vector<long>{1000, 1000, 1000}));
    EXPECT_TRUE(saw_warming);
    EXPECT_EQ(sink.pages.size(), 1u);
}

TEST_F(HostTest, ACancelEndsTheWaitForTheLamp) {
    // A warm-up this long cannot finish during the test, so only the cancel can end the wait.
    env.set("QUORVEL_FAKE_WARMUP", "1000");
    Client& c = open();
    std::atomic<bool> cancel{false};
    c.set_cancel_flag(&cancel);
    // The signal comes while the client sleeps.
    c.set_sleep([&](std::chrono::milliseconds ms) {
        slept.push_back(ms.count());
        cancel = true;
    });
    EXPECT_THROW(c.scan_page(small_request(), sink), ScanCancelled);
    EXPECT_EQ(slept, std::vector<long>{1000});
    // The single status poll is the one that found the lamp cold. The flag must be looked at after
    // the sleep and before the next poll, or a second one would appear here.
    EXPECT_EQ(count(log(), "ESC f"), 1u) << "not one more status poll: " << log();
}

TEST_F(HostTest, GivesUpOnALampThatStaysCold) {
    env.set("QUORVEL_FAKE_WARMUP", "1000");
    Client& c = open();
    ScanRequest r = small_request();
    // A limit that is no multiple of the one-second step shows that the last sleep is cut to what
    // remains: 1000 + 1000 + 500 = 2500. The message gives whole seconds, so 2500 ms reads as 2 s.
    r.warmup_limit = std::chrono::milliseconds(2500);
    EXPECT_EQ(message_of([&] { c.scan_page(r, sink); }), "the lamp did not warm up within 2 s");
    EXPECT_EQ(slept, (std::vector<long>{1000, 1000, 500}));
    // The sink must not see a page begin until the lamp is ready.
    EXPECT_TRUE(sink.pages.empty());
}

// One device condition: the variables that provoke it, the source to scan from, and the type and
// text the caller must receive.
struct ConditionCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> fake;
    Source source;
    DeviceCondition condition;
    const char* message;
};

// googletest finds this overload through the namespace of its argument and uses it to show the
// parameter by name; without it the struct would be printed as raw bytes.
void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.name; }

class Conditions : public HostTest, public ::testing::WithParamInterface<ConditionCase> {};

// Each condition the scanner reports reaches the caller as its own type with its own words,
// and a page it spoiled is never ended.
TEST_P(Conditions, ReachTheCallerByType) {
    const ConditionCase& cc = GetParam();
    for (const auto& [name, value] : cc.fake) env.set(name, value);
    // Stays empty when nothing is thrown, and an empty optional equals no condition, so a scan
    // that wrongly succeeds fails the comparison below.
    std::optional<DeviceCondition> condition;
    std::string message = "(no error)";
    try {
        // Opening is inside the try block so that a condition reported while the client starts
        // counts as well as one met during the scan.
        Client& c = open();
        ScanRequest r = small_request();
        r.source = cc.source;
        r.warmup_limit = std::chrono::milliseconds(2000);
        if (cc.source == Source::feeder) {
            c.scan_feeder(r, sink);
        } else {
            c.scan_page(r, sink);
        }
    } catch (const DeviceConditionError& e) {
        condition = e.condition();
        message = e.what();
    }
    EXPECT_EQ(condition, cc.condition);
    EXPECT_EQ(message, cc.message);
    for (const Page& p : sink.pages) EXPECT_FALSE(p.ended);
}

// The two jam cases expect the same words: a jam value of 0 is still reported as page 1, the page
// that was about to be scanned.
INSTANTIATE_TEST_SUITE_P(
    Device, Conditions,
    ::testing::Values(
        ConditionCase{"fatal", {{"QUORVEL_FAKE_FATAL", "1"}}, Source::flatbed, DeviceCondition::fatal_error,
                      "the scanner reports a fatal error"},
        ConditionCase{"cold_lamp", {{"QUORVEL_FAKE_WARMUP", "1000"}}, Source::flatbed,
                      DeviceCondition::lamp_failure, "the lamp did not warm up within 2 s"},
        ConditionCase{"cover", {{"QUORVEL_FAKE_PAGES", "2"}, {"QUORVEL_FAKE_COVER_OPEN", "1"}}, Source::feeder,
                      DeviceCondition::cover_open, "the document feeder's cover is open"},
        ConditionCase{"jam", {{"QUORVEL_FAKE_PAGES", "1"}, {"QUORVEL_FAKE_JAM", "1"}}, Source::feeder,
                      DeviceCondition::paper_jam, "paper jam in the document feeder on page 1"},
        ConditionCase{"jammed_before", {{"QUORVEL_FAKE_PAGES", "1"}, {"QUORVEL_FAKE_JAM", "0"}}, Source::feeder,
                      DeviceCondition::paper_jam, "paper jam in the document feeder on page 1"},
        ConditionCase{"empty", {{"QUORVEL_FAKE_PAGES", "0"}}, Source::feeder, DeviceCondition::feeder_empty,
                      "the document feeder is empty"}),
    [](const auto& test) { return std::string(test.param.name); });

// The plug-in gives up on a device that stays busy without saying why; the device's last
// status reply on the way through does.
TEST_F(HostTest, ABusyDeviceIsToldFromAFailedConnection) {
    env.set("QUORVEL_FAKE_BUSY", "1");
    transport.status = 0x50;
    try {
        // The exception is expected from open() itself, so there is no client to work with
        // afterwards. If it returns, the failure is recorded by hand, since no exception would
        // otherwise be missed.
        open();
        ADD_FAILURE() << "the client started";
    } catch (const DeviceConditionError& e) {
        EXPECT_EQ(e.condition(), DeviceCondition::busy);
        EXPECT_EQ(std::string(e.what()), "the scanner stayed busy and did not become ready");
    }
}

TEST_F(HostTest, AJamEndsTheBatchAtItsPage) {
    env.set("QUORVEL_FAKE_PAGES", "5");
    env.set("QUORVEL_FAKE_JAM", "3");
    Client& c = open();
    EXPECT_EQ(message_of([&] { c.scan_feeder(small_request(), sink); }),
              "paper jam in the document feeder on page 3");
    // Pages are numbered from 1 in messages but from 0 in the sink, so the jam on page 3 concerns
    // pages[2]: begun, but never ended.
    ASSERT_EQ(sink.pages.size(), 3u);
    EXPECT_TRUE(sink.pages[0].ended);
    EXPECT_TRUE(sink.pages[1].ended);
    EXPECT_FALSE(sink.pages[2].ended) << "the jammed page is not kept";
    EXPECT_EQ(count(log(), "ESC G"), 3u) << "no page after the jam";
}

// One transfer fault. The variable and its value tell the simulated device where to go wrong, and
// the message fixes how far the client says it got.
struct FaultCase {
    const char* name;
    const char* variable;
    const char* value;
    Transfer transfer;
    const char* message;
};

class TransferFaults : public HostTest, public ::testing::WithParamInterface<FaultCase> {};

// 10 lines in blocks of 3: four blocks, the last of one line.
TEST_P(TransferFaults, EndTheScanWithAMessage) {
    const FaultCase& fc = GetParam();
    env.set(fc.variable, fc.value);
    Client& c = open();
    ScanRequest r = small_request();
    r.transfer = fc.transfer;
    r.line_counter = 3;
    const std::string message = message_of([&] { c.scan_page(r, sink); });
    EXPECT_EQ(message, fc.message);
    // A fault found in a header may come before the page has begun, so no page is acceptable; one
    // that has begun must stay unended.
    ASSERT_LE(sink.pages.size(), 1u);
    if (!sink.pages.empty()) {
        EXPECT_FALSE(sink.pages[0].ended);
    }
}

// A line has 40 x 3 = 120 bytes. With esc_g the header of a single block is wrong, 121 bytes per
// line, while with fs_g one header describes the whole scan, and 361 is one more than 3 x 120.
// Line counts in the messages cover good blocks only: a failure at block 3 leaves 2 x 3 = 6 lines,
// and an error flagged with block 2 leaves 3.
INSTANTIATE_TEST_SUITE_P(
    Faults, TransferFaults,
    ::testing::Values(
        FaultCase{"bad_header", "QUORVEL_FAKE_BAD_HEADER", "2", Transfer::esc_g,
                  "block header 2 announces 3 lines of 121 bytes (a line has 120)"},
        FaultCase{"bad_fs_header", "QUORVEL_FAKE_BAD_HEADER", "1", Transfer::fs_g,
                  "the scan header announces 4 blocks of 361 bytes (last 120), which is not a "
                  "page of 10 lines of 120 bytes"},
        FaultCase{"failed_block", "QUORVEL_FAKE_FAIL_BLOCK", "3", Transfer::esc_g,
                  "the scanner stopped sending image data after 6 of 10 lines"},
        FaultCase{"device_error", "QUORVEL_FAKE_TRAILER", "2:0x80", Transfer::fs_g,
                  "the scanner reported an error after 3 of 10 lines"},
        FaultCase{"device_cancel", "QUORVEL_FAKE_TRAILER", "2:0x10", Transfer::fs_g,
                  "the scan was cancelled at the scanner"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(HostTest, DeviceCancelIsAnsweredWithCan) {
    env.set("QUORVEL_FAKE_TRAILER", "2:0x10");
    Client& c = open();
    ScanRequest r = small_request();
    r.transfer = Transfer::fs_g;
    r.line_counter = 3;
    EXPECT_THROW(c.scan_page(r, sink), HostError);
    // The first block is acknowledged, and the second, which carries the cancel, is answered with
    // CAN in place of ACK.
    EXPECT_NE(log().find("FS G;ACK;CAN"), std::string::npos) << log();
    // The plug-in is idle again: the next scan works.
    sink.pages.clear();
    EXPECT_TRUE(c.scan_page(small_request(), sink));
}

TEST_F(HostTest, CancelFlagSendsCanBetweenBlocks) {
    Client& c = open();
    std::atomic<bool> cancel{false};
    c.set_cancel_flag(&cancel);
    // The first block brings lines_done to 3 and raises the flag, so the cancel falls between the
    // first and second block.
    c.set_progress([&](const Progress& p) { cancel = p.lines_done >= 3; });
    ScanRequest r = small_request();
    r.line_counter = 3;
    EXPECT_THROW(c.scan_page(r, sink), ScanCancelled);
    // No ACK stands between ESC G and CAN: the cancel takes the place of the first block's
    // acknowledgement. That block had already reached the sink, hence the three lines seen.
    EXPECT_NE(log().find("FS W;ESC f;ESC G;CAN"), std::string::npos) << log();
    EXPECT_EQ(sink.lines_seen, 3u);
}

TEST_F(HostTest, FailingSinkCancelsTheScan) {
    Client& c = open();
    // In blocks of two lines, the four accepted lines fill two blocks, each acknowledged. The
    // third block is the one the sink rejects, so it gets CAN, and the exception still reaches the
    // caller.
    sink.fail_after_lines = 4;
    ScanRequest r = small_request();
    r.line_counter = 2;
    EXPECT_THROW(c.scan_page(r, sink), std::runtime_error);
    EXPECT_NE(log().find("ESC G;ACK;ACK;CAN"), std::string::npos) << log();
}

TEST_F(HostTest, FeederPagesUntilEmpty) {
    env.set("QUORVEL_FAKE_PAGES", "3");
    Client& c = open();
    // The batch works from the feeder although the request does not name it. Running out of paper
    // after at least one page is the normal end, reported as the page count and not as an error.
    EXPECT_EQ(c.scan_feeder(small_request(ColorCode::gray), sink), 3);
    ASSERT_EQ(sink.pages.size(), 3u);
    for (const Page& p : sink.pages) {
        EXPECT_TRUE(p.ended);
        EXPECT_EQ(p.bytes, expected_page(ColorCode::gray, 8, 40, 10));
    }
    EXPECT_EQ(count(log(), "FF"), 3u);
    // The fourth start found no paper; nothing more was asked.
    EXPECT_EQ(count(log(), "ESC G"), 4u);
    // The same empty feeder is an error here, because this batch does not get a single page. The
    // log is counted before this call so that its commands cannot disturb the totals.
    EXPECT_EQ(message_of([&] { c.scan_feeder(small_request(), sink); }),
              "the document feeder is empty");
}

TEST_F(HostTest, FeederBatchStopsAtItsCount) {
    env.set("QUORVEL_FAKE_PAGES", "5");
    Client& c = open();
    // The last argument limits the batch: two of the five sheets are scanned, and reaching the
    // limit is a normal return.
    EXPECT_EQ(c.scan_feeder(small_request(), sink, 2), 2);
    EXPECT_EQ(sink.pages.size(), 2u);
}

TEST_F(HostTest, RefusedSettingsAreNamed) {
    Client& c = open();
    ScanRequest r = small_request();
    // 333 is missing from the resolutions the flatbed lists.
    r.resolution_x = r.resolution_y = 333;
    EXPECT_EQ(message_of([&] { c.scan_page(r, sink); }),
              "the scanner refused a resolution of 333 x 333 dpi");

    // Each refusal starts from a fresh request, so that the setting refused before cannot cause
    // the next message.
    r = small_request();
    // At 300 dpi the bed is 2550 pixels wide, and 2000 + 600 = 2600 runs 50 pixels past its edge,
    // although the width alone would fit.
    r.area = {2000, 0, 600, 100};
    EXPECT_EQ(message_of([&] { c.scan_page(r, sink); }),
              "the scan area does not fit (600 x 100 pixels at 2000, 0)");

    r = small_request();
    // The page variable is not set in this test, so the device has no feeder at all; setting it to
    // 0, as in Conditions, gives a feeder that is empty and a different message.
    r.source = Source::feeder;
    EXPECT_EQ(message_of([&] { c.scan_page(r, sink); }), "this scanner has no document feeder");
    EXPECT_EQ(message_of([&] { c.scan_feeder(small_request(), sink); }),
              "this scanner has no document feeder");

    r = small_request(ColorCode::color, 1);
    EXPECT_EQ(message_of([&] { c.scan_page(r, sink); }), "one-bit scans are black and white only");
    // None of the refusals may have begun a page, so the sink is still untouched after all of
    // them.
    EXPECT_TRUE(sink.pages.empty());
}

}  // namespace
}  // namespace quorvel::host::testing
