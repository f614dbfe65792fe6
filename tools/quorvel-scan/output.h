// Where the pages go: one file, one multi-page TIFF, numbered files, or standard output.
// A file that was not completed is removed.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image_writer.h"
#include "options.h"

namespace quorvel::scan {

class Output : public host::PageSink {
public:
    explicit Output(const Options& options);  // throws HostError for impossible choices
    ~Output() override;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void begin_page(const host::PageFormat& format) override;
    void write_lines(const std::uint8_t* lines, std::size_t count) override;
    void end_page() override;
    // Completes the last file; without it the destructor removes what is incomplete.
    void finish();

    Format format() const { return format_; }
    const std::vector<std::string>& files() const { return files_; }

private:
    std::string page_path(int page) const;
    void open(const std::string& path);
    void close_current();
    void discard_current();

    std::string name_;
    Format format_;
    int jpeg_quality_;
    bool to_stdout_;
    bool numbered_;
    int page_ = 0;
    std::string current_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<ImageWriter> writer_;
    std::vector<std::string> files_;
};

// "scan.png", page 2 -> "scan-2.png"; "page%03d.png", page 2 -> "page002.png".
std::string numbered_name(const std::string& name, int page);

}  // namespace quorvel::scan
