// A scanner as quorvel-scan lists it, and the one line per scanner of -f.
#pragma once

#include <string>

namespace quorvel::scan {

struct DeviceInfo {
    std::string name;         // what -d takes
    std::string description;  // for -L
    std::string vendor;
    std::string model;
    std::string type;
};

// scanimage's device format: %d the name, %v the vendor, %m the model, %t the type, %i the
// place in the list (from 0), %n a new line, %% a per cent sign; anything else as it stands.
std::string formatted_device(const std::string& pattern, const DeviceInfo& device, int index);

}  // namespace quorvel::scan
