/*
 * Runs one page on a worker thread and passes its lines to the reader through a ring buffer. The
 * client delivers the page through begin_page(), write_lines() and end_page(), while
 * wait_started() and read() serve the front end. The phase, the ring and its counters are guarded
 * by mutex_, and changed_ signals their changes. A full ring holds the worker back, an empty one
 * the reader, and the shared cancel flag ends both waits.
 */
#include "sane/session.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "sane/debug.h"
#include "sane/status.h"

namespace quorvel::sane {

namespace {

constexpr std::size_t ring_bytes = 4 << 20;
constexpr auto cancel_poll = std::chrono::milliseconds(50);

}  // namespace

Session::Session(host::Client& client, const host::ScanRequest& request, const SANE_Parameters& expected,
                 bool crop, const std::atomic<bool>& cancel)
    : expected_(expected),
      height_(request.area.height),
      crop_(crop),
      cancel_(cancel),
      invert_(expected.depth == 1),
      swap_bytes_(expected.depth == 16 && std::endian::native == std::endian::big) {
    const std::size_t line = std::size_t(expected.bytes_per_line);
    // A whole number of lines, at least two, so that no line wraps: lines of 2550 bytes give 1644
    // of them, 4192200 bytes. The line length must not be 0, and Scanner::start() refuses empty
    // areas beforehand.
    ring_.resize(line * std::max<std::size_t>(2, ring_bytes / line));
    if (crop_) white_.assign(line, 0xFF);
    // The front end's signal handlers belong on its own threads.
    sigset_t all, before;
    // A new thread inherits its creator's signal mask, so signals are blocked just while the
    // worker is created.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    worker_ = std::thread(&Session::run, this, std::ref(client), request);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Session::~Session() {
    // Joining does not raise the cancel flag. Scanner::end_session() does that first, or a worker
    // waiting on a full ring would keep the join from returning.
    if (worker_.joinable()) worker_.join();
}

void Session::run(host::Client& client, host::ScanRequest request) {
    try {
        if (!client.scan_page(request, *this)) {
            debug(2, "the document feeder is empty");
            fail(SANE_STATUS_NO_DOCS);
        } else if (request.source == host::Source::feeder) {
            client.form_feed();
        }
    } catch (...) {
        fail(failure_status("scan"));
    }
    finished_ = true;
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void Session::fail(SANE_Status status) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::page_end) return;  // the page was whole; only the form feed failed
    phase_ = Phase::failed;
    failure_ = status;
    changed_.notify_all();
}

template <typename Ready>
bool Session::wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
        if (cancel_.load()) return false;
        // Scanner::cancel() sets its flag without signalling changed_, so the wait is timed and
        // looks again after 50 ms at the latest. A condition already met wins over a cancel.
        changed_.wait_for(lock, cancel_poll);
    }
    return true;
}

void Session::begin_page(const host::PageFormat& f) {
    // The ring and white_ are sized from the announced line length, so a page of another shape
    // must be stopped before a line is copied.
    if (f.width != std::uint32_t(expected_.pixels_per_line) || f.height != height_ ||
        f.bytes_per_line != std::size_t(expected_.bytes_per_line) || f.depth != expected_.depth) {
        throw host::HostError("the page is " + std::to_string(f.width) + " x " + std::to_string(f.height) +
                                  " pixels, not the " + std::to_string(expected_.pixels_per_line) + " x " +
                                  std::to_string(height_) + " announced",
                              "");
    }
    std::lock_guard lock(mutex_);
    phase_ = Phase::scanning;
    changed_.notify_all();
}

void Session::put_line(std::unique_lock<std::mutex>& lock, const std::uint8_t* from) {
    const std::size_t line = std::size_t(expected_.bytes_per_line);
    if (!wait(lock, [&] { return filled_ + line <= ring_.size(); })) throw host::ScanCancelled();
    // Lines start at multiples of the line length, so none wraps.
    std::uint8_t* to = ring_.data() + (read_at_ + filled_) % ring_.size();
    if (invert_) {
        for (std::size_t b = 0; b < line; ++b) to[b] = static_cast<std::uint8_t>(~from[b]);
    } else if (swap_bytes_) {
        for (std::size_t b = 0; b + 1 < line; b += 2) to[b] = from[b + 1], to[b + 1] = from[b];
    } else {
        std::memcpy(to, from, line);
    }
    filled_ += line;
    ++given_;
    changed_.notify_all();
}

void Session::put_held_white(std::unique_lock<std::mutex>& lock) {
    for (; held_white_ != 0; --held_white_) put_line(lock, white_.data());
}

void Session::write_lines(const std::uint8_t* lines, std::size_t count) {
    const std::size_t line = std::size_t(expected_.bytes_per_line);
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* from = lines + i * line;
        // Lines past the paper are counted, not stored, until a later line with content shows they
        // belong to the page. Content, white, white, content, white gives four lines; end_page()
        // drops the last.
        if (crop_ && host::past_paper(from, line)) {
            ++held_white_;
            continue;
        }
        put_held_white(lock);
        put_line(lock, from);
    }
}

void Session::end_page() {
    std::unique_lock lock(mutex_);
    // A page white from top to bottom is given whole: the paper never reached the area.
    if (given_ == 0) put_held_white(lock);
    held_white_ = 0;
    phase_ = Phase::page_end;
    changed_.notify_all();
}

SANE_Status Session::wait_started() {
    std::unique_lock lock(mutex_);
    if (!wait(lock, [&] { return phase_ != Phase::starting; })) return SANE_STATUS_CANCELLED;
    return phase_ == Phase::failed ? failure_ : SANE_STATUS_GOOD;
}

SANE_Status Session::read(SANE_Byte* buffer, SANE_Int max, SANE_Int* length) {
    std::unique_lock lock(mutex_);
    // Call this after wait_started() has succeeded: in the starting phase the condition holds with
    // an empty ring, which would read as the end of the page.
    if (!wait(lock, [&] { return filled_ != 0 || phase_ != Phase::scanning; })) return SANE_STATUS_CANCELLED;
    // A failed page is not finished by what it left in the ring.
    if (phase_ == Phase::failed) return failure_;
    if (filled_ == 0) return SANE_STATUS_EOF;
    std::size_t n = std::min<std::size_t>(std::size_t(max), filled_);
    // Stops at the ring's physical end and leaves the rest for the next call: in a ring of 300
    // bytes with read_at_ at 250 and 150 filled, a request for 200 gets 50, and the next one 100
    // from offset 0.
    n = std::min(n, ring_.size() - read_at_);
    std::memcpy(buffer, ring_.data() + read_at_, n);
    read_at_ = (read_at_ + n) % ring_.size();
    filled_ -= n;
    *length = SANE_Int(n);
    changed_.notify_all();
    return SANE_STATUS_GOOD;
}

}  // namespace quorvel::sane
