// An image writer that encodes on a thread of its own, so that reading the scanner does not
// wait for compression. The lines are copied into a fixed ring of buffers made at the first
// page, which cycle between the scan and the encoder; the scan waits only when the ring is
// full. Everything but the lines (pages begun and ended, the file completed) runs on the
// calling thread once the encoder has caught up, so a failure there is reported where it
// always was, and the stop signals, held back by the calling thread, never find those
// steps half done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/image_writer.h"

namespace quorvel::scan {

class EncoderThread : public ImageWriter {
public:
    // A scan waiting for the encoder gives up with host::ScanCancelled once `cancel`
    // (when given) is set. Throws HostError when the thread cannot be started.
    EncoderThread(std::unique_ptr<ImageWriter> writer, const std::atomic<bool>* cancel);
    ~EncoderThread() override;  // drops the lines not yet encoded and joins the thread
    EncoderThread(const EncoderThread&) = delete;
    EncoderThread& operator=(const EncoderThread&) = delete;

    void begin_page(const host::PageFormat& format) override;
    // Returns once the lines are copied. Throws the encoder's failure (the writer's own
    // HostError) as soon as it is known, or ScanCancelled.
    void write_lines(const std::uint8_t* lines, std::size_t count) override;
    void end_page() override;
    void close() override;
    bool close_finished() override;
    bool complete_after_each_page() const override { return writer_->complete_after_each_page(); }

    // Waits until every line handed over is encoded; throws as write_lines does.
    void finish_lines();
    // Forgets the lines not yet encoded and waits until the encoder is idle (it finishes
    // the piece it is on).
    void drop_lines();

private:
    struct Piece {
        std::vector<std::uint8_t> bytes;
        std::size_t lines = 0;
    };

    void encode();
    void hand_over();
    void wait(std::unique_lock<std::mutex>& lock, bool (EncoderThread::*done)() const);
    bool piece_free() const { return handed_ - encoded_ < pieces_.size() || failure_; }
    bool caught_up() const { return encoded_ == handed_ || failure_; }

    std::unique_ptr<ImageWriter> writer_;
    const std::atomic<bool>* cancel_;
    std::vector<Piece> pieces_;        // the ring
    std::size_t lines_per_piece_ = 0;
    std::size_t line_bytes_ = 0;
    std::size_t filling_ = 0;          // lines in the piece being filled, at handed_
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t handed_ = 0;   // pieces given to the encoder; they stand at handed_ % size
    std::uint64_t encoded_ = 0;  // pieces it has written
    bool busy_ = false;          // it writes the piece at encoded_
    bool quit_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace quorvel::scan
