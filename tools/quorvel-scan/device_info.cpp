/*
 * Expands a device pattern in a single pass, so a per cent sign inside an inserted name is not
 * expanded again.
 */
#include "device_info.h"

namespace quorvel::scan {

std::string formatted_device(const std::string& pattern, const DeviceInfo& d, int index) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A per cent sign at the very end is copied, which keeps the ++i below inside the pattern.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
        case 'd': out += d.name; break;
        case 'v': out += d.vendor; break;
        case 'm': out += d.model; break;
        case 't': out += d.type; break;
        case 'i': out += std::to_string(index); break;
        case 'n': out += '\n'; break;
        case '%': out += '%'; break;
        default:
            out += '%';
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace quorvel::scan
