// quorvel-escl run as a daemon in a network of the test's own, on the emulated scanner,
// with curl and sane-airscan's scanimage as its clients.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sane_fixture.h"

namespace quorvel::escl::testing {

using sane::testing::Child;
using sane::testing::Outcome;
using sane::testing::SaneFolder;
using sane::testing::slurp;
namespace fs = std::filesystem;

inline constexpr std::uint16_t escl_port = 8090;

struct Http {
    int status = 0;
    std::string body;
    std::string headers;
    std::string header(const std::string& name) const;  // the value, or empty
};

class EsclServer : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { stop(); }

    // Starts the daemon with these quorvel.conf lines and quorvel-escl.conf text, on
    // 127.0.0.1:8090 and announcing nothing unless `options` say otherwise.
    void start(const std::vector<std::string>& quorvel_lines = {"emulator", "option feeder chart,chart"},
               const std::string& escl_conf = "",
               const std::vector<std::string>& options = {"-n", "-l", "127.0.0.1:8090"});
    void stop();

    static std::string url(const std::string& path) { return "http://127.0.0.1:8090" + path; }
    // curl with these arguments, the URL among them.
    Http curl(std::vector<std::string> args) const;
    Http get(const std::string& path) const { return curl({url(path)}); }
    Http post_settings(const std::string& settings_xml) const;
    // scanimage through sane-airscan, which knows this server as its only device.
    Outcome airscan(std::vector<std::string> args) const;
    // The server's own log so far.
    std::string log() const { return daemon_ ? daemon_->err_so_far() : ""; }
    pid_t pid() const { return daemon_->pid(); }

    SaneFolder server{"escl-server"};
    SaneFolder client{"escl-client", {"airscan"}};

private:
    std::unique_ptr<Child> daemon_;
};

// ScanSettings as a client posts them; the region in 1/300 inch.
std::string scan_settings(const std::string& source, const std::string& mode, int dpi, const std::string& format,
                          int width, int height, const std::string& extra = "");

// The text of the first element with this local name, or empty.
std::string element(const std::string& xml, const std::string& local_name);

}  // namespace quorvel::escl::testing
