// Pages into the bytes of a document, with the host side's image writers, in memory:
// the server writes nothing to disk.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "escl/sane_device.h"
#include "escl/scan_settings.h"
#include "host/image_writer.h"

namespace quorvel::escl {

inline constexpr int jpeg_quality = 90;

// Whether a page of this mode can be written in this format (JPEG holds no 16-bit samples).
bool can_write(ColorMode mode, DocumentFormat format);

// One document of any number of pages (one for PNG and JPEG). Throws host::HostError.
class Document {
public:
    explicit Document(DocumentFormat format);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    void add(const Page& page);
    // The finished document; nothing can be added after it.
    std::string finish();

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_ = nullptr;
    std::unique_ptr<scan::ImageWriter> writer_;
};

std::string encode_page(const Page& page, DocumentFormat format);

}  // namespace quorvel::escl
