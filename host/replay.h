// A trace as a test: the plug-in runs against a strict device that expects exactly the
// transfers the trace recorded and answers with the replies it recorded, driven by the
// host calls the trace recorded. Image data the trace kept only as its length comes back
// as generated lines of that length (with the recorded block trailers).
#pragma once

#include <string>

#include "host/loader.h"

namespace quorvel::host {

struct ReplayResult {
    bool clean = false;
    // "clean replay: ..." or the first exchange (or host call) that differs and how.
    std::string report;
};

// Throws HostError for text that is not a trace. The plug-in must not be open.
ReplayResult replay(const std::string& trace, const PluginApi& api);

}  // namespace quorvel::host
