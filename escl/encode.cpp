/*
 * Encodes pages with the host side's image writers into a memory stream and returns the bytes. A
 * Document is used in one order: construct, add() for each page, finish() once; encode_page does
 * this for a single page. The writer works on file_, so it goes before the stream is closed, and
 * buffer_ is freed last.
 */
#include "escl/encode.h"

#include <cstdlib>

#include "host/error.h"

namespace quorvel::escl {

bool can_write(ColorMode mode, DocumentFormat format) {
    return format == DocumentFormat::png || depth_of(mode) != 16;
}

Document::Document(DocumentFormat format) {
    file_ = open_memstream(&buffer_, &size_);
    if (file_ == nullptr) throw host::HostError("out of memory for a document", "scan a smaller area");
    switch (format) {
    case DocumentFormat::png: writer_ = scan::make_png_writer(file_, "in memory", scan::default_png_level); break;
    case DocumentFormat::jpeg: writer_ = scan::make_jpeg_writer(file_, jpeg_quality); break;
    case DocumentFormat::pdf: writer_ = scan::make_pdf_writer(file_, jpeg_quality); break;
    }
}

Document::~Document() {
    writer_.reset();
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
}

void Document::add(const Page& page) {
    writer_->begin_page(page.format);
    writer_->write_lines(page.data.data(), page.format.height);
    writer_->end_page();
}

std::string Document::finish() {
    writer_->close();
    writer_.reset();
    // open_memstream brings buffer_ and size_ up to date on a flush or close, so the copy comes
    // after this.
    const bool flushed = std::fflush(file_) == 0;
    std::string bytes(buffer_, size_);
    std::fclose(file_);
    file_ = nullptr;
    if (!flushed) throw host::HostError("out of memory for a document", "scan a smaller area");
    return bytes;
}

std::string encode_page(const Page& page, DocumentFormat format) {
    Document d(format);
    d.add(page);
    return d.finish();
}

}  // namespace quorvel::escl
