// The progress bar on standard error: drawn only on a terminal unless asked for.
#pragma once

#include <cstdio>
#include <string>

#include "host/client.h"

namespace quorvel::scan {

class ProgressBar {
public:
    ProgressBar(bool enabled, std::FILE* out) : enabled_(enabled), out_(out) {}
    void update(const host::Progress& progress);
    // Ends the bar's line so that the next message starts on a fresh one.
    void done();
    // The bar stands on a line of its own that a message would have to end first.
    bool line_open() const { return enabled_ && !last_.empty(); }

private:
    bool enabled_;
    std::FILE* out_;
    std::string last_;
};

}  // namespace quorvel::scan
