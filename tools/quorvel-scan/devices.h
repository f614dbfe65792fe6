// The scanners quorvel-scan can open: the built-in emulator (USB devices later).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/transport.h"
#include "options.h"

namespace quorvel::scan {

struct DeviceInfo {
    std::string name;
    std::string description;
};

std::vector<DeviceInfo> list_devices();
// Throws HostError for an unknown device or emulator options it cannot take.
std::unique_ptr<host::Transport> open_device(const Options& options);

}  // namespace quorvel::scan
