/*
 * Runs one scan job on a thread of its own and passes the finished documents to the clients'
 * requests. run() scans page by page and gives each document to hand_over(), which puts it in
 * ready_; next_document(), called from other threads, takes it out. Both wait on changed_, with
 * mutex_ guarding ready_ and the state they share. In one-document mode the pages collect in a
 * batch that is handed over at the end. The job leaves the processing state only in finish();
 * cancel() just asks for that.
 */
#include "escl/job.h"

#include <cstdio>

#include "escl/encode.h"
#include "host/error.h"

namespace quorvel::escl {

std::string_view name_of(JobState s) {
    switch (s) {
    case JobState::processing: return "Processing";
    case JobState::completed: return "Completed";
    case JobState::canceled: return "Canceled";
    case JobState::aborted: return "Aborted";
    }
    return {};
}

Job::Job(std::string uuid, const ScanSettings& settings, SaneSession session, Clock::time_point now)
    : settings_(settings), session_(std::move(session)) {
    info_.uuid = std::move(uuid);
    info_.source = settings.source;
    info_.created = info_.last_seen = now;
    // The thread comes last, because run() reads the members set above and may start at once.
    thread_ = std::thread([this] { run(); });
}

Job::~Job() {
    // This wakes a run() that is waiting for a client, so that the join can end.
    cancel();
    thread_.join();
}

void Job::run() {
    const bool feeder = settings_.source == InputSource::feeder;
    std::optional<Document> batch;
    JobState end = JobState::completed;
    Condition why = Condition::none;
    try {
        if (settings_.one_document) batch.emplace(settings_.format);
        for (;;) {
            Page page;
            const Condition c = session_->scan_page(page, cancel_, [this](double f) {
                std::lock_guard lock(mutex_);
                info_.page_progress = f;
            });
            // An empty feeder after at least one page is the normal end; with no page yet it goes
            // on to the check below and aborts the job with feeder_empty.
            if (c == Condition::feeder_empty && feeder && info_.images_completed > 0) break;
            if (cancel_) break;
            if (c != Condition::none) {
                end = JobState::aborted;
                why = c;
                break;
            }
            page.format.resolution_x = static_cast<std::uint32_t>(settings_.x_resolution);
            page.format.resolution_y = static_cast<std::uint32_t>(settings_.y_resolution);
            {
                std::lock_guard lock(mutex_);
                scanned_ = {page.format.width, page.format.height, page.format.bytes_per_line};
            }
            if (batch) {
                batch->add(page);
                std::lock_guard lock(mutex_);
                ++info_.images_completed;
            } else {
                hand_over(encode_page(page, settings_.format));
            }
            if (!feeder || cancel_) break;
        }
        if (batch && end == JobState::completed && !cancel_) hand_over(batch->finish());
    } catch (const host::HostError& e) {
        std::fprintf(stderr, "quorvel-escl: job %s: %s\n", info_.uuid.c_str(), e.what());
        end = JobState::aborted;
        why = Condition::error;
    }
    finish(cancel_ ? JobState::canceled : end, cancel_ ? Condition::none : why);
}

// Waits until the client has taken the previous document: the scanner goes no further
// ahead than one page.
void Job::hand_over(std::string document) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_.empty() || cancel_; });
    if (cancel_) return;
    ready_.push_back(std::move(document));
    // In a batch, run() has already counted the pages: five pages make five images completed but
    // one document to transfer.
    if (!settings_.one_document) ++info_.images_completed;
    info_.images_to_transfer = static_cast<int>(ready_.size());
    info_.page_progress = 0;
    changed_.notify_all();
}

void Job::finish(JobState state, Condition condition) {
    std::lock_guard lock(mutex_);
    session_.reset();  // the scanner is free again before the job says it has ended
    info_.state = state;
    info_.condition = condition;
    changed_.notify_all();
}

Job::Next Job::next_document(std::string& bytes, std::chrono::milliseconds limit, Clock::time_point now) {
    std::unique_lock lock(mutex_);
    info_.last_seen = now;
    changed_.wait_for(lock, limit, [this] { return !ready_.empty() || info_.state != JobState::processing; });
    // Documents come before the state, so the last one can still be fetched after the job has
    // completed.
    if (!ready_.empty()) {
        bytes = std::move(ready_.front());
        ready_.pop_front();
        info_.images_to_transfer = static_cast<int>(ready_.size());
        delivered_ = scanned_;
        changed_.notify_all();
        return Next::document;
    }
    return info_.state == JobState::processing ? Next::not_ready : Next::none;
}

void Job::cancel() {
    std::lock_guard lock(mutex_);
    if (info_.state != JobState::processing) return;
    // The state stays processing until run() sees this flag and calls finish(), which then reports
    // canceled whatever else happened.
    cancel_ = true;
    ready_.clear();
    info_.images_to_transfer = 0;
    // finish() resets session_ under the same mutex, so the session cannot go away during this
    // call.
    if (session_) session_->cancel();
    changed_.notify_all();
}

JobInfo Job::info() const {
    std::lock_guard lock(mutex_);
    return info_;
}

ImageInfo Job::last_image() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

bool Job::finished() const {
    std::lock_guard lock(mutex_);
    return info_.state != JobState::processing;
}

}  // namespace quorvel::escl
