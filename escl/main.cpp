// quorvel-escl: serves SANE's scanners to driverless (eSCL) clients and to a browser page.
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "escl/config.h"
#include "escl/documents.h"
#include "escl/http_server.h"
#include "escl/mdns.h"
#include "escl/sane_device.h"
#include "escl/scanner_service.h"

namespace quorvel::escl {

namespace {

// Dereferenced without a check when the address list is built, so whatever stands here has to be a
// text parse_listen accepts.
constexpr const char* default_listen = "127.0.0.1:8090";

// The help is one raw string cut open twice: QUORVEL_SANE_CONFIG_DIR has to be a string literal,
// because it is joined to its neighbours at compile time, while default_listen is a pointer and
// goes in through the stream.
void usage(std::ostream& out) {
    out << R"(Usage: quorvel-escl [OPTION]...
Serves the scanners SANE has to driverless (eSCL) clients on the network, as computers and
phones scan without a driver, and a scanning page to any browser at the same address.
It runs in the foreground until it is stopped (SIGTERM or SIGINT).

Options:
  -c, --config FILE       the configuration file (default: quorvel-escl.conf in the
                          first folder of SANE_CONFIG_DIR, else in )" QUORVEL_SANE_CONFIG_DIR R"()
  -l, --listen ADDR:PORT  listen on this address instead of the configuration's; may be
                          given several times; [::]:PORT for every IPv6 and IPv4 address
  -n, --no-announce       announce nothing over mDNS
  -v, --verbose           write each request, its answer's status and the settings
                          posted to stderr
  -h, --help              this help
  -V, --version           the version

The scanners are those SANE lists as local (SANE_CONFIG_DIR selects SANE's configuration),
or those the configuration names. The first is at /eSCL, the second at /scanner/2/eSCL,
and so on.
Without a configuration the server listens on )" << default_listen << R"( only.
)";
}

// Looks into the first folder of SANE_CONFIG_DIR only: "/a:/b" gives /a/quorvel-escl.conf, while
// ":/b" has an empty first entry and goes straight to the built-in folder. A file that cannot be
// read there also leads to the built-in path, which is returned without testing that it exists.
std::string default_config_path() {
    if (const char* dirs = std::getenv("SANE_CONFIG_DIR"); dirs != nullptr && *dirs != '\0') {
        const std::string first(dirs, std::strcspn(dirs, ":"));
        if (!first.empty()) {
            const std::string path = first + "/quorvel-escl.conf";
            if (::access(path.c_str(), R_OK) == 0) return path;
        }
    }
    return QUORVEL_SANE_CONFIG_DIR "/quorvel-escl.conf";
}

bool loopback_only(const std::vector<ListenAddress>& addresses) {
    for (const ListenAddress& a : addresses) {
        if (a.host.rfind("127.", 0) != 0 && a.host != "::1") return false;
    }
    return true;
}

// Builds one mDNS record per scanner, in the order they are served. The list of listen addresses
// must not be empty, since the port comes from its first entry; run sees to that before it gets
// here.
std::vector<Announcement> announcements(const Config& config,
                                        const std::vector<std::unique_ptr<ScannerService>>& scanners) {
    std::vector<Announcement> out;
    const int port = config.listen.front().port;
    for (std::size_t i = 0; i < scanners.size(); ++i) {
        const ScannerInfo& info = scanners[i]->info();
        std::string model = info.vendor + (info.model.empty() ? "" : " " + info.model);
        std::string name = config.name.empty() ? model : config.name;
        // With several scanners each name gets its place, as in "Office (1)" and "Office (2)",
        // since one configured name would otherwise be shared by all. The model in "ty=" stays
        // without the number.
        if (scanners.size() > 1) name += " (" + std::to_string(i + 1) + ")";
        std::string sources;
        if (info.find(InputSource::platen) != nullptr) sources = "platen";
        // The comma depends on what is there already: both sources give "platen,adf", a feeder
        // alone gives "adf".
        if (info.find(InputSource::feeder) != nullptr) sources += sources.empty() ? "adf" : ",adf";
        // The path in "rs=" goes without its leading slash, so "/eSCL" is announced as "eSCL".
        out.push_back({name, port,
                       {"txtvers=1", "ty=" + model, "uuid=" + info.uuid, "rs=" + scanners[i]->base_path().substr(1),
                        "vers=" + std::string(protocol_version), "cs=color,grayscale,binary", "is=" + sources,
                        "pdl=image/jpeg,image/png,application/pdf", "duplex=F", "note=" + info.sane_name}});
    }
    return out;
}

// Runs the whole program in a fixed order: options, configuration, signal mask, scanners, HTTP
// server, announcement, then the wait for a stop signal and the teardown. Returns 2 for a bad
// option or configuration, 1 when the server cannot bind, and 0 after help, version or a normal
// stop.
int run(int argc, char** argv) {
    std::string config_path;
    bool config_given = false;
    std::vector<ListenAddress> listen;
    bool announce = true;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current option and moves i, captured by reference, past it,
        // so that the loop does not read the value as an option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "quorvel-escl: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            usage(std::cout);
            return 0;
        } else if (a == "-V" || a == "--version") {
            std::cout << "quorvel-escl " QUORVEL_VERSION "\n";
            return 0;
        } else if (a == "-c" || a == "--config") {
            config_path = value();
            config_given = true;
        } else if (a == "-l" || a == "--listen") {
            const std::string text = value();
            const auto l = parse_listen(text);
            if (!l) {
                std::cerr << "quorvel-escl: --listen takes ADDRESS:PORT, not " << text << "\n";
                return 2;
            }
            // Each --listen adds to the list, whereas a repeated --config replaces the earlier
            // path.
            listen.push_back(*l);
        } else if (a == "-n" || a == "--no-announce") {
            announce = false;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else {
            std::cerr << "quorvel-escl: unknown option " << a << "; see --help\n";
            return 2;
        }
    }

    Config config;
    if (!config_given) config_path = default_config_path();
    std::ifstream file(config_path);
    // A default configuration that is absent is no error and leaves the defaults of Config; only a
    // file named with --config has to open. Every error read_config reports is printed before the
    // program gives up, so they can be corrected in one go.
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        std::vector<std::string> errors;
        read_config(text.str(), config_path, config, errors);
        for (const std::string& e : errors) std::cerr << "quorvel-escl: " << e << "\n";
        if (!errors.empty()) return 2;
    } else if (config_given) {
        std::cerr << "quorvel-escl: cannot read " << config_path << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    // Addresses from the command line replace those of the configuration rather than adding to
    // them. After the next line the list holds at least one, which announcements relies on.
    if (!listen.empty()) config.listen = listen;
    if (config.listen.empty()) config.listen.push_back(*parse_listen(default_listen));
    // The command line can only turn announcing off; it cannot turn it on against the
    // configuration.
    config.announce = config.announce && announce;

    // The signals that stop the server are taken by this thread alone.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Has to come before the first thread is started: threads inherit the mask, and a thread
    // without it could receive SIGTERM and end the process by the default action instead of
    // leaving the signal to sigwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before the scanners so that it is destroyed after them: sane_exit must not run
    // while a device is still open.
    Sane sane;
    std::vector<std::unique_ptr<ScannerService>> scanners;
    const JobLimits limits{config.job_expiry, 8};
    for (ScannerInfo& info : sane.discover(config.scanners)) {
        // The number counts the scanners already served: the first gets /eSCL, and with one in the
        // list the next gets /scanner/2/eSCL. A device that discover skipped uses up no number.
        const std::string base = scanners.empty() ? "/eSCL" : "/scanner/" + std::to_string(scanners.size() + 1) + "/eSCL";
        std::cerr << "quorvel-escl: serving " << info.sane_name << " at " << base << "\n";
        scanners.push_back(std::make_unique<ScannerService>(std::move(info), base, limits));
    }
    if (scanners.empty()) std::cerr << "quorvel-escl: no scanner found; the page says so\n";

    HttpLimits http_limits;
    http_limits.log = verbose;
    HttpServer http(config, scanners, http_limits);
    std::string error;
    if (!http.bind(config.listen, error)) {
        std::cerr << "quorvel-escl: " << error << "\n";
        return 1;
    }
    // Has to return while the server goes on serving, because the announcement and the wait for
    // signals come after it.
    http.run();
    for (const ListenAddress& l : config.listen) {
        std::cerr << "quorvel-escl: listening on " << l.host << " port " << l.port << "\n";
    }
    if (::geteuid() == 0) {
        std::cerr << "quorvel-escl: running as root; it needs only the scanner group (see the manual)\n";
    }

    std::unique_ptr<Announcer> announcer;
    // A server that only this machine can reach is not announced, since other hosts would find an
    // address that leads them nowhere.
    if (config.announce && !scanners.empty() && !loopback_only(config.listen)) {
        announcer = std::make_unique<Announcer>(announcements(config, scanners));
    }

    // Expiry runs once a second until a stop signal comes.
    bool stopping = false;
    std::mutex stop_lock;
    std::condition_variable stopped;
    std::thread housekeeping([&] {
        std::unique_lock lock(stop_lock);
        // The wait returns false after a second without a stop, which runs one round of expiry,
        // and true as soon as stopping is set, which ends the thread. The lock is held during
        // expiry, so a stop waits for the round to finish.
        while (!stopped.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; })) {
            for (auto& s : scanners) s->expire(Clock::now());
        }
    });
    int signal = 0;
    // Blocks here for the life of the server and takes the signal synchronously, so the teardown
    // below is ordinary code and not bound by the limits of a signal handler.
    sigwait(&stop_signals, &signal);
    std::cerr << "quorvel-escl: stopping\n";
    {
        std::lock_guard lock(stop_lock);
        // Set under the lock: otherwise the change could fall between the thread's check and its
        // wait, and the notification would be missed until the second is over.
        stopping = true;
    }
    stopped.notify_all();
    // The order of the teardown matters. The thread walks the scanners and must be gone before
    // they are; the announcement is withdrawn while the server still answers, so clients are not
    // sent to a closed port; the scanners go last, before libsane is shut down.
    housekeeping.join();
    announcer.reset();
    http.stop();
    scanners.clear();
    return 0;
}

}  // namespace

}  // namespace quorvel::escl

int main(int argc, char** argv) { return quorvel::escl::run(argc, argv); }
