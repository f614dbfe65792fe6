// Where the pages go: one file, one multi-page TIFF or PDF, numbered files, or standard
// output. Each file goes through a Destination (destination.h): an existing file is
// replaced only by a complete image, and nothing the tool did not create is ever removed.
// Feeder pages are held until they end (held_page.h) when they are cut to the paper or
// may be dropped as blank.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "destination.h"
#include "encoder_thread.h"
#include "held_page.h"
#include "host/image_writer.h"
#include "options.h"

namespace quorvel::scan {

class Output : public host::PageSink {
public:
    // Throws HostError for impossible choices and unusable paths, before anything is scanned.
    explicit Output(const Options& options);
    ~Output() override;  // abandon()
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void begin_page(const host::PageFormat& format) override;
    void write_lines(const std::uint8_t* lines, std::size_t count) override;
    void end_page() override;
    // Completes the last file.
    void finish();
    // After a failure or a cancel: the pages already ended are kept (numbered files as they
    // are, a multi-page file completed with them), a page in progress is dropped.
    void abandon();

    // Told of each file once it is complete, and of each page dropped as blank (counted
    // as the scanner delivered them, from 1).
    void on_file(std::function<void(const std::string&)> told) { on_file_ = std::move(told); }
    void on_blank(std::function<void(int page)> told) { on_blank_ = std::move(told); }

    // A scan waiting for the encoder gives up once this is set (by a signal).
    void set_cancel_flag(const std::atomic<bool>* flag) { cancel_ = flag; }

    Format format() const { return format_; }
    // The files completed so far.
    const std::vector<std::string>& files() const { return files_; }

private:
    std::string page_path(int page) const;
    void check_kind(const std::string& path, Destination::Kind kind) const;
    void open(const std::string& path);
    void start_page(const host::PageFormat& format);
    void settle_page();
    template <typename Step>
    void for_page(Step step);
    void close_current();
    void completed(const std::string& path);

    std::string name_;
    Format format_;
    int jpeg_quality_;
    int png_level_;
    TiffCompression tiff_compression_;
    bool to_stdout_;
    bool batch_;
    bool numbered_;
    int number_start_;
    int number_step_;
    bool crop_;
    std::optional<double> blank_level_;
    int delivered_ = 0;  // pages the scanner delivered
    int written_ = 0;    // pages that went into files
    bool page_open_ = false;  // a page stands begun in the writer
    int pages_in_file_ = 0;
    std::unique_ptr<HeldPage> held_;  // when feeder pages are held
    std::unique_ptr<Destination> destination_;
    std::unique_ptr<Destination> opened_;  // the first file, when it is not a regular one
    const std::atomic<bool>* cancel_ = nullptr;
    std::unique_ptr<EncoderThread> writer_;
    std::vector<std::string> files_;
    std::function<void(const std::string&)> on_file_;
    std::function<void(int)> on_blank_;
};

// "scan.png", page 2 -> "scan-2.png"; "page%03d.png", page 2 -> "page002.png".
std::string numbered_name(const std::string& name, int page);

}  // namespace quorvel::scan
