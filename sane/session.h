// One page in progress. The client pushes a page through its sink from start to end, and
// a SANE front end pulls bytes with sane_read: the page runs on a worker thread and
// crosses over in a ring of whole lines. The worker is the only caller of the client while
// it runs.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "host/client.h"

namespace quorvel::sane {

class Session : private host::PageSink {
public:
    // Starts the page. `cancel` is the front end's cancel flag; the client watches it too.
    // With `crop` the page ends with its paper: the white lines the scanner paints after
    // it are held back, and given only when paper follows them.
    Session(host::Client& client, const host::ScanRequest& request, const SANE_Parameters& expected,
            bool crop, const std::atomic<bool>& cancel);
    ~Session();  // waits for the worker, which a set cancel flag ends soon
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Until the first lines arrive: GOOD, or why the page did not start.
    SANE_Status wait_started();
    // Up to `max` bytes; EOF after the last byte of the page, or the page's failure.
    SANE_Status read(SANE_Byte* buffer, SANE_Int max, SANE_Int* length);
    // The worker has returned; the client is free again.
    bool finished() const { return finished_.load(); }

private:
    enum class Phase { starting, scanning, page_end, failed };

    void run(host::Client& client, host::ScanRequest request);
    void fail(SANE_Status status);
    void begin_page(const host::PageFormat& format) override;
    void write_lines(const std::uint8_t* lines, std::size_t count) override;
    void end_page() override;
    // Waits on the condition for `ready`, waking now and then to look at the cancel flag,
    // which a signal handler may have set. False when cancelled.
    template <typename Ready>
    bool wait(std::unique_lock<std::mutex>& lock, Ready ready);
    // Into the ring in the front end's form, once there is room; throws ScanCancelled.
    void put_line(std::unique_lock<std::mutex>& lock, const std::uint8_t* from);
    void put_held_white(std::unique_lock<std::mutex>& lock);

    const SANE_Parameters expected_;
    const std::uint32_t height_;  // the lines the client delivers
    const bool crop_;
    const std::atomic<bool>& cancel_;
    const bool invert_;      // one-bit data: the client's 1 is white, SANE's is black
    const bool swap_bytes_;  // 16-bit samples in host order

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> ring_;  // a whole number of lines
    std::vector<std::uint8_t> white_;  // one line past the paper, as the client delivers it
    std::uint32_t held_white_ = 0;     // such lines not yet given
    std::uint32_t given_ = 0;          // lines put into the ring
    std::size_t read_at_ = 0;
    std::size_t filled_ = 0;
    Phase phase_ = Phase::starting;
    SANE_Status failure_ = SANE_STATUS_GOOD;
    std::atomic<bool> finished_{false};
    std::thread worker_;
};

}  // namespace quorvel::sane
