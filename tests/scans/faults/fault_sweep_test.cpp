// Every device exchange of an operation failed in turn: the k-th transfer, and in a second
// pass the k-th acknowledged command answered with NAK. For each k the host call that was
// running reports the failure (or, where the driver may go on, the result is still right),
// the plug-in holds no scan memory, the next host command is answered, and a complete scan
// afterwards matches the ground truth. Each operation prints how many points it swept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "../calibration/calibration_scans.h"
#include "api/interpreter.h"
#include "emulator/c_adapter.h"
#include "quorvel/plugin.h"
#include "sanitizer.h"

namespace quorvel::test {
namespace {

enum class Fault { transfer, nak };

// The sanitizer build sweeps every few points of the long operations, the normal build all.
constexpr std::size_t kStride = QUORVEL_ASAN ? 7 : 1;
constexpr std::size_t kLongOperation = 60;

constexpr double kTolerance = 6;  // 8-bit levels; a one-bit scan: percent of pixels
constexpr float kReflectance = 0.6f;
constexpr std::uint32_t kDpi = 150;

// What the host saw: `failure` names the first call that failed or reported an error;
// `result` is what it received when none did.
struct Outcome {
    std::string failure;
    Bytes result;
    ScannedImage image;
};

struct Operation {
    std::string name;
    std::function<void()> prepare;  // before the fault is set
    std::function<Outcome()> run;
    // Whether a completed run under a fault still brought the right result, and why not.
    std::function<std::string(const Outcome& clean, const Outcome& faulted)> wrong;
    bool scans = false;  // the operation's clean run is itself a complete scan
};

struct Mode {
    const char* name;
    std::uint8_t color, depth;
};

const Mode kModes[] = {{"colour8", 0x13, 8}, {"colour16", 0x13, 16}, {"planes8", 0x12, 8},
                       {"planes16", 0x12, 16}, {"gray8", 0x00, 8}, {"gray16", 0x00, 16},
                       {"lineart", 0x00, 1}, {"red8", 0x10, 8}, {"green16", 0x20, 16},
                       {"blue8", 0x30, 8}, {"greenline", 0x20, 1}};

CalibratedScan strip(const Mode& m)
{
    CalibratedScan s;
    s.resolution = kDpi;
    s.y = kDpi / 2;
    s.width = 1272;  // nearly the whole line, a multiple of 8 for one bit
    s.height = 6;
    s.color = m.color;
    s.depth = m.depth;
    return s;
}

class FaultSweep : public CalibrationScanTest {
protected:
    void SetUp() override
    {
        CalibrationScanTest::SetUp();
        device().place_document(document());
        ASSERT_TRUE(start());
    }

    static std::shared_ptr<const emu::Document> document()
    {
        return emu::Document::uniform({kReflectance, kReflectance, kReflectance}, 8.5, 11.7);
    }

    // Largest difference from the truth, on the 8-bit scale; a one-bit scan: percent of
    // pixels that differ.
    double deviation(const ScannedImage& scan, const CalibratedScan& s, const emu::Document* page = nullptr)
    {
        const emu::Image ideal = truth(s, page);
        if (scan.width != ideal.width || scan.height != ideal.height) return 1e9;
        double worst = 0;
        std::size_t differing = 0;
        for (std::uint32_t y = 0; y < scan.height; ++y)
            for (std::uint32_t x = 0; x < scan.width; ++x)
                for (std::uint32_t c = 0; c < scan.channels; ++c) {
                    const double want = ideal.sample(x, y, c) * (ideal.depth == 16 ? 1 / 257.0 : 255.0 / ((1 << ideal.depth) - 1));
                    const double d = std::abs(scan.level(x, y, c) - want);
                    worst = std::max(worst, d);
                    differing += d > 0;
                }
        return s.depth == 1 ? 100.0 * differing / (double(scan.width) * scan.height) : worst;
    }

    Outcome flatbed_scan(const CalibratedScan& s)
    {
        const ScanAttempt a = attempt_scan(s);
        return {a.failure, {}, a.image};
    }

    std::string wrong_image(const Outcome& o, const CalibratedScan& s, const emu::Document* page = nullptr)
    {
        const double d = deviation(o.image, s, page);
        if (d <= kTolerance) return "";
        char text[96];
        std::snprintf(text, sizeof text, "the image differs from the ground truth by %.1f", d);
        return text;
    }

    Operation flatbed(const Mode& m)
    {
        const CalibratedScan s = strip(m);
        return {m.name, [] {}, [this, s] { return flatbed_scan(s); },
                [this, s](const Outcome&, const Outcome& o) { return wrong_image(o, s); }, true};
    }

    // The host side of the exchange points: a fault at point k from now.
    void arm(Fault fault, std::size_t k)
    {
        if (fault == Fault::transfer)
            device().faults().fail_transfer(k);
        else
            device().faults().nak_acknowledged(k);
    }
    void disarm()
    {
        device().faults().fail_transfer(0);
        device().faults().nak_acknowledged(0);
    }

    std::size_t points(Fault fault) const
    {
        const emu::ExchangeLog& log = const_cast<FaultSweep*>(this)->device().log();
        if (fault == Fault::transfer) return log.transfers().size();
        return std::count_if(log.exchanges().begin(), log.exchanges().end(),
                             [](const emu::Exchange& e) { return e.framing && e.framing->ack; });
    }

    // The exchange a fault at point k reached, for the messages.
    std::string reached(Fault fault, std::size_t k)
    {
        const std::vector<emu::Exchange>& all = device().log().exchanges();
        std::size_t n = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const bool here = fault == Fault::nak ? all[i].framing && all[i].framing->ack && ++n == k
                                                  : all[i].first_transfer <= k - 1 &&
                                                        (i + 1 == all.size() || all[i + 1].first_transfer > k - 1);
            if (here) return device().log().print(i > 2 ? i - 2 : 0, 8);
        }
        return "(before the first command)";
    }

    // The fault took effect where it was set.
    bool fired(Fault fault, std::size_t k)
    {
        const emu::ExchangeLog& log = device().log();
        if (fault == Fault::transfer) return log.transfers().size() >= k && !log.transfers()[k - 1].ok;
        std::size_t n = 0;
        for (const emu::Exchange& e : log.exchanges())
            if (e.framing && e.framing->ack && ++n == k) return e.ack == emu::kNak;
        return false;
    }

    // No protocol error on the device side; the last exchanges for the message.
    void expect_device_clean(const std::string& at)
    {
        const emu::ExchangeLog& log = device().log();
        if (log.errors().empty()) return;
        const std::size_t n = log.exchanges().size();
        ADD_FAILURE() << at << ": device protocol error " << log.errors().front() << "\n"
                      << log.print(n > 12 ? n - 12 : 0);
    }

    // A complete flatbed scan, against the truth.
    void expect_scan_matches(const char* after)
    {
        const CalibratedScan s = strip(kModes[4]);
        const Outcome o = flatbed_scan(s);
        EXPECT_EQ(o.failure, "") << after;
        if (o.failure.empty()) {
            EXPECT_EQ(wrong_image(o, s), "") << after;
        }
    }

    // Runs the operation clean to count its points, then once for each point with that point
    // failed. Returns the points swept.
    std::size_t sweep(Fault fault, const Operation& op)
    {
        op.prepare();
        device().log().clear();
        const Outcome clean = op.run();
        const std::size_t total = points(fault);
        EXPECT_EQ(clean.failure, "") << op.name << " fails without a fault\n" << traffic();
        EXPECT_EQ(op.wrong(clean, clean), "") << op.name;
        if (!clean.failure.empty()) return 0;
        const std::size_t stride = total > kLongOperation ? kStride : 1;
        std::size_t swept = 0;
        for (std::size_t k = 1; k <= total; k += stride, ++swept) {
            const std::string at = op.name + (fault == Fault::transfer ? ", transfer " : ", acknowledged command ") +
                                   std::to_string(k) + " of " + std::to_string(total);
            op.prepare();
            device().log().clear();
            arm(fault, k);
            const Outcome faulted = op.run();
            disarm();
            if (!fired(fault, k)) {
                ADD_FAILURE() << at << ": the operation took another course before the fault\n" << traffic();
                return swept;
            }
            if (faulted.failure.empty()) {
                const std::string wrong = op.wrong(clean, faulted);
                EXPECT_EQ(wrong, "") << at << ": reported success\n" << reached(fault, k);
            }
            if (TheScanner) {
                EXPECT_EQ(TheScanner->CommandType, 0) << at << ": the host sequence is left open";
                EXPECT_EQ(Scan_Info.Scan_In_Progress, 0) << at;
                EXPECT_TRUE(scanner_buffers_released()) << at << ": scan memory left behind";
            } else {
                EXPECT_TRUE(init()) << at << ": int_init after the failed start";
            }
            EXPECT_TRUE(host_write({0x1B, 0x46}) && host_read(4).size() == 4)
                << at << ": the next command (ESC F) is not answered\n" << reached(fault, k);

            expect_device_clean(at + ": after the fault");
            const std::string fault_traffic = reached(fault, k);
            device().log().clear();
            if (op.scans) {
                op.prepare();
                const Outcome again = op.run();
                EXPECT_EQ(again.failure, "") << at << ": the scan afterwards fails\n" << traffic();
                if (again.failure.empty()) {
                    EXPECT_EQ(op.wrong(clean, again), "") << at << ": the scan afterwards\n" << fault_traffic << "\nthen\n" << traffic();
                }
            } else {
                expect_scan_matches(at.c_str());
            }
            expect_device_clean(at);
            if (::testing::Test::HasFailure()) return swept;
        }
        return swept;
    }

    void sweep_both(const Operation& op)
    {
        const std::size_t transfers = sweep(Fault::transfer, op);
        const std::size_t naks = sweep(Fault::nak, op);
        std::printf("fault sweep %-14s %5zu transfers failed, %4zu acknowledged commands refused%s\n",
                    op.name.c_str(), transfers, naks, kStride > 1 ? " (every few points)" : "");
    }
};

class FlatbedSweep : public FaultSweep, public ::testing::WithParamInterface<Mode> {};

TEST_P(FlatbedSweep, EveryExchangeFailsCleanly) { sweep_both(flatbed(GetParam())); }

INSTANTIATE_TEST_SUITE_P(EveryMode, FlatbedSweep, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test
