#include "devices.h"

#include <algorithm>

#include "host/emulator_setup.h"
#include "host/error.h"

namespace quorvel::scan {

std::vector<DeviceInfo> list_devices() {
    return {{"emulator", "the built-in emulated CCD flatbed scanner (optional document feeder)"}};
}

std::unique_ptr<host::Transport> open_device(const Options& o) {
    if (o.device != "emulator") {
        throw host::HostError("no scanner named '" + o.device + "'",
                              "quorvel-scan --list-devices shows the scanners");
    }
    host::EmulatorOptions emulator = o.emulator;
    emulator.feeder_unit = o.source == host::Source::feeder;
    // The chart is drawn at the scan's resolution (at least 300 ppi), so it is as sharp as
    // the scan can show.
    const double ppi = std::max(300u, std::max(o.resolution, o.resolution_y.value_or(o.resolution)));
    return host::open_emulator(emulator, ppi);
}

}  // namespace quorvel::scan
