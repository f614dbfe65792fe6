// From the user's options to the scan the client asks for: millimetres to pixels, mode to
// colour code, the tone table file.
#pragma once

#include "host/client.h"
#include "options.h"

namespace quorvel::scan {

// `notice`, when given, receives what the user should hear about a setting changed on the
// way (empty when nothing was).
host::ScanRequest build_request(const Options& options, const host::Identity& identity,
                                std::string* notice = nullptr);
// A request of the defaults with the options' transfer and lamp wait.
host::ScanRequest lamp_and_transfer(const Options& options);

// 256 numbers (one table for all colours) or 768 (red, green, blue), 0 to 255 each,
// separated by white space or commas; '#' starts a comment.
std::array<host::GammaTable, 3> read_gamma_table(const std::string& path);

}  // namespace quorvel::scan
