// One served scanner: what it offers, its jobs (one scanning at a time), and the condition
// its last scan ended in.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "escl/job.h"
#include "escl/sane_device.h"

namespace quorvel::escl {

struct JobLimits {
    // A job nobody has asked about for this long is cancelled; an ended job is forgotten
    // this long after it was last seen.
    std::chrono::seconds expiry{300};
    std::size_t remembered = 8;  // ended jobs kept for the status
};

class ScannerService {
public:
    ScannerService(ScannerInfo info, std::string base_path, JobLimits limits);

    const ScannerInfo& info() const { return info_; }
    // "/eSCL" or "/scanner/2/eSCL": where its resources are.
    const std::string& base_path() const { return base_path_; }

    struct Created {
        int http_status = 0;  // 201, 409 (settings it cannot do) or 503 (busy)
        std::string location_or_reason;
    };
    Created create_job(const ScanSettings& settings, Clock::time_point now);
    std::shared_ptr<Job> find(const std::string& uuid);
    // False when no such job is known.
    bool cancel(const std::string& uuid);

    struct Status {
        bool busy = false;
        Condition condition = Condition::none;  // of the newest job
        bool has_feeder = false;
        std::vector<JobInfo> jobs;  // newest first
    };
    Status status();

    // Cancels abandoned jobs and forgets old ones.
    void expire(Clock::time_point now);

private:
    const ScannerInfo info_;
    const std::string base_path_;
    const JobLimits limits_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Job>> jobs_;  // newest first
};

}  // namespace quorvel::escl
