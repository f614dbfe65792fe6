/*
 * Accepts scan jobs for one scanner and keeps the list of running and ended ones. create_job
 * checks the settings against what the scanner offers, opens and sets up a session, and moves it
 * into a new Job at the front of jobs_; find, cancel and status then work from that list. mutex_
 * guards the list, and jobs are shared pointers, so one already handed out stays valid after it
 * leaves the list. Abandoned and old jobs are dealt with only when expire is called with the
 * current time.
 */
#include "escl/scanner_service.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "escl/encode.h"

namespace quorvel::escl {

namespace {

// Builds a version 4 UUID from 128 random bits: the third group begins with the fixed digit 4, and
// the fourth lies between 8000 and bfff. The generator is shared by all callers, hence its own
// lock. The text has 36 characters, and the buffer one more for the terminator.
std::string random_uuid() {
    static std::mutex lock;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard guard(lock);
    const std::uint64_t a = generator(), b = generator();
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned(a >> 16) & 0xffff,
                  unsigned(a) & 0xfff, unsigned(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

// Why settings cannot be done, or empty when they can.
std::string refusal(const ScanSettings& s, const SourceCaps* caps) {
    // This test must come first, since the ones below read through `caps`.
    if (caps == nullptr) return std::string("the scanner has no ") + std::string(name_of(s.source));
    if (std::find(caps->color_modes.begin(), caps->color_modes.end(), s.color_mode) == caps->color_modes.end()) {
        return "the scanner offers no " + std::string(name_of(s.color_mode));
    }
    // One list serves both axes, so only equal resolutions pass: 300x600 is refused even where 300
    // and 600 are both listed.
    if (s.x_resolution != s.y_resolution ||
        std::find(caps->resolutions.begin(), caps->resolutions.end(), s.x_resolution) == caps->resolutions.end()) {
        return "the scanner offers no resolution " + std::to_string(s.x_resolution) + "x" +
               std::to_string(s.y_resolution);
    }
    if (!can_write(s.color_mode, s.format)) return "16-bit pages are written as PNG only";
    if (s.one_document && s.format != DocumentFormat::pdf) return "only PDF holds several pages";
    return {};
}

}  // namespace

ScannerService::ScannerService(ScannerInfo info, std::string base_path, JobLimits limits)
    : info_(std::move(info)), base_path_(std::move(base_path)), limits_(limits) {}

ScannerService::Created ScannerService::create_job(const ScanSettings& settings, Clock::time_point now) {
    const SourceCaps* caps = info_.find(settings.source);
    const std::string why = refusal(settings, caps);
    if (!why.empty()) return {409, why};

    // Held from the idle check until the job is in the list, so two simultaneous requests cannot
    // both find the scanner free. find and status wait meanwhile.
    std::lock_guard lock(mutex_);
    for (const auto& j : jobs_) {
        if (!j->finished()) return {503, "the scanner is scanning"};
    }
    Condition busy = Condition::none;
    std::optional<SaneSession> session = SaneSession::open(info_.sane_name, busy);
    if (!session) return {503, "the scanner is in use by another program"};
    std::string message;
    if (!session->apply(settings, *caps, message)) return {409, message};

    auto job = std::make_shared<Job>(random_uuid(), settings, std::move(*session), now);
    // Inserting at the front keeps the list newest first, which status() and expire() rely on.
    jobs_.insert(jobs_.begin(), job);
    return {201, base_path_ + "/ScanJobs/" + job->info().uuid};
}

std::shared_ptr<Job> ScannerService::find(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    for (const auto& j : jobs_) {
        if (j->info().uuid == uuid) return j;
    }
    return nullptr;
}

bool ScannerService::cancel(const std::string& uuid) {
    const std::shared_ptr<Job> job = find(uuid);
    if (job == nullptr) return false;
    // find() has released mutex_ by now, so a slow cancel does not block the list, and the shared
    // pointer keeps the job alive if expire() drops it meanwhile.
    job->cancel();
    return true;
}

ScannerService::Status ScannerService::status() {
    std::lock_guard lock(mutex_);
    Status s;
    s.has_feeder = info_.find(InputSource::feeder) != nullptr;
    for (const auto& j : jobs_) {
        // The busy flag and the listed state come from the same snapshot, so they agree even if
        // the job ends during the loop.
        JobInfo i = j->info();
        s.busy = s.busy || i.state == JobState::processing;
        s.jobs.push_back(std::move(i));
    }
    if (!s.jobs.empty()) s.condition = s.jobs.front().condition;
    return s;
}

void ScannerService::expire(Clock::time_point now) {
    std::vector<std::shared_ptr<Job>> dropped;  // joined outside the lock
    {
        std::lock_guard lock(mutex_);
        // Counts ended jobs that are not idle, from the newest on. An idle job is dropped before
        // it is counted and takes no place: with 8 remembered, the ninth recent one goes.
        std::size_t kept = 0;
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            const JobInfo i = (*it)->info();
            const bool idle = now - i.last_seen > limits_.expiry;
            if (i.state == JobState::processing) {
                // The cancelled job stays in the list; a later call removes it once it is no
                // longer processing.
                if (idle) (*it)->cancel();
                ++it;
            } else if (idle || ++kept > limits_.remembered) {
                // Copying the pointer before the erase moves what may be the last reference to
                // `dropped`, which is destroyed after the inner scope has released mutex_.
                dropped.push_back(*it);
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace quorvel::escl
