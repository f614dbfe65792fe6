#include "sane/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <algorithm>

namespace quorvel::sane {

namespace {
int level_ = 0;
}

void init_debug() {
    const char* v = std::getenv("SANE_DEBUG_QUORVEL");
    level_ = v != nullptr ? std::atoi(v) : 0;
    // The plug-in's own diagnostics follow, up to its highest level; QUORVEL_DEBUG set
    // by the user stays.
    if (level_ > 0) ::setenv("QUORVEL_DEBUG", std::to_string(std::min(level_, 3)).c_str(), 0);
}

void debug(int level, const char* format, ...) {
    if (level > level_) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[quorvel] %s\n", text);
}

}  // namespace quorvel::sane
