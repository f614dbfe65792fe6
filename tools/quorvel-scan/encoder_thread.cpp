#include "encoder_thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "destination.h"
#include "host/error.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// The ring holds about this much in this many pieces: enough to ride out a slow stretch of
// the encoder (a busy disk, the end of a compressed stream) without holding a page.
constexpr std::size_t ring_bytes = std::size_t{4} << 20;
constexpr std::size_t ring_pieces = 8;

// A signal handler can set the cancel flag but not wake a waiting thread, so a scan that
// waits for the encoder looks at the flag this often.
constexpr auto cancel_poll = std::chrono::milliseconds(20);

}  // namespace

EncoderThread::EncoderThread(std::unique_ptr<ImageWriter> writer, const std::atomic<bool>* cancel)
    : writer_(std::move(writer)), cancel_(cancel), pieces_(ring_pieces) {
    // Started with the stop signals held back, which the thread keeps: they reach only the
    // scan's thread, whose steps they must not interrupt.
    SignalsHeld held;
    try {
        thread_ = std::thread(&EncoderThread::encode, this);
    } catch (const std::system_error& e) {
        throw HostError(std::string("cannot start the image encoder: ") + e.what(), "close other programs");
    }
}

EncoderThread::~EncoderThread() {
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void EncoderThread::encode() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || (encoded_ < handed_ && !failure_); });
        if (quit_) return;
        const Piece& piece = pieces_[encoded_ % pieces_.size()];
        busy_ = true;
        lock.unlock();
        std::exception_ptr failed;
        try {
            writer_->write_lines(piece.bytes.data(), piece.lines);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        if (failed) failure_ = failed;
        ++encoded_;
        changed_.notify_all();
    }
}

// Until `done` holds: then the encoder's failure, when there is one, is the caller's.
void EncoderThread::wait(std::unique_lock<std::mutex>& lock, bool (EncoderThread::*done)() const) {
    while (!(this->*done)()) {
        if (cancel_ != nullptr && *cancel_) throw host::ScanCancelled();
        changed_.wait_for(lock, cancel_poll);
    }
    if (failure_) std::rethrow_exception(failure_);
}

void EncoderThread::hand_over() {
    {
        const std::lock_guard lock(mutex_);
        pieces_[handed_ % pieces_.size()].lines = filling_;
        ++handed_;
    }
    filling_ = 0;
    changed_.notify_all();
}

void EncoderThread::begin_page(const host::PageFormat& f) {
    finish_lines();
    // The encoder is idle: the ring can grow for a page of longer lines.
    line_bytes_ = std::max<std::size_t>(f.bytes_per_line, 1);
    lines_per_piece_ = std::clamp<std::size_t>(ring_bytes / ring_pieces / line_bytes_, 1, std::max<std::uint32_t>(f.height, 1));
    for (Piece& p : pieces_) {
        if (p.bytes.size() < lines_per_piece_ * line_bytes_) p.bytes.resize(lines_per_piece_ * line_bytes_);
    }
    writer_->begin_page(f);
}

void EncoderThread::write_lines(const std::uint8_t* lines, std::size_t count) {
    std::unique_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    lock.unlock();
    while (count > 0) {
        if (filling_ == 0) {
            lock.lock();
            wait(lock, &EncoderThread::piece_free);
            lock.unlock();
        }
        // Only this thread moves handed_, and the piece there is not the encoder's.
        Piece& piece = pieces_[handed_ % pieces_.size()];
        const std::size_t n = std::min(count, lines_per_piece_ - filling_);
        std::memcpy(piece.bytes.data() + filling_ * line_bytes_, lines, n * line_bytes_);
        filling_ += n;
        lines += n * line_bytes_;
        count -= n;
        if (filling_ == lines_per_piece_) hand_over();
    }
}

void EncoderThread::finish_lines() {
    if (filling_ > 0) hand_over();
    std::unique_lock lock(mutex_);
    wait(lock, &EncoderThread::caught_up);
}

void EncoderThread::drop_lines() {
    std::unique_lock lock(mutex_);
    handed_ = encoded_ + (busy_ ? 1 : 0);
    filling_ = 0;
    changed_.wait(lock, [this] { return !busy_; });
}

void EncoderThread::end_page() {
    finish_lines();
    writer_->end_page();
}

void EncoderThread::close() {
    finish_lines();
    writer_->close();
}

bool EncoderThread::close_finished() {
    drop_lines();
    return writer_->close_finished();
}

}  // namespace quorvel::scan
