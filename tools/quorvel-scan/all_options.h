// -A: every setting of a scan with what the scanner allows and the value it has now, in
// the layout of scanimage's option list.
#pragma once

#include <string>

#include "host/client.h"
#include "options.h"

namespace quorvel::scan {

struct ScannerRanges {
    host::Identity identity;
    host::Capabilities flatbed;
    host::Capabilities feeder;  // empty without a feeder
};

std::string all_options(const Options& options, const ScannerRanges& scanner);

}  // namespace quorvel::scan
