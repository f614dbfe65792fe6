#include "output.h"

#include <unistd.h>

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
      png_level_(o.png_level),
      tiff_compression_(o.tiff_compression),
      to_stdout_(o.output == "-"),
      batch_(o.batch),
      number_start_(o.batch_start),
      number_step_(o.batch_increment),
      crop_(o.crop),
      blank_level_(o.skip_blank) {
    if (to_stdout_ && format_ == Format::tiff) {
        throw HostError("TIFF cannot be written to standard output", "give a file name with -o");
    }
    if (to_stdout_ && o.batch && !holds_pages(format_) && format_ != Format::pnm) {
        throw HostError("a batch on standard output must be PNM or PDF", "use --format pnm, or give a file name with -o");
    }
    if (to_stdout_ && isatty(STDOUT_FILENO)) {
        throw HostError("standard output is a terminal, not a place for an image",
                        "redirect it to a file, or give a file name with -o");
    }
    if ((format_ == Format::jpeg || format_ == Format::pdf) && o.depth == 16) {
        throw HostError(std::string(format_ == Format::jpeg ? "JPEG" : "a PDF page") + " holds 8 bits per sample, not 16",
                        "use --depth 8, or a PNG, TIFF or PNM file");
    }
    numbered_ = o.batch && !to_stdout_ && (!holds_pages(format_) || find_number_slot(name_).first != std::string::npos);
    if (o.source == host::Source::feeder && (crop_ || blank_level_)) held_ = std::make_unique<HeldPage>();
    // The first file tells whether the folder and the name will do; later pages of
    // numbered files are checked as they come.
    const Destination::Kind first = Destination::check(page_path(1));
    check_kind(page_path(1), first);
    // A pipe is opened before the scan: the wait for its reader then keeps no scanner waiting.
    if (first == Destination::Kind::straight) opened_ = std::make_unique<Destination>(page_path(1));
}

Output::~Output() { abandon(); }

// TIFF goes back to earlier pages to link them, which a device or a pipe cannot do.
void Output::check_kind(const std::string& path, Destination::Kind kind) const {
    if (format_ == Format::tiff && kind == Destination::Kind::straight) {
        throw HostError("TIFF needs a regular file, and " + path + " is not one", "give a file name with -o");
    }
}

// The page-th page written, counted from 1, takes the batch's number for it.
std::string Output::page_path(int page) const {
    return numbered_ ? numbered_name(name_, number_start_ + (page - 1) * number_step_) : name_;
}

void Output::open(const std::string& path) {
    auto destination = opened_ != nullptr && opened_->path() == path ? std::move(opened_)
                                                                      : std::make_unique<Destination>(path);
    check_kind(path, destination->kind());
    std::FILE* file = destination->file();
    std::unique_ptr<ImageWriter> writer;
    const std::string name = path == "-" ? "on standard output" : path;
    switch (format_) {
    case Format::png: writer = make_png_writer(file, name, png_level_); break;
    case Format::jpeg: writer = make_jpeg_writer(file, jpeg_quality_); break;
    case Format::tiff: writer = make_tiff_writer(file, path, tiff_compression_); break;
    case Format::pnm: writer = make_pnm_writer(file, name); break;
    case Format::pdf: writer = make_pdf_writer(file, jpeg_quality_); break;
    }
    writer_ = std::make_unique<EncoderThread>(std::move(writer), cancel_);
    destination_ = std::move(destination);
    pages_in_file_ = 0;
}

// In a batch, a failure names the page it spoiled.
template <typename Step>
void Output::for_page(Step step) {
    try {
        step();
    } catch (const host::ScanCancelled&) {
        throw;
    } catch (const HostError& e) {
        if (!batch_) throw;
        throw HostError(std::string(e.what()) + ", at page " + std::to_string(delivered_) + " of the batch", e.hint());
    }
}

void Output::begin_page(const host::PageFormat& format) {
    ++delivered_;
    for_page([&] {
        if (held_ != nullptr) {
            held_->begin(format);
        } else {
            start_page(format);
        }
    });
}

void Output::start_page(const host::PageFormat& format) {
    ++written_;
    if (writer_ == nullptr) open(page_path(written_));
    writer_->begin_page(format);
    page_open_ = true;
}

void Output::write_lines(const std::uint8_t* lines, std::size_t count) {
    for_page([&] {
        if (held_ != nullptr) {
            held_->add(lines, count);
        } else {
            writer_->write_lines(lines, count);
        }
    });
}

// Ending a page and completing a file rewrite what a second signal would otherwise keep or
// remove, so they run with the stop signals held back; the wait for the encoder before them
// does not, so that a second signal can always end the program.
void Output::end_page() { for_page([&] { settle_page(); }); }

void Output::settle_page() {
    if (held_ != nullptr) {
        const std::uint32_t lines = crop_ ? held_->paper_lines() : held_->lines();
        if (blank_level_ && held_->ink(lines) <= *blank_level_) {
            if (on_blank_) on_blank_(delivered_);
            return;
        }
        host::PageFormat format = held_->format();
        format.height = lines;
        start_page(format);
        held_->replay(lines, *writer_);
    }
    writer_->finish_lines();
    SignalsHeld held;
    writer_->end_page();
    page_open_ = false;
    ++pages_in_file_;
    if (numbered_) {
        close_current();
    } else if (writer_->complete_after_each_page()) {
        destination_->keep_on_signal();
    }
}

void Output::finish() {
    if (writer_ != nullptr) close_current();
}

void Output::completed(const std::string& path) {
    files_.push_back(path);
    if (on_file_) on_file_(path);
}

// Only between pages: the encoder has no lines left, so nothing waits with the signals held.
void Output::close_current() {
    SignalsHeld held;
    try {
        writer_->close();
    } catch (...) {
        writer_.reset();
        destination_.reset();
        throw;
    }
    writer_.reset();
    destination_->commit();
    const std::string path = destination_->path();
    destination_.reset();
    if (path != "-") completed(path);
}

void Output::abandon() {
    if (writer_ == nullptr) return;
    writer_->drop_lines();
    SignalsHeld held;
    try {
        if (!page_open_ && pages_in_file_ > 0) {
            close_current();
            return;
        }
        if (writer_->close_finished()) {
            writer_.reset();
            destination_->commit();
            const std::string path = destination_->path();
            destination_.reset();
            completed(path);
            return;
        }
    } catch (const HostError&) {
        // What could be kept did not reach the disk; the failure already reported is the
        // one that counts.
    }
    writer_.reset();
    destination_.reset();
}

}  // namespace quorvel::scan
