/*
 * Lists the scanners and opens the one that the options name. Both paths read the same
 * configuration for USB selectors, so listing and opening follow the same selection. When listing,
 * a scanner that is absent or not permitted becomes a note beside the list, while an unreadable
 * configuration throws. Opening tries the name as a USB address first, then as the emulator, and
 * refuses anything else. The claim is a separate step that concerns the emulator alone.
 */
#include "devices.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "emulator/regular_file.h"
#include "host/config.h"
#include "host/emulator_setup.h"
#include "host/error.h"
#include "host/usb_devices.h"
#include "host/usb_transport.h"

namespace quorvel::scan {

namespace {

using host::HostError;

std::string config_file(const Options& o) { return o.config.empty() ? default_config_file : o.config; }

// A missing default file selects nothing; a file named with --config must be there. A line
// that cannot be used is reported and skipped, as the SANE backend does.
std::vector<host::UsbSelector> usb_selectors(const Options& o) {
    const std::string path = config_file(o);
    // Only the default path may be absent; a missing file named by the user goes on to the read
    // below and fails there.
    if (o.config.empty() && !std::filesystem::exists(path)) return {};
    std::istringstream in;
    try {
        // A read error is turned into a HostError so that it carries a hint like the other
        // failures here.
        in.str(emu::read_regular_file(path, host::largest_config_file));
    } catch (const std::runtime_error& e) {
        throw HostError(std::string("the configuration file ") + e.what(), "check the name and the file's permissions");
    }
    const auto warn = [](const std::string& m) { std::fprintf(stderr, "quorvel-scan: %s\n", m.c_str()); };
    return host::parse_config(in, path, warn).usb;
}

// Tells whether an emulator option was given. The feeder unit and preview mode are not looked at,
// since open_device sets them from the ordinary scan options.
bool emulator_options(const host::EmulatorOptions& e) {
    return !e.document.empty() || !e.feeder.empty() || e.lamp_ageing || !e.faults.empty() || e.cold;
}

}  // namespace

DeviceList list_devices(const Options& o) {
    DeviceList list;
    // Added before the configuration is read and whatever it selects, so the emulator is first in
    // a returned list.
    list.devices.push_back({"emulator", "the built-in emulated CCD flatbed scanner (optional document feeder)",
                            "Quorvel", "emulated CCD flatbed with document feeder", "flatbed scanner"});
    const std::vector<host::UsbSelector> selectors = usb_selectors(o);
    if (selectors.empty()) {
        list.notes.push_back("no USB scanner is configured; add a line 'usb 0xVVVV 0xPPPP' with the "
                             "scanner's vendor and product id (lsusb shows them) to " + config_file(o));
        return list;
    }
    const std::vector<host::UsbDevice> found = host::find_usb_devices(selectors);
    for (const host::UsbDevice& d : found) {
        const std::string id = host::usb_id_text(d.id);  // "0xVVVV 0xPPPP"
        // Splits the id text at its space: "0x0000 0x0001" gives vendor "0x0000" and product
        // "0x0001".
        const std::size_t space = id.find(' ');
        list.devices.push_back({d.name(),
                                "a USB scanner (id " + id + ")" + (d.accessible ? "" : " that this user may not open"),
                                "USB vendor " + id.substr(0, space), "product " + id.substr(space + 1),
                                "flatbed scanner"});
        // A scanner the user may not open stays in the list; the note adds the reason and what to
        // do.
        if (!d.accessible) {
            const HostError denied = host::usb_permission_error(d.address);
            list.notes.push_back(std::string(denied.what()) + "; " + denied.hint());
        }
    }
    if (found.empty()) {
        list.notes.push_back("none of the USB scanners that " + config_file(o) +
                             " selects is attached; check the cable, that the scanner is switched "
                             "on, and the ids in the file (lsusb shows them)");
    }
    return list;
}

std::unique_ptr<host::Transport> open_device(const Options& o) {
    if (const auto address = host::parse_usb_device_name(o.device)) {
        if (emulator_options(o.emulator)) {
            throw HostError("the --emu options are for the emulator",
                            "leave them out when scanning from " + o.device);
        }
        // The selectors go along because naming an address is not enough: a device that the
        // configuration does not select is refused.
        return std::make_unique<host::UsbTransport>(*address, usb_selectors(o));
    }
    if (o.device != "emulator") {
        throw host::HostError("no scanner named '" + o.device + "'",
                              "quorvel-scan --list-devices shows the scanners");
    }
    // A copy, as the options are const and the source and preview settings have to be filled in.
    host::EmulatorOptions emulator = o.emulator;
    emulator.feeder_unit = o.source == host::Source::feeder;
    emulator.preview_mode = o.preview;
    // The chart is drawn at the scan's resolution (at least 300 ppi), so it is as sharp as
    // the scan can show.
    const double ppi = std::max(300u, std::max(o.resolution, o.resolution_y.value_or(o.resolution)));
    // With 150 across and 600 down the chart is drawn at 600; with 75 for both it is drawn at 300.
    return host::open_emulator(emulator, ppi);
}

host::EmulatorClaim claim_device(const Options& o) {
    // Other names get an empty claim, even unknown ones, which open_device refuses.
    if (o.device != "emulator") return {};
    return host::EmulatorClaim::take(emulator_identity);
}

}  // namespace quorvel::scan
