// A scan job: its own thread scans page after page on the job's open scanner and hands
// each page over, encoded, to the client that fetches it. One page waits at a time, so a
// client that stops fetching holds the scan, not the memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "escl/sane_device.h"
#include "escl/scan_settings.h"

namespace quorvel::escl {

using Clock = std::chrono::steady_clock;

enum class JobState { processing, completed, canceled, aborted };
std::string_view name_of(JobState s);

struct JobInfo {
    std::string uuid;
    JobState state = JobState::processing;
    Condition condition = Condition::none;  // why it was aborted
    InputSource source = InputSource::platen;
    int images_completed = 0;   // pages scanned
    int images_to_transfer = 0;  // documents ready and not yet fetched
    double page_progress = 0;   // of the page being scanned, 0 to 1
    Clock::time_point created, last_seen;
};

// The size of the page last handed over.
struct ImageInfo {
    std::uint32_t width = 0, height = 0;
    std::size_t bytes_per_line = 0;
};

class Job {
public:
    Job(std::string uuid, const ScanSettings& settings, SaneSession session, Clock::time_point now);
    ~Job();  // cancels and waits for the thread
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    enum class Next { document, none, not_ready };
    // The next document, waiting at most `limit` for it; none when the job has no more.
    Next next_document(std::string& bytes, std::chrono::milliseconds limit, Clock::time_point now);
    void cancel();
    JobInfo info() const;
    ImageInfo last_image() const;
    bool finished() const;
    const ScanSettings& settings() const { return settings_; }

private:
    void run();
    void hand_over(std::string document);
    void finish(JobState state, Condition condition);

    const ScanSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<SaneSession> session_;  // closed by the thread when the job ends
    std::deque<std::string> ready_;
    JobInfo info_;
    ImageInfo scanned_, delivered_;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace quorvel::escl
