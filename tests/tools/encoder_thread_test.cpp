// The encoder thread between the scan and a writer: every line in order on the other thread,
// no heap per line, and a writer that fails, hangs or is given up never strands the scan.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "encoder_thread.h"
#include "host/error.h"

// Every allocation of the program, of either thread.
namespace {
std::atomic<long> allocations{0};
}

// Not inlined, so that the compiler sees delete for new, not free.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvel::scan::testing {
namespace {

using namespace std::chrono_literals;

// Far more than the ring holds.
constexpr std::size_t beyond_the_ring = std::size_t{16} << 20;

// Line y of a page: its number in the first four bytes, then bytes that follow from it.
void fill_line(std::uint8_t* line, std::size_t bytes, std::uint32_t y) {
    std::memcpy(line, &y, sizeof y);
    for (std::size_t i = sizeof y; i < bytes; ++i) line[i] = static_cast<std::uint8_t>(y * 7 + i);
}

host::PageFormat page_of(std::size_t bytes_per_line, std::uint32_t height) {
    return {static_cast<std::uint32_t>(bytes_per_line), height, 1, 8, 300, 300, bytes_per_line};
}

// A one-way event between threads. Every wait has a limit, far beyond any machine's load,
// so that a fault fails the test instead of hanging it.
class Event {
public:
    Event() = default;
    void set() {
        {
            const std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Until thread `tid` of this process sleeps in a lock or a condition: a scan waiting for the
// encoder has no other way of saying so. The kernel shows the system call a thread is in.
bool waits_soon(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int polls = 0; polls < 60000; ++polls) {
        std::ifstream in(path);
        long call = -1;
        if (in >> call && call == SYS_futex) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Checks each line against fill_line as it comes, without allocating. It can hold its
// first call until let go, and fail at a given call.
class CheckingWriter : public ImageWriter {
public:
    struct Seen {
        std::atomic<int> pages_begun{0}, pages_ended{0}, calls{0}, closes{0};
        std::atomic<std::uint32_t> lines{0};
        std::atomic<int> wrong_lines{0};
        std::atomic<int> on_callers_thread{0};
        std::atomic<bool> after_close{false};  // lines came after close or close_finished
        std::atomic<bool> hold_first{false};  // the first call waits for let_go
        Event entered;                        // the first call has begun
        Event let_go;
        std::atomic<int> fail_at_call{0};     // 0: never
        std::atomic<bool> held_too_long{false};
    };
    explicit CheckingWriter(Seen& seen) : seen_(seen), caller_(std::this_thread::get_id()) {}

    void begin_page(const host::PageFormat& f) override {
        format_ = f;
        seen_.lines = 0;
        seen_.wrong_lines = 0;
        ++seen_.pages_begun;
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        const int call = ++seen_.calls;
        if (seen_.closes > 0) seen_.after_close = true;
        if (std::this_thread::get_id() == caller_) ++seen_.on_callers_thread;
        if (call == 1) {
            seen_.entered.set();
            if (seen_.hold_first && !seen_.let_go.wait()) seen_.held_too_long = true;
        }
        if (call == seen_.fail_at_call) throw host::HostError("writing the test image failed: no space", "free some");
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* line = lines + i * format_.bytes_per_line;
            std::uint32_t y = 0;
            std::memcpy(&y, line, sizeof y);
            std::uint8_t expected[64];
            const std::size_t n = std::min(sizeof expected, format_.bytes_per_line);
            fill_line(expected, n, y);
            if (y != seen_.lines || std::memcmp(line, expected, n) != 0 ||
                line[format_.bytes_per_line - 1] != static_cast<std::uint8_t>(y * 7 + format_.bytes_per_line - 1)) {
                ++seen_.wrong_lines;
            }
            ++seen_.lines;
        }
    }
    void end_page() override { ++seen_.pages_ended; }
    void close() override { ++seen_.closes; }
    bool close_finished() override {
        ++seen_.closes;
        return seen_.pages_ended > 0;
    }

private:
    Seen& seen_;
    std::thread::id caller_;
    host::PageFormat format_;
};

// A page as the scan delivers it, in calls of `per_call` lines from a block buffer it reuses.
class Scan {
public:
    Scan(std::size_t bytes_per_line, std::size_t per_call) : bytes_(bytes_per_line), block_(bytes_per_line * per_call) {}
    void lines(ImageWriter& to, std::uint32_t first, std::uint32_t end) {
        const std::size_t per_call = block_.size() / bytes_;
        for (std::uint32_t y = first; y < end;) {
            const std::size_t n = std::min<std::size_t>(per_call, end - y);
            for (std::size_t i = 0; i < n; ++i) fill_line(block_.data() + i * bytes_, bytes_, y + static_cast<std::uint32_t>(i));
            to.write_lines(block_.data(), n);
            y += static_cast<std::uint32_t>(n);
        }
    }

private:
    std::size_t bytes_;
    std::vector<std::uint8_t> block_;
};

TEST(EncoderThread, EveryLineReachesTheWriterInOrderOnItsOwnThread) {
    struct Case {
        const char* name;
        std::size_t bytes_per_line;
        std::size_t per_call;
        std::uint32_t height;
    };
    const Case cases[] = {
        {"300 dpi colour, a line at a time", 7650, 1, 3000},
        {"300 dpi colour, blocks of 34 lines", 7650, 34, 3000},
        {"1200 dpi 16-bit colour, blocks of 4", 61200, 4, 600},
        {"a page in one call, many times the ring", 7650, 3000, 3000},
        {"gray lines of odd length, blocks of 255", 1275, 255, 20001},
        {"a page shorter than a piece", 100, 3, 5},
    };
    CheckingWriter::Seen seen;
    EncoderThread encoder(std::make_unique<CheckingWriter>(seen), nullptr);
    int pages = 0;
    for (const Case& c : cases) {  // one file, its pages of every shape
        SCOPED_TRACE(c.name);
        encoder.begin_page(page_of(c.bytes_per_line, c.height));
        Scan(c.bytes_per_line, c.per_call).lines(encoder, 0, c.height);
        encoder.end_page();
        ++pages;
        EXPECT_EQ(seen.pages_ended, pages);
        EXPECT_EQ(seen.lines, c.height);
        EXPECT_EQ(seen.wrong_lines, 0);
    }
    encoder.close();
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(seen.on_callers_thread, 0);
    EXPECT_FALSE(seen.after_close);
}

// The ring is made when the page begins; a long page then allocates no more than a short one,
// on either thread.
TEST(EncoderThread, NoHeapPerLine) {
    CheckingWriter::Seen seen;
    EncoderThread encoder(std::make_unique<CheckingWriter>(seen), nullptr);
    Scan scan(7650, 34);
    const auto allocations_for = [&](std::uint32_t height) {
        encoder.begin_page(page_of(7650, height));
        const long before = allocations;
        scan.lines(encoder, 0, height);
        encoder.finish_lines();
        const long made = allocations - before;
        encoder.end_page();
        return made;
    };
    const long short_page = allocations_for(100);
    const long long_page = allocations_for(5000);
    EXPECT_EQ(long_page, short_page);
    EXPECT_EQ(seen.lines, 5000u);
    EXPECT_EQ(seen.wrong_lines, 0);
}

// The writer's own failure ends the scan with its message: at the next lines handed over,
// even when the scan waits for room in the ring, or when the page ends.
TEST(EncoderThread, AWritersFailureComesBackWithItsMessage) {
    const std::string message = "writing the test image failed: no space";
    const auto failure_of = [](const std::function<void()>& step) -> std::string {
        try {
            step();
        } catch (const host::HostError& e) {
            return e.what();
        }
        return "(no failure)";
    };
    {
        SCOPED_TRACE("while the ring is full");
        CheckingWriter::Seen seen;
        seen.fail_at_call = 1;
        seen.hold_first = true;
        EncoderThread encoder(std::make_unique<CheckingWriter>(seen), nullptr);
        encoder.begin_page(page_of(7650, 100000));
        const pid_t scanning = gettid();
        std::thread opener([&] {
            EXPECT_TRUE(seen.entered.wait());
            EXPECT_TRUE(waits_soon(scanning)) << "the scan never waited for room in the ring";
            seen.let_go.set();
        });
        Scan scan(7650, 34);
        EXPECT_EQ(failure_of([&] { scan.lines(encoder, 0, beyond_the_ring / 7650); }), message);
        opener.join();
        EXPECT_EQ(seen.calls, 1) << "nothing given to the writer after it failed";
        EXPECT_EQ(failure_of([&] { encoder.end_page(); }), message);
        EXPECT_EQ(seen.pages_ended, 0);
        EXPECT_FALSE(encoder.close_finished());
        EXPECT_EQ(seen.calls, 1);
    }
    {
        SCOPED_TRACE("in the last lines");
        CheckingWriter::Seen seen;
        EncoderThread encoder(std::make_unique<CheckingWriter>(seen), nullptr);
        encoder.begin_page(page_of(7650, 100000));
        Scan(7650, 10).lines(encoder, 0, 10);  // less than a piece: handed over at the end
        seen.fail_at_call = 1;
        EXPECT_EQ(failure_of([&] { encoder.end_page(); }), message);
        EXPECT_EQ(seen.pages_ended, 0);
    }
}

// A cancel reaches a scan that waits for an encoder which does not get on, and the thread is
// joined once the writer returns.
TEST(EncoderThread, ACancelWakesAScanWaitingForTheEncoder) {
    CheckingWriter::Seen seen;
    seen.hold_first = true;
    std::atomic<bool> cancel{false};
    {
        EncoderThread encoder(std::make_unique<CheckingWriter>(seen), &cancel);
        encoder.begin_page(page_of(7650, 100000));
        Scan scan(7650, 34);
        scan.lines(encoder, 0, 34);  // within the ring: no wait for the stuck writer
        const pid_t scanning = gettid();
        std::thread canceller([&] {
            EXPECT_TRUE(seen.entered.wait());
            EXPECT_TRUE(waits_soon(scanning)) << "the scan never waited for the encoder";
            cancel = true;
        });
        EXPECT_THROW(scan.lines(encoder, 34, beyond_the_ring / 7650), host::ScanCancelled);
        canceller.join();
        EXPECT_THROW(encoder.finish_lines(), host::ScanCancelled) << "lines still wait";
        seen.let_go.set();
    }
    EXPECT_EQ(seen.wrong_lines, 0);
    EXPECT_FALSE(seen.held_too_long);
}

// Giving up a page: the encoder finishes the piece it is on, the rest is never written, and
// the writer is told only then.
TEST(EncoderThread, AGivenUpPageStopsAtThePieceInHand) {
    CheckingWriter::Seen seen;
    seen.hold_first = true;
    EncoderThread encoder(std::make_unique<CheckingWriter>(seen), nullptr);
    encoder.begin_page(page_of(7650, 2000));
    Scan(7650, 34).lines(encoder, 0, 400);
    EXPECT_TRUE(seen.entered.wait());
    const pid_t giving_up = gettid();
    std::thread opener([&] {
        EXPECT_TRUE(waits_soon(giving_up)) << "the page was given up without waiting for the writer";
        seen.let_go.set();
    });
    EXPECT_FALSE(encoder.close_finished());
    opener.join();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_LT(seen.lines, 400u);
    EXPECT_EQ(seen.closes, 1);
    EXPECT_FALSE(seen.after_close);
    EXPECT_EQ(seen.wrong_lines, 0);
}

}  // namespace
}  // namespace quorvel::scan::testing
