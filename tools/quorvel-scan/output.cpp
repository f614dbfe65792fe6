#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/error.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// The position and length of a %d (with optional flags and width) in a name.
std::pair<std::size_t, std::size_t> find_number_slot(const std::string& name) {
    for (std::size_t at = name.find('%'); at != std::string::npos; at = name.find('%', at + 1)) {
        std::size_t end = at + 1;
        while (end < name.size() && (std::isdigit(static_cast<unsigned char>(name[end])) != 0)) ++end;
        if (end < name.size() && name[end] == 'd') return {at, end + 1 - at};
    }
    return {std::string::npos, 0};
}

}  // namespace

std::string numbered_name(const std::string& name, int page) {
    const auto [at, length] = find_number_slot(name);
    if (at != std::string::npos) {
        const std::string slot = name.substr(at, length);
        char number[32];
        std::snprintf(number, sizeof number, slot.c_str(), page);
        return name.substr(0, at) + number + name.substr(at + length);
    }
    const std::size_t slash = name.rfind('/');
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) {
        dot = name.size();
    }
    return name.substr(0, dot) + "-" + std::to_string(page) + name.substr(dot);
}

Output::Output(const Options& o)
    : name_(o.output),
      format_(output_format(o)),
      jpeg_quality_(o.jpeg_quality),
      to_stdout_(o.output == "-") {
    if (to_stdout_ && format_ == Format::tiff) {
        throw HostError("TIFF cannot be written to standard output", "give a file name with -o");
    }
    if (to_stdout_ && o.batch && format_ != Format::pnm) {
        throw HostError("a batch on standard output must be PNM", "use --format pnm, or give a file name with -o");
    }
    if (to_stdout_ && isatty(STDOUT_FILENO)) {
        throw HostError("standard output is a terminal, not a place for an image",
                        "redirect it to a file, or give a file name with -o");
    }
    numbered_ = o.batch && !to_stdout_ &&
                (format_ != Format::tiff || find_number_slot(name_).first != std::string::npos);
}

Output::~Output() { discard_current(); }

std::string Output::page_path(int page) const {
    return numbered_ ? numbered_name(name_, page) : name_;
}

void Output::open(const std::string& path) {
    current_ = path;
    if (format_ == Format::tiff) {
        writer_ = make_tiff_writer(path);
        return;
    }
    file_ = to_stdout_ ? stdout : std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        const std::string reason = std::strerror(errno);
        current_.clear();
        throw HostError("cannot create " + path + ": " + reason, "check the directory and its permissions");
    }
    switch (format_) {
    case Format::png: writer_ = make_png_writer(file_); break;
    case Format::jpeg: writer_ = make_jpeg_writer(file_, jpeg_quality_); break;
    default: writer_ = make_pnm_writer(file_); break;
    }
}

void Output::begin_page(const host::PageFormat& format) {
    ++page_;
    if (writer_ == nullptr) open(page_path(page_));
    writer_->begin_page(format);
}

void Output::write_lines(const std::uint8_t* lines, std::size_t count) {
    writer_->write_lines(lines, count);
}

void Output::end_page() {
    writer_->end_page();
    if (numbered_) close_current();
}

void Output::finish() {
    if (writer_ != nullptr) close_current();
}

void Output::close_current() {
    writer_->close();
    writer_.reset();
    if (file_ != nullptr) {
        const bool failed = to_stdout_ ? std::fflush(file_) != 0 : std::fclose(file_) != 0;
        file_ = nullptr;
        if (failed) {
            throw HostError("writing " + (to_stdout_ ? std::string("standard output") : current_) +
                                " failed: " + std::strerror(errno),
                            "check the disk space and the output path");
        }
    }
    if (!to_stdout_) files_.push_back(current_);
    current_.clear();
}

void Output::discard_current() {
    writer_.reset();
    if (file_ != nullptr && !to_stdout_) std::fclose(file_);
    file_ = nullptr;
    if (!current_.empty() && !to_stdout_) std::remove(current_.c_str());
    current_.clear();
}

}  // namespace quorvel::scan
