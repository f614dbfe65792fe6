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
    using Check = std::function<std::string(const Outcome& clean, const Outcome& faulted)>;
    Operation(std::string n, std::function<void()> p, std::function<Outcome()> r, Check w, bool s = false)
        : name(std::move(n)), prepare(std::move(p)), run(std::move(r)), wrong(std::move(w)), scans(s)
    {
    }

    std::string name;
    std::function<void()> prepare;  // before the fault is set
    std::function<Outcome()> run;
    // Whether a completed run under a fault still brought the right result, and why not.
    Check wrong;
    bool scans = false;  // the operation's clean run is itself a complete scan
    bool reopens = false;  // after a failure the host closes the session and opens it again
    std::function<void()> again;  // before the scan after a fault, in place of `prepare`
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


    // The host calls of the other operations; each remembers the first call that failed.
    struct Calls {
        FaultSweep& t;
        std::string failure;
        Bytes data;  // what the reads brought
        bool write(const Bytes& bytes, const char* what)
        {
            const bool ok = t.host_write(bytes);
            if (!ok && failure.empty()) failure = std::string(what) + " refused";
            return ok;
        }
        Bytes read(std::size_t n, const char* what)
        {
            Bytes out = t.host_read(n);
            if (out.empty()) {
                if (failure.empty()) failure = std::string(what) + " refused";
                out.assign(n, 0);
            }
            return out;
        }
        void keep(const Bytes& bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }
        // Command, ACK, parameters, result byte: the host goes through the whole sequence.
        void setting(std::uint8_t code, const Bytes& parameters)
        {
            if (!write({0x1B, code}, "the command")) return;
            read(1, "the command's ACK");
            write(parameters, "the parameters");
            const Bytes result = read(1, "the result byte");
            if (result[0] != 0x06 && failure.empty()) failure = "the parameters were refused";
        }
        void request(std::uint8_t code, std::size_t bytes)
        {
            if (!write({0x1B, code}, "the command")) return;
            const Bytes header = read(4, "the reply header");
            keep(read(bytes, "the reply data"));
            if ((header[0] != 0x02 || (header[1] & 0x80)) && failure.empty()) failure = "an error header";
        }
        // Three colour planes, each with its header; the host acknowledges between them.
        void planes(std::uint8_t code, std::size_t bytes)
        {
            if (!write({0x1B, code}, "the command")) return;
            for (int plane = 0; plane < 3; ++plane) {
                read(4, "the plane header");
                keep(read(bytes, "the plane"));
                if (plane < 2) write({0x06}, "the acknowledgement");
            }
        }
        Outcome outcome() const { return {failure, data, {}}; }
    };

    Operation maintenance(std::string name, std::function<void(Calls&)> calls)
    {
        // Each from an idle device: the carriage home from the scan before.
        return {std::move(name), [this] { device().advance_ms(10000); },
                [this, calls] {
                    Calls c{*this, {}, {}};
                    calls(c);
                    return c.outcome();
                },
                [](const Outcome& clean, const Outcome& o) {
                    return o.result == clean.result ? "" : "the host received other bytes";
                }};
    }

    // The factory lamp test: three planes of a processed capture, alike to a few levels.
    Operation lamp_test()
    {
        auto mean = [](const Bytes& b, std::size_t plane) {
            double sum = 0;
            for (std::size_t i = 0; i < 10200; ++i) sum += b[plane * 10200 + i];
            return sum / 10200;
        };
        return {"lamp test", [this] { device().advance_ms(10000); },
                [this] {
                    Calls c{*this, {}, {}};
                    c.planes(0xCB, 10200);
                    return c.outcome();
                },
                [mean](const Outcome& clean, const Outcome& o) {
                    for (std::size_t plane = 0; plane < 3; ++plane)
                        if (std::abs(mean(o.result, plane) - mean(clean.result, plane)) > 3)
                            return std::string("a plane differs from the clean test's");
                    return std::string();
                }};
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
            if (op.reopens && !faulted.failure.empty()) {
                int_fini();
                EXPECT_TRUE(start()) << at << ": the session does not open again";
            }

            expect_device_clean(at + ": after the fault");
            const std::string fault_traffic = reached(fault, k);
            device().log().clear();
            if (op.scans) {
                (op.again ? op.again : op.prepare)();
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
        std::printf("fault sweep %-18s %5zu transfers failed, %4zu acknowledged commands refused%s\n",
                    op.name.c_str(), transfers, naks, kStride > 1 ? " (every few points)" : "");
    }
};

class FlatbedSweep : public FaultSweep, public ::testing::WithParamInterface<Mode> {};

TEST_P(FlatbedSweep, EveryExchangeFailsCleanly) { sweep_both(flatbed(GetParam())); }

TEST_F(FaultSweep, LampTest) { sweep_both(lamp_test()); }

TEST_F(FaultSweep, MaintenanceCommands)
{
    // ESC 0xD8 names the address and length, ESC 0xD9 reads there.
    auto read_at = [](Bytes where, std::size_t bytes) {
        return [where, bytes](Calls& c) {
            c.setting(0xD8, where);
            c.request(0xD9, bytes);
        };
    };
    const Operation ops[] = {
        maintenance("ESC 0xC9", [](Calls& c) { c.request(0xC9, 24); }),
        maintenance("ESC 0xCA", [](Calls& c) { c.request(0xCA, 12); }),
        maintenance("ESC 0xD2", [](Calls& c) { c.planes(0xD2, 256); }),
        maintenance("ESC 0xD3", [](Calls& c) { c.planes(0xD3, 8192); }),
        maintenance("ESC 0xD9 memory", read_at({0x00, 0x00, 0x38, 0x00, 0x00, 0x01}, 256)),
        maintenance("ESC 0xD9 origin", read_at({0xF0, 0xFB, 0xFF, 0x00, 10, 0x00}, 10)),
        maintenance("ESC 0xD9 lens", read_at({0xC0, 0xFB, 0xFF, 0x00, 12, 0x00}, 12)),
        maintenance("ESC 0xD9 lens set", read_at({0xB0, 0xFB, 0xFF, 0x00, 6, 0x00}, 6)),
        maintenance("ESC 0xDA memory",
                    [](Calls& c) {
                        c.setting(0xD8, {0x00, 0x10, 0x20, 0x00, 16, 0x00});
                        c.setting(0xDA, Bytes(16, 0x5A));
                    }),
        maintenance("ESC 0xDA lens",
                    [](Calls& c) {
                        c.setting(0xD8, {0xC0, 0xFB, 0xFF, 0x00, 12, 0x00});
                        c.setting(0xDA, {0x10, 0x27, 0, 0, 0x10, 0x27, 0, 0, 0x10, 0x27, 0, 0});
                    }),
        maintenance("ESC 0xDE", [](Calls& c) { c.setting(0xDE, {0x00}); }),
        maintenance("ESC 0xE1", [](Calls& c) { c.setting(0xE1, {0x20, 0x00, 1, 2, 3, 4}); }),
        maintenance("ESC 0xE2",
                    [](Calls& c) {
                        if (!c.write({0x1B, 0xE2}, "the command")) return;
                        c.read(1, "the command's ACK");
                        c.write({0x20, 0x00}, "the location");
                        c.keep(c.read(4, "the value"));
                    }),
        maintenance("ESC 0xE5", [](Calls& c) { c.setting(0xE5, {9, 8, 7, 6}); }),
        maintenance("ESC 0xE6",
                    [](Calls& c) {
                        if (!c.write({0x1B, 0xE6}, "the command")) return;
                        c.read(1, "the command's ACK");
                        c.keep(c.read(4, "the customer id"));
                    }),
    };
    for (const Operation& op : ops) {
        sweep_both(op);
        if (HasFailure()) return;
    }
}

class FeederSweep : public FaultSweep {
protected:
    FeederSweep() { config.option = emu::OptionUnit::feeder; }
};

// Two pages with the same settings: the second skips the calibration.
TEST_F(FeederSweep, BatchOfTwoPages)
{
    CalibratedScan s = strip(kModes[4]);
    s.y = kDpi / 10;  // clear of the page's leading edge
    s.option = 1;
    const std::vector<std::shared_ptr<const emu::Document>> pages = {
        emu::Document::uniform({0.7f, 0.7f, 0.7f}, 8.5, 1.0), emu::Document::uniform({0.4f, 0.4f, 0.4f}, 8.5, 1.0)};
    std::vector<ScannedImage> images;
    // Each swept batch starts as the first of a session would; the batch after a fault goes
    // on in the session the fault left.
    Operation batch{"feeder batch",
                    [this, pages] {
                        int_fini();
                        replace_device();
                        device().place_document(document());
                        device().load_feeder(pages);
                        ASSERT_TRUE(start());
                    },
                    [this, s] {
                        Outcome o;
                        for (int page = 0; page < 2 && o.failure.empty(); ++page) {
                            const ScanAttempt a = attempt_scan(s);
                            o.failure = a.failure;
                            if (!o.failure.empty()) break;
                            o.image = a.image;  // the last page
                            o.result.push_back(static_cast<std::uint8_t>(page));
                            if (!host_write({0x0C}) || host_read(1) != Bytes{0x06}) o.failure = "form feed refused";
                        }
                        return o;
                    },
                    [this, s, pages](const Outcome&, const Outcome& o) { return wrong_image(o, s, pages[1].get()); },
                    true};
    batch.again = [this, pages] { device().load_feeder(pages); };
    sweep_both(batch);
}

// A cold device: int_init uploads the firmware, the first call starts the device up.
TEST_F(FaultSweep, StartUpWithFirmwareUpload)
{
    write_firmware(Bytes(600, 0x5A));
    config.firmware_running = false;
    Operation start_up{"start-up", [this] {
                           int_fini();
                           replace_device();
                           device().place_document(document());
                       },
                       [this] {
                           Outcome o;
                           if (!start()) o.failure = "int_init or the first call failed";
                           return o;
                       },
                       [](const Outcome&, const Outcome&) { return std::string(); }};
    start_up.reopens = true;
    sweep_both(start_up);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, FlatbedSweep, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvel::test
