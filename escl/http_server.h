// The HTTP side: the protocol's resources for every served scanner and the browser page,
// on each listening address, with bounded threads, queue, request size and time.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "escl/config.h"
#include "escl/scanner_service.h"

namespace httplib {
class Server;
}

namespace quorvel::escl {

struct HttpLimits {
    std::size_t threads = 8;            // per listening address
    std::size_t queued = 64;            // connections waiting for a thread
    std::size_t max_body = 64 * 1024;   // a ScanSettings document is a few hundred bytes
    int read_seconds = 5;               // for each read of a request
    int write_seconds = 60;             // for each write of an answer
    int keep_alive_seconds = 2;
    std::chrono::milliseconds document_wait{20000};  // a NextDocument waits this long for a page
    bool log = false;  // each request and its answer on stderr
};

class HttpServer {
public:
    HttpServer(const Config& config, std::vector<std::unique_ptr<ScannerService>>& scanners, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds every address; false with the reason when one cannot be had.
    bool bind(const std::vector<ListenAddress>& addresses, std::string& error);
    // Serves in threads of its own until stop().
    void run();
    void stop();

private:
    void route(httplib::Server& server);

    const Config& config_;
    std::vector<std::unique_ptr<ScannerService>>& scanners_;
    const HttpLimits limits_;
    std::string machine_name_;  // gethostname's
    std::vector<std::unique_ptr<httplib::Server>> servers_;
    std::vector<std::thread> threads_;
};

}  // namespace quorvel::escl
