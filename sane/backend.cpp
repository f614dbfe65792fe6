// The SANE entry points. The dll meta-backend finds them by their prefixed names; the
// plain sane_* names belong to the front end's libsane and are never called from here.
#include <sane/sane.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "emulator/regular_file.h"
#include "host/config.h"
#include "host/emulator_claim.h"
#include "host/emulator_setup.h"
#include "host/usb_devices.h"
#include "host/usb_transport.h"
#include "sane/debug.h"
#include "sane/scanner.h"
#include "sane/status.h"

#define SANE_ENTRY extern "C" __attribute__((visibility("default")))

namespace quorvel::sane {

namespace {

namespace fs = std::filesystem;

constexpr const char* emulator_name = "emulator";
constexpr const char* vendor = "Quorvel";
constexpr const char* kind = "flatbed scanner";

// A device as sane_get_devices lists it.
struct Listed {
    std::string name, model;
};

struct Backend {
    host::Config config;
    std::string config_path;  // empty: no quorvel.conf was found
    // The last list handed out; SANE keeps it valid until the next sane_get_devices.
    std::vector<Listed> listed;
    std::vector<SANE_Device> devices;
    std::vector<const SANE_Device*> device_list;  // null-terminated
    // The emulated device stands for hardware: it lives from its first open to sane_exit,
    // so its feeder stack and buttons carry over from one open to the next.
    std::unique_ptr<host::EmulatorTransport> emulator;
    host::EmulatorClaim emulator_claim;  // held while the emulated device is open
    std::unique_ptr<host::UsbTransport> usb;  // the open USB scanner, closed after its Scanner
    std::unique_ptr<Scanner> open;  // the plug-in drives one device at a time
};

// From sane_init to sane_exit. No static object owns it: front ends call sane_exit from
// atexit, which runs after this library's static destructors (or never), and a static
// owner would free it twice or under a running scan.
Backend* backend = nullptr;

void read_config(Backend& b) {
    const std::vector<std::string> folders = host::config_folders(QUORVEL_SANE_CONFIG_DIR);
    b.config_path = host::find_config_file(folders, host::config_file_name);
    if (b.config_path.empty()) {
        debug(2, "no %s found; no scanner is offered", host::config_file_name);
        return;
    }
    debug(3, "reading %s", b.config_path.c_str());
    std::istringstream in;
    try {
        in.str(emu::read_regular_file(b.config_path, host::largest_config_file));
    } catch (const std::runtime_error& e) {
        debug(1, "the configuration file %s; no scanner is offered", e.what());
        return;
    }
    b.config = host::parse_config(in, b.config_path, [](const std::string& m) { debug(1, "%s", m.c_str()); });
}

// The attached scanners the configuration selects; what keeps one from use is said
// under SANE_DEBUG_QUORVEL.
std::vector<host::UsbDevice> usb_scanners(const Backend& b) {
    if (b.config.usb.empty()) return {};
    std::vector<host::UsbDevice> found = host::find_usb_devices(b.config.usb);
    if (found.empty()) {
        debug(1, "none of the USB scanners that %s selects is attached; check the cable, that the "
                 "scanner is switched on, and the ids in the file (lsusb shows them)",
              b.config_path.c_str());
    }
    for (const host::UsbDevice& d : found) {
        if (d.accessible) continue;
        const host::UsbOpenError denied = host::usb_permission_error(d.address);
        debug(1, "%s; %s", denied.what(), denied.hint().c_str());
    }
    return found;
}

void list_devices(Backend& b) {
    b.listed.clear();
    if (b.config.emulator) b.listed.push_back({emulator_name, "emulated CCD flatbed with document feeder"});
    for (const host::UsbDevice& d : usb_scanners(b)) {
        b.listed.push_back({d.name(), "USB scanner (id " + host::usb_id_text(d.id) + ")" +
                                          (d.accessible ? "" : " that this user may not open")});
    }
    if (b.listed.empty() && b.config.usb.empty()) {
        debug(1, "no scanner is offered; add a line 'usb 0xVVVV 0xPPPP' with the scanner's vendor and "
                 "product id (lsusb shows them) to %s",
              b.config_path.empty() ? QUORVEL_SANE_CONFIG_DIR "/quorvel.conf" : b.config_path.c_str());
    }
    b.devices.clear();
    for (const Listed& l : b.listed) b.devices.push_back({l.name.c_str(), vendor, l.model.c_str(), kind});
    b.device_list.clear();
    for (const SANE_Device& d : b.devices) b.device_list.push_back(&d);
    b.device_list.push_back(nullptr);
}

// Hints in the words of a SANE user.
host::Advice advice(const Backend& b) {
    const std::string conf = b.config_path.empty() ? QUORVEL_SANE_CONFIG_DIR "/quorvel.conf" : b.config_path;
    return {"on the plugin line of " + conf, "raise warmup-timeout in " + conf + ", or switch the warmup option off",
            "scanimage -L lists the scanners it finds"};
}

// What an empty name opens: the first device sane_get_devices lists.
std::string first_device(const Backend& b) {
    if (b.config.emulator) return emulator_name;
    const std::vector<host::UsbDevice> found = usb_scanners(b);
    return found.empty() ? "" : found.front().name();
}

void open_emulated(Backend& b) {
    const host::EmulatorOptions& options = *b.config.emulator;
    // Every process that reads this quorvel.conf opens the same emulated scanner.
    std::error_code ignored;
    const fs::path file = fs::weakly_canonical(b.config_path, ignored);
    host::EmulatorClaim claim = host::EmulatorClaim::take("quorvel.conf " + file.string());
    if (b.emulator == nullptr) {
        b.emulator = host::open_emulator(options, 300);
    } else {
        // Nobody can reach the emulated cover: opening the scanner again stands for the
        // user having cleared a jam meanwhile.
        b.emulator->device().clear_jam();
    }
    host::EmulatorTransport& device = *b.emulator;
    // The built-in chart is drawn as sharp as each flatbed scan can show.
    Scanner::Prepare prepare;
    if (options.document.empty() || options.document == "chart") {
        prepare = [&device](const host::ScanRequest& r) {
            if (r.source != host::Source::flatbed) return;
            const double ppi = std::max<std::uint32_t>(300, std::max(r.resolution_x, r.resolution_y));
            if (device.device().document()->ppi() != ppi) {
                device.device().place_document(host::load_document("chart", ppi));
            }
        };
    }
    b.open = std::make_unique<Scanner>(b.config, device, advice(b), std::move(prepare));
    b.emulator_claim = std::move(claim);
}

void open_usb(Backend& b, host::UsbAddress address) {
    auto usb = std::make_unique<host::UsbTransport>(address, b.config.usb);
    b.open = std::make_unique<Scanner>(b.config, *usb, advice(b));
    b.usb = std::move(usb);
}

Scanner* scanner_of(SANE_Handle handle) {
    if (backend == nullptr || handle == nullptr || handle != backend->open.get()) return nullptr;
    return backend->open.get();
}

void close_scanner() {
    if (backend == nullptr) return;
    backend->open.reset();
    backend->usb.reset();
    backend->emulator_claim.release();
}

void end_backend() {
    close_scanner();
    delete std::exchange(backend, nullptr);
}

}  // namespace

}  // namespace quorvel::sane

using namespace quorvel;
using namespace quorvel::sane;

SANE_ENTRY SANE_Status sane_quorvel_init(SANE_Int* version_code, SANE_Auth_Callback) {
    init_debug();
    debug(3, "init");
    if (version_code != nullptr) *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, 0);
    // A second sane_init without sane_exit starts afresh.
    end_backend();
    try {
        auto b = std::make_unique<Backend>();
        read_config(*b);
        backend = b.release();
    } catch (...) {
        return failure_status("init");
    }
    return SANE_STATUS_GOOD;
}

SANE_ENTRY void sane_quorvel_exit(void) {
    debug(3, "exit");
    end_backend();
}

SANE_ENTRY SANE_Status sane_quorvel_get_devices(const SANE_Device*** list, SANE_Bool) {
    if (backend == nullptr || list == nullptr) return SANE_STATUS_INVAL;
    try {
        list_devices(*backend);
    } catch (...) {
        return failure_status("listing the scanners");
    }
    *list = backend->device_list.data();
    return SANE_STATUS_GOOD;
}

SANE_ENTRY SANE_Status sane_quorvel_open(SANE_String_Const name, SANE_Handle* handle) {
    if (backend == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
    if (backend->open != nullptr) {
        debug(1, "a scanner is already open in this process");
        return SANE_STATUS_DEVICE_BUSY;
    }
    try {
        const std::string wanted = name != nullptr && *name != '\0' ? name : first_device(*backend);
        debug(3, "open '%s'", wanted.c_str());
        if (wanted == emulator_name && backend->config.emulator) {
            open_emulated(*backend);
        } else if (const auto address = host::parse_usb_device_name(wanted)) {
            open_usb(*backend, *address);
        } else {
            if (wanted.empty()) {
                debug(1, "quorvel.conf offers no scanner to open");
            } else {
                debug(1, "no scanner named '%s'%s", wanted.c_str(),
                      wanted == emulator_name ? " (quorvel.conf enables no emulator)" : "");
            }
            return SANE_STATUS_INVAL;
        }
    } catch (...) {
        return failure_status("open");
    }
    *handle = backend->open.get();
    return SANE_STATUS_GOOD;
}

SANE_ENTRY void sane_quorvel_close(SANE_Handle handle) {
    debug(3, "close");
    if (scanner_of(handle) != nullptr) close_scanner();
}

SANE_ENTRY const SANE_Option_Descriptor* sane_quorvel_get_option_descriptor(SANE_Handle handle, SANE_Int n) {
    Scanner* s = scanner_of(handle);
    return s != nullptr ? s->descriptor(n) : nullptr;
}

// The action arrives as the plain word it is on the wire (saned passes on what a network
// client sent): held as SANE_Action, a value outside the enumeration would be undefined.
SANE_ENTRY SANE_Status sane_quorvel_control_option(SANE_Handle handle, SANE_Int n, SANE_Int action,
                                                       void* value, SANE_Int* info) {
    Scanner* s = scanner_of(handle);
    if (s == nullptr) return SANE_STATUS_INVAL;
    return s->control(n, action, value, info);
}

SANE_ENTRY SANE_Status sane_quorvel_get_parameters(SANE_Handle handle, SANE_Parameters* parameters) {
    Scanner* s = scanner_of(handle);
    return s != nullptr ? s->parameters(parameters) : SANE_STATUS_INVAL;
}

SANE_ENTRY SANE_Status sane_quorvel_start(SANE_Handle handle) {
    Scanner* s = scanner_of(handle);
    debug(3, "start");
    return s != nullptr ? s->start() : SANE_STATUS_INVAL;
}

SANE_ENTRY SANE_Status sane_quorvel_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max, SANE_Int* length) {
    Scanner* s = scanner_of(handle);
    if (s == nullptr) {
        if (length != nullptr) *length = 0;
        return SANE_STATUS_INVAL;
    }
    return s->read(data, max, length);
}

// May run in a signal handler: no lookup beyond a pointer comparison, no lock.
SANE_ENTRY void sane_quorvel_cancel(SANE_Handle handle) {
    if (Scanner* s = scanner_of(handle)) s->cancel();
}

SANE_ENTRY SANE_Status sane_quorvel_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
    Scanner* s = scanner_of(handle);
    if (s == nullptr || !s->in_page()) return SANE_STATUS_INVAL;
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_ENTRY SANE_Status sane_quorvel_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
    Scanner* s = scanner_of(handle);
    if (s == nullptr || fd == nullptr || !s->in_page()) return SANE_STATUS_INVAL;
    return SANE_STATUS_UNSUPPORTED;
}
