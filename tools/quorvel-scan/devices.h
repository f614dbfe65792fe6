// The scanners quorvel-scan can open: the built-in emulator and the USB scanners that the
// configuration selects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device_info.h"
#include "host/emulator_claim.h"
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
// The emulator is one scanner for every quorvel-scan of the user, whatever its --emu
// options: the claim on it (DeviceConditionError busy while another run has it), held
// until the scan ends. Nothing is claimed for a USB scanner, whose interface is claimed
// when it opens.
inline constexpr const char* emulator_identity = "quorvel-scan emulator";
host::EmulatorClaim claim_device(const Options& options);

}  // namespace quorvel::scan
