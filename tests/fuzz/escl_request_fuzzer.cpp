// What the scan server parses from the network and its configuration: the first byte picks
// the parser (scan settings, a configuration file, a listening address, an allowed network
// and an address to match), the rest is its input. Besides crashes and sanitizer reports,
// what a parser accepts must lie within the bounds the server relies on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "escl/config.h"
#include "escl/scan_settings.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel::escl;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        std::string error;
        const auto s = parse_scan_settings(text.data(), text.size(), error);
        check(s.has_value() == error.empty(), "a refusal has a reason, an acceptance none");
        if (!s) break;
        check(s->x_resolution > 0 && s->x_resolution <= 19200 && s->y_resolution > 0 && s->y_resolution <= 19200,
              "resolutions within bounds");
        if (s->region) {
            check(s->region->width > 0 && s->region->height > 0, "a region is not empty");
            check(s->region->x <= 118110 && s->region->width <= 118110 && s->region->y <= 118110 &&
                      s->region->height <= 118110,
                  "a region within bounds");
        }
        check(!name_of(s->color_mode).empty() && !name_of(s->format).empty(), "named mode and format");
        break;
    }
    case 1: {
        Config c;
        std::vector<std::string> errors;
        read_config(text, "fuzz", c, errors);
        for (const std::string& e : errors) check(e.rfind("fuzz:", 0) == 0, "an error names the file");
        for (const ListenAddress& l : c.listen) check(l.port >= 1 && l.port <= 65535, "ports within bounds");
        check(c.job_expiry.count() >= 1 && c.job_expiry.count() <= 86400, "expiry within bounds");
        break;
    }
    case 2: {
        const auto l = parse_listen(text);
        if (l) check(l->port >= 1 && l->port <= 65535 && !l->host.empty(), "a listening address");
        break;
    }
    default: {
        // A network, a newline, an address.
        const auto newline = text.find('\n');
        const std::vector<Network> n = parse_networks(text.substr(0, newline));
        for (const Network& one : n) {
            check(one.prefix >= 0 && one.prefix <= (one.v6 ? 128 : 32), "prefix within the family");
            if (newline != std::string::npos) one.contains(text.substr(newline + 1));
        }
        break;
    }
    }
    return 0;
}
