// The browser page's files, built into the program from escl/page/.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::escl {

struct PageFile {
    const char* path;  // "/app.js"; the page itself is "/"
    const char* type;
    const unsigned char* data;
    std::size_t size;
};

extern const PageFile page_files[];
extern const std::size_t page_file_count;

}  // namespace quorvel::escl
