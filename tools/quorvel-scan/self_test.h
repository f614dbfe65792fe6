// -T: a short test of the scanner: its identity, its status, and a small flatbed scan in
// each mode, each checked for the page its settings announce.
#pragma once

#include <cstdio>

#include "host/client.h"

namespace quorvel::scan {

// One line per step on `out`; true when every step passed. `base` gives the transfer and
// the lamp wait for the scans.
bool self_test(host::Client& client, const host::ScanRequest& base, std::FILE* out);

}  // namespace quorvel::scan
