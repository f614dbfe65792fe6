// quorvel-scan: scans from the command line through the plug-in, as a back-end would.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "devices.h"
#include "host/client.h"
#include "host/error.h"
#include "host/loader.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "request.h"

namespace {

using namespace quorvel;
using host::HostError;

std::atomic<bool> cancel_requested{false};

void on_signal(int) {
    // A second signal ends the program the usual way.
    if (cancel_requested.exchange(true)) {
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
    }
}

std::string mm(std::uint32_t pixels, std::uint32_t dpi) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", dpi == 0 ? 0.0 : pixels * 25.4 / dpi);
    return text;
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
    std::printf("flatbed:       %s x %s mm\n", mm(id.flatbed_width, id.basic_resolution).c_str(),
                mm(id.flatbed_length, id.basic_resolution).c_str());
    const host::Capabilities flatbed = client.capabilities(host::Source::flatbed);
    std::printf("  resolutions: across %s; down %s\n", list(flatbed.main_resolutions).c_str(),
                list(flatbed.sub_resolutions).c_str());
    if (id.has_feeder()) {
        std::printf("feeder:        %s x %s mm\n", mm(id.feeder_width, id.basic_resolution).c_str(),
                    mm(id.feeder_length, id.basic_resolution).c_str());
        const host::Capabilities feeder = client.capabilities(host::Source::feeder);
        std::printf("  resolutions: across %s; down %s\n", list(feeder.main_resolutions).c_str(),
                    list(feeder.sub_resolutions).c_str());
    } else {
        std::printf("feeder:        none\n");
    }
    const host::Status s = client.status();
    std::printf("status:        %s\n", s.fatal()        ? "fatal error"
                                       : s.warming_up() ? "lamp warming up"
                                                        : "ready");
    if (s.feeder_attached()) {
        const char* state = s.jammed() ? "paper jam" : s.paper_out() ? "no paper" : "paper loaded";
        std::printf("feeder status: %s (0x%02X)\n", state, s.feeder);
    }
    const host::Parameters p = client.parameters();
    std::printf("settings:      %u x %u dpi, colour code 0x%02X, %u bits, %u x %u pixels at %u, %u\n",
                p.resolution_x, p.resolution_y, p.color, p.depth, p.area.width, p.area.height,
                p.area.x, p.area.y);
}

int run(int argc, char** argv) {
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
    if (o.list_devices) {
        for (const scan::DeviceInfo& d : scan::list_devices()) {
            std::printf("device '%s' is %s\n", d.name.c_str(), d.description.c_str());
        }
        return 0;
    }

    // Everything that can be refused without the scanner is refused before it is opened.
    std::unique_ptr<scan::Output> output;
    if (!o.info) output = std::make_unique<scan::Output>(o);

    const host::Plugin plugin = host::Plugin::load(o.plugin.empty() ? host::default_plugin_name : o.plugin);
    const std::unique_ptr<host::Transport> transport = scan::open_device(o);
    host::Client client(plugin.api(), *transport);
    if (o.info) {
        print_info(client, o, plugin.path());
        return 0;
    }

    const host::ScanRequest request = scan::build_request(o, client.identity());
    const bool on_terminal = isatty(STDERR_FILENO) != 0;
    scan::ProgressBar bar(o.progress == scan::ProgressMode::always ||
                              (o.progress == scan::ProgressMode::automatic && on_terminal),
                          stderr);
    client.set_progress([&bar](const host::Progress& p) { bar.update(p); });
    client.set_cancel_flag(&cancel_requested);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    try {
        if (o.batch) {
            client.scan_feeder(request, *output, o.batch_count);
        } else {
            if (!client.scan_page(request, *output)) {
                throw HostError("the document feeder is empty", "load the pages into the feeder and scan again");
            }
            if (o.source == host::Source::feeder) client.form_feed();
        }
        output->finish();
    } catch (...) {
        bar.done();
        throw;
    }
    bar.done();
    if (o.batch && on_terminal) {
        for (const std::string& file : output->files()) std::fprintf(stderr, "wrote %s\n", file.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const host::ScanCancelled&) {
        std::fprintf(stderr, "quorvel-scan: scan cancelled; the page being scanned was not saved\n");
        return 130;
    } catch (const HostError& e) {
        if (e.hint().empty()) {
            std::fprintf(stderr, "quorvel-scan: %s\n", e.what());
        } else {
            std::fprintf(stderr, "quorvel-scan: %s; %s\n", e.what(), e.hint().c_str());
        }
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel-scan: %s\n", e.what());
        return 1;
    }
}
