// quorvel-scan: scans from the command line through the plug-in, as a back-end would.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "all_options.h"
#include "devices.h"
#include "emulator/firmware.h"
#include "host/area.h"
#include "host/client.h"
#include "host/error.h"
#include "host/loader.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "request.h"
#include "self_test.h"

namespace {

using namespace quorvel;
using host::HostError;

std::atomic<bool> cancel_requested{false};
volatile std::sig_atomic_t stop_signal = SIGINT;
volatile std::sig_atomic_t bar_line_open = 0;
volatile std::sig_atomic_t scan_cancellable = 0;

// Until the scanner is ready to scan there is nothing to cancel or keep, and the program
// may be waiting on something a signal does not end (an output pipe without a reader): the
// first signal ends it at once. Then the first signal cancels the scan at the scanner,
// which takes a moment; a second one does not wait for that: the file in progress is
// settled as it stands and the program ends.
void on_signal(int signal) {
    if (!scan_cancellable) {
        static const char message[] = "quorvel-scan: stopped; nothing was scanned\n";
        if (::write(STDERR_FILENO, message, sizeof message - 1) < 0) {
            // Nothing more can be said.
        }
        ::_exit(128 + signal);
    }
    if (cancel_requested.exchange(true)) {
        scan::settle_on_signal();
        static const char message[] = "\nquorvel-scan: stopped; the page being scanned was not saved\n";
        const char* text = bar_line_open ? message : message + 1;
        if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) {
            // Nothing more can be said.
        }
        ::_exit(128 + signal);
    }
    stop_signal = signal;
}

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;  // a file write the signal interrupts goes on
    sigemptyset(&action.sa_mask);
    for (int s : scan::stop_signals) sigaction(s, &action, nullptr);
}

std::string list(const std::vector<std::uint32_t>& values) {
    std::string text;
    for (std::uint32_t v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
    return text.empty() ? "none" : text;
}

void print_info(host::Client& client, const scan::Options& o, const std::string& plugin) {
    const host::Identity& id = client.identity();
    std::printf("device:        %s\n", o.device.c_str());
    std::printf("plug-in:       %s\n", plugin.c_str());
    std::printf("product:       %s, version %s\n", id.product.c_str(), id.version.c_str());
    std::printf("resolution:    %u to %u dpi (basic %u dpi)\n", id.min_resolution,
                id.max_resolution, id.basic_resolution);
    std::printf("flatbed:       %s x %s mm\n", host::mm_text(id.flatbed_width, id.basic_resolution).c_str(),
                host::mm_text(id.flatbed_length, id.basic_resolution).c_str());
    const host::Capabilities flatbed = client.capabilities(host::Source::flatbed);
    std::printf("  resolutions: across %s; down %s\n", list(flatbed.main_resolutions).c_str(),
                list(flatbed.sub_resolutions).c_str());
    if (id.has_feeder()) {
        std::printf("feeder:        %s x %s mm\n", host::mm_text(id.feeder_width, id.basic_resolution).c_str(),
                    host::mm_text(id.feeder_length, id.basic_resolution).c_str());
        const host::Capabilities feeder = client.capabilities(host::Source::feeder);
        std::printf("  resolutions: across %s; down %s\n", list(feeder.main_resolutions).c_str(),
                    list(feeder.sub_resolutions).c_str());
    } else {
        std::printf("feeder:        none\n");
    }
    // The feeder is the source selected last (for its capabilities), so the status carries
    // its jam and cover state.
    const host::Status s = client.status();
    std::printf("status:        %s\n", s.jammed()       ? "stopped by a paper jam"
                                       : s.fatal()      ? "fatal error"
                                       : s.warming_up() ? "lamp warming up"
                                                        : "ready");
    if (s.feeder_attached()) {
        std::string state = s.jammed() ? "paper jam, " : "";
        if (s.cover_open()) state += "cover open, ";
        state += s.paper_out() ? "no paper" : "paper loaded";
        std::printf("feeder status: %s (0x%02X)\n", state.c_str(), s.feeder);
    }
    const host::Parameters p = client.parameters();
    std::printf("settings:      %u x %u dpi, colour code 0x%02X, %u bits, %u x %u pixels at %u, %u\n",
                p.resolution_x, p.resolution_y, p.color, p.depth, p.area.width, p.area.height,
                p.area.x, p.area.y);
}

// Before each sheet of a batch on the glass: false once the user ends the batch (end of
// input). A signal ends the wait at once.
bool next_sheet(int sheet, scan::ProgressBar& bar) {
    bar.done();
    bar_line_open = 0;
    std::fprintf(stderr, "quorvel-scan: place sheet %d on the glass and press Enter; Ctrl-D ends the batch\n", sheet);
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 100);
        if (cancel_requested) throw host::ScanCancelled();
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

void write_firmware(const std::string& folder) {
    try {
        emu::write_firmware_file(folder, emu::stand_in_firmware(), false);
    } catch (const std::runtime_error& e) {
        throw HostError(std::string("cannot write the firmware file: ") + e.what(),
                        "give a folder you can write to that holds no " + std::string(emu::kFirmwareFileName));
    }
    std::printf("wrote %s/%s\n", folder.c_str(), emu::kFirmwareFileName);
}

int run(int argc, char** argv) {
    catch_stop_signals();
    const scan::Options o = scan::parse_options(argc, argv);
    if (o.help) {
        std::fputs(scan::usage().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("quorvel-scan %s\n", QUORVEL_VERSION);
        return 0;
    }
    for (const std::string& fault : o.emulator.faults) {
        if (fault == "help") {
            std::fputs(host::fault_help().c_str(), stdout);
            return 0;
        }
    }
    if (!o.write_firmware.empty()) {
        write_firmware(o.write_firmware);
        return 0;
    }
    if (o.list_devices) {
        const scan::DeviceList found = scan::list_devices(o);
        for (std::size_t i = 0; i < found.devices.size(); ++i) {
            const scan::DeviceInfo& d = found.devices[i];
            if (o.device_format) {
                std::fputs(scan::formatted_device(*o.device_format, d, static_cast<int>(i)).c_str(), stdout);
            } else {
                std::printf("device '%s' is %s\n", d.name.c_str(), d.description.c_str());
            }
        }
        for (const std::string& note : found.notes) std::fprintf(stderr, "quorvel-scan: %s\n", note.c_str());
        return 0;
    }

    // Everything that can be refused without the scanner is refused before it is opened.
    const bool scans = !o.info && !o.all_options && !o.self_test && !o.dont_scan;
    std::unique_ptr<scan::Output> output;
    if (scans) output = std::make_unique<scan::Output>(o);

    // The plug-in reads its level when the client starts it.
    if (o.debug > 0) ::setenv("QUORVEL_DEBUG", std::to_string(o.debug).c_str(), 1);
    const host::Plugin plugin = host::Plugin::load(o.plugin.empty() ? host::default_plugin_name : o.plugin);
    const host::EmulatorClaim claim = scan::claim_device(o);
    const std::unique_ptr<host::Transport> transport = scan::open_device(o);
    // The bar from the start: the scanner may keep the client waiting while it opens.
    const bool on_terminal = isatty(STDERR_FILENO) != 0;
    scan::ProgressBar bar(o.progress == scan::ProgressMode::always ||
                              (o.progress == scan::ProgressMode::automatic && on_terminal),
                          stderr);
    host::Client client(plugin.api(), *transport, host::trace_options(o.trace), {}, [&bar](const host::Progress& p) {
        bar.update(p);
        bar_line_open = bar.line_open();
    });
    // A wait while it opened stays on its line; what follows starts on a fresh one.
    bar.done();
    bar_line_open = 0;
    if (o.info) {
        print_info(client, o, plugin.path());
        return 0;
    }
    if (o.all_options) {
        const scan::ScannerRanges ranges{client.identity(), client.capabilities(host::Source::flatbed),
                                         client.capabilities(host::Source::feeder)};
        std::fputs(scan::all_options(o, ranges).c_str(), stdout);
        return 0;
    }
    client.set_cancel_flag(&cancel_requested);
    if (output != nullptr) output->set_cancel_flag(&cancel_requested);
    scan_cancellable = 1;
    if (o.self_test) {
        const bool passed = scan::self_test(client, scan::lamp_and_transfer(o), stdout);
        if (!passed) std::fprintf(stderr, "quorvel-scan: the scanner failed the test\n");
        return passed ? 0 : 1;
    }

    std::string notice;
    const host::ScanRequest request = scan::build_request(o, client.identity(), &notice);
    if (!notice.empty()) std::fprintf(stderr, "quorvel-scan: %s\n", notice.c_str());
    if (request.preview && client.parameters().mode != 1) {
        std::fprintf(stderr, "quorvel-scan: this scanner keeps no preview settings; the preview is an "
                             "ordinary scan\n");
    }
    if (o.dont_scan) {
        client.apply(request);
        return 0;
    }
    output->on_blank([&bar](int page) {
        bar.done();
        bar_line_open = 0;
        std::fprintf(stderr, "quorvel-scan: page %d is blank and was left out\n", page);
    });
    if (o.batch_print) {
        output->on_file([](const std::string& file) {
            std::printf("%s\n", file.c_str());
            std::fflush(stdout);
        });
    }

    // A batch names its files on a terminal, those it kept when it failed too.
    const auto name_files = [&] {
        bar.done();
        bar_line_open = 0;
        if (!o.batch || !on_terminal) return;
        for (const std::string& file : output->files()) std::fprintf(stderr, "wrote %s\n", file.c_str());
    };
    try {
        if (o.source == host::Source::feeder) {
            client.scan_feeder(request, *output, o.batch ? o.batch_count : 1);
        } else if (o.batch) {
            for (int sheet = 1; (o.batch_count == 0 || sheet <= o.batch_count) && next_sheet(sheet, bar); ++sheet) {
                client.scan_page(request, *output, sheet);
            }
        } else {
            client.scan_page(request, *output);
        }
        output->finish();
    } catch (...) {
        output->abandon();
        name_files();
        throw;
    }
    name_files();
    return 0;
}

void print_failure(const HostError& e) {
    if (e.hint().empty()) {
        std::fprintf(stderr, "quorvel-scan: %s\n", e.what());
    } else {
        std::fprintf(stderr, "quorvel-scan: %s; %s\n", e.what(), e.hint().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const host::ScanCancelled&) {
        std::fprintf(stderr, "quorvel-scan: scan cancelled; the page being scanned was not saved\n");
        return 128 + stop_signal;
    } catch (const host::DeviceConditionError& e) {
        print_failure(e);
        return scan::exit_status(e.condition());
    } catch (const HostError& e) {
        print_failure(e);
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "quorvel-scan: out of memory; close other programs, or scan a smaller area\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel-scan: %s\n", e.what());
        return 1;
    }
}
