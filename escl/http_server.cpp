/*
 * Serves the scanning protocol and the browser page over HTTP, with one httplib server and one
 * thread pool for each listening address. The order is bind(), run(), stop(): bind() sets up and
 * routes the servers, run() gives each a thread for accepting, and stop() ends and joins these. A
 * request first passes checks on address, Host and Origin; its handler then finds the scanner by
 * base path and turns what ScannerService or Job returns into a status and a document. Handlers
 * run concurrently and read config_ and scanners_ without a lock, so neither may change while
 * serving.
 */
#include "escl/http_server.h"

#include <httplib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "escl/documents.h"
#include "escl/page_files.h"
#include "escl/scan_settings.h"

namespace quorvel::escl {

namespace {

// A fixed number of threads and a bounded queue: when the queue is full the acceptor
// waits, and further clients wait in the kernel's backlog instead of in memory.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t threads, std::size_t queued) : limit_(queued) {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        // stopping_ is part of the condition so that an acceptor waiting on a full queue is let go
        // at shutdown.
        space_.wait(lock, [this] { return tasks_.size() < limit_ || stopping_; });
        tasks_.push_back(std::move(fn));
        ready_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            // httplib shuts the queue down itself and the destructor calls this again; the second
            // call finds no threads left and returns.
            if (stopping_ && workers_.empty()) return;
            stopping_ = true;
        }
        ready_.notify_all();
        space_.notify_all();
        // Joined without holding the mutex, which the workers need to take the remaining tasks:
        // what is already queued is finished first.
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
                if (tasks_.empty()) return;  // stopping, and nothing left to finish
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            space_.notify_one();
            // Runs outside the lock, so a long request holds up neither the other threads nor
            // enqueue().
            task();
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

constexpr const char* xml_type = "text/xml";

// The Host header as the client sent it, when it is a plain host and port; it names the
// server in the documents, so nothing else passes.
std::string host_of(const httplib::Request& req) {
    const std::string host = req.get_header_value("Host");
    if (host.empty() || host.size() > 255) return "localhost";
    for (unsigned char c : host) {
        // Brackets, colons and % let IPv6 addresses with a port or zone through; a single slash,
        // quote or space turns the whole value into localhost.
        if (!std::isalnum(c) && c != '.' && c != ':' && c != '[' && c != ']' && c != '-' && c != '%') return "localhost";
    }
    return host;
}

// A page of another site must not drive the scanner through the user's browser: what
// changes anything comes from this server's own page or from a client without Origin.
bool same_origin(const httplib::Request& req) {
    if (!req.has_header("Origin")) return true;
    return req.get_header_value("Origin") == "http://" + host_of(req);
}

void refuse(httplib::Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

}  // namespace

HttpServer::HttpServer(const Config& config, std::vector<std::unique_ptr<ScannerService>>& scanners, HttpLimits limits)
    : config_(config), scanners_(scanners), limits_(limits) {
    // One byte is held back, so a name cut short by gethostname still ends in a zero; on failure
    // machine_name_ stays empty.
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) == 0) machine_name_ = name;
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::vector<ListenAddress>& addresses, std::string& error) {
    for (const ListenAddress& a : addresses) {
        auto server = std::make_unique<httplib::Server>();
        const HttpLimits l = limits_;
        // httplib calls this when listening starts and deletes the pool afterwards. The limits are
        // captured by value, because l ends with this pass of the loop.
        server->new_task_queue = [l] { return new BoundedPool(l.threads, l.queued); };
        server->set_payload_max_length(l.max_body);
        server->set_read_timeout(l.read_seconds, 0);
        server->set_write_timeout(l.write_seconds, 0);
        server->set_keep_alive_timeout(l.keep_alive_seconds);
        server->set_keep_alive_max_count(100);
        if (l.log) {
            server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
                std::fprintf(stderr, "quorvel-escl: %s %s %s -> %d\n", req.remote_addr.c_str(), req.method.c_str(),
                             req.path.c_str(), res.status);
                if (req.method == "POST") std::fprintf(stderr, "%s\n", req.body.c_str());
            });
        }
        route(*server);
        // The routes are in place before the port is taken. On a failure the addresses bound so
        // far stay in servers_, so a false result does not mean that nothing was bound.
        if (!server->bind_to_port(a.host, a.port)) {
            error = "cannot listen on " + a.host + " port " + std::to_string(a.port) + ": " + std::strerror(errno);
            return false;
        }
        servers_.push_back(std::move(server));
    }
    return true;
}

void HttpServer::run() {
    // Each thread refers to its element of servers_, so nothing may be added to the vector after
    // this: growth would move the elements.
    for (auto& s : servers_) threads_.emplace_back([&s] { s->listen_after_bind(); });
}

void HttpServer::stop() {
    for (auto& s : servers_) s->stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void HttpServer::route(httplib::Server& server) {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!config_.allows(req.remote_addr)) {
            refuse(res, 403, "this address is not allowed to scan here");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!config_.serves_host(req.get_header_value("Host"), machine_name_)) {
            refuse(res, 421, "this server is not known by that name; a host line of its configuration adds one");
            return httplib::Server::HandlerResponse::Handled;
        }
        // GET and HEAD go through without this check; POST and DELETE, which start and cancel
        // jobs, need it.
        if (req.method != "GET" && req.method != "HEAD" && !same_origin(req)) {
            refuse(res, 403, "requests from other sites are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, "the server failed");
    });

    // The handlers copy this lambda, because they run after route() has returned. The pattern
    // below accepts any scanner number, so an unknown one gets null here and the handler answers
    // 404.
    const auto service = [this](const std::string& base) -> ScannerService* {
        for (auto& s : scanners_) {
            if (s->base_path() == base) return s.get();
        }
        return nullptr;
    };
    // The first scanner is also at /eSCL, where clients look by default.
    const std::string base = R"((/eSCL|/scanner/[0-9]+/eSCL))";

    // Capture 1 is the base path and, in the job routes, capture 2 the job's id; another group in
    // the base pattern would shift them.
    server.Get(base + "/ScannerCapabilities", [service](const httplib::Request& req, httplib::Response& res) {
        ScannerService* s = service(req.matches[1]);
        if (s == nullptr) return refuse(res, 404, "no such scanner");
        res.set_content(capabilities_document(s->info(), "http://" + host_of(req) + "/"), xml_type);
    });
    server.Get(base + "/ScannerStatus", [service](const httplib::Request& req, httplib::Response& res) {
        ScannerService* s = service(req.matches[1]);
        if (s == nullptr) return refuse(res, 404, "no such scanner");
        const Clock::time_point now = Clock::now();
        res.set_content(status_document(s->status(), s->base_path(), now), xml_type);
    });
    server.Post(base + "/ScanJobs", [service](const httplib::Request& req, httplib::Response& res) {
        ScannerService* s = service(req.matches[1]);
        if (s == nullptr) return refuse(res, 404, "no such scanner");
        std::string error;
        const std::optional<ScanSettings> settings = parse_scan_settings(req.body.data(), req.body.size(), error);
        if (!settings) return refuse(res, 400, error);
        const ScannerService::Created created = s->create_job(*settings, Clock::now());
        if (created.http_status != 201) {
            // Only a 503 tells the client when to try again. location_or_reason holds the reason
            // for a refusal, and for a 201 the path that follows the host below.
            if (created.http_status == 503) res.set_header("Retry-After", "5");
            return refuse(res, created.http_status, created.location_or_reason);
        }
        res.status = 201;
        res.set_header("Location", "http://" + host_of(req) + created.location_or_reason);
    });
    server.Get(base + "/ScanJobs/([0-9a-f-]+)/NextDocument", [this, service](const httplib::Request& req,
                                                                              httplib::Response& res) {
        ScannerService* s = service(req.matches[1]);
        const Clock::time_point now = Clock::now();
        // The shared pointer keeps the job alive during the wait, even if the service drops it
        // meanwhile.
        const std::shared_ptr<Job> job = s != nullptr ? s->find(req.matches[2]) : nullptr;
        if (job == nullptr) return refuse(res, 404, "no such job");
        std::string document;
        // Waits up to document_wait, 20 seconds by default, and holds one of the pool's threads
        // for that time. A client can ask again after each document until the 404, which says the
        // job has ended with nothing left to fetch.
        switch (job->next_document(document, limits_.document_wait, now)) {
        case Job::Next::document:
            res.set_content(std::move(document), std::string(name_of(job->settings().format)));
            return;
        case Job::Next::none: return refuse(res, 404, words_for(job->info().condition));
        case Job::Next::not_ready:
            res.set_header("Retry-After", "1");
            return refuse(res, 503, "the page is still being scanned");
        }
    });
    server.Get(base + "/ScanJobs/([0-9a-f-]+)/ScanImageInfo", [service](const httplib::Request& req,
                                                                         httplib::Response& res) {
        ScannerService* s = service(req.matches[1]);
        const std::shared_ptr<Job> job = s != nullptr ? s->find(req.matches[2]) : nullptr;
        if (job == nullptr) return refuse(res, 404, "no such job");
        res.set_content(image_info_document(job->info(), job->last_image(), s->base_path()), xml_type);
    });
    server.Delete(base + "/ScanJobs/([0-9a-f-]+)", [service](const httplib::Request& req, httplib::Response& res) {
        ScannerService* s = service(req.matches[1]);
        if (s == nullptr || !s->cancel(req.matches[2])) return refuse(res, 404, "no such job");
        res.status = 200;
    });

    server.Get("/scanners.json", [this](const httplib::Request&, httplib::Response& res) {
        std::vector<const ScannerService*> list;
        for (const auto& s : scanners_) list.push_back(s.get());
        res.set_content(scanner_list(list), "application/json");
    });
    for (std::size_t i = 0; i < page_file_count; ++i) {
        const PageFile& f = page_files[i];
        // f refers to the element of page_files, not to a variable of the loop, so it stays valid
        // for later requests.
        server.Get(f.path, [&f](const httplib::Request&, httplib::Response& res) {
            res.set_content(reinterpret_cast<const char*>(f.data), f.size, std::string(f.type) + "; charset=utf-8");
            res.set_header("Cache-Control", "no-cache");
            // The page may load only from this server, plus images from blobs, and the header
            // below keeps it out of frames.
            res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' blob:");
            res.set_header("X-Frame-Options", "DENY");
        });
    }
}

}  // namespace quorvel::escl
