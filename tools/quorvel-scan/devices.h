// The scanners quorvel-scan can open: the built-in emulator and the USB scanners that the
// configuration selects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device_info.h"
#include "host/transport.h"
#include "options.h"

namespace quorvel::scan {

struct DeviceList {
    std::vector<DeviceInfo> devices;
    std::vector<std::string> notes;  // a missing scanner or permission: what to check
};

// Throws HostError for a configuration it cannot read.
DeviceList list_devices(const Options& options);
// Throws HostError for an unknown device, one that cannot be opened, or emulator options
// it cannot take.
std::unique_ptr<host::Transport> open_device(const Options& options);

}  // namespace quorvel::scan
