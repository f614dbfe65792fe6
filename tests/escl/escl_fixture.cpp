/*
 * Runs the daemon as a child process on the emulated scanner and talks to it through curl and
 * scanimage, each started as a process of its own. A test calls start, which writes the
 * configuration and waits for the port, then sends requests, and stop ends the daemon and checks
 * its exit status. Server and client have separate folders; curl's replies pass through files in
 * the client's folder and come back as an Http. The port is fixed, so one daemon can run at a time
 * within the test's network.
 */
#include "escl_fixture.h"

#include <pugixml.hpp>

#include <csignal>
#include <thread>

namespace quorvel::escl::testing {

// Searches lower-case copies, because header names ignore case, but cuts the value from the
// original text. Lowering byte by byte keeps the length, so positions found in the copy hold in
// the original. The first match wins.
std::string Http::header(const std::string& name) const {
    std::string lower_headers = headers, lower_name = name + ":";
    for (char& c : lower_headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower_headers.find(lower_name);
    if (at == std::string::npos) return {};
    const auto start = headers.find_first_not_of(' ', at + lower_name.size());
    return headers.substr(start, headers.find_first_of("\r\n", start) - start);
}

void EsclServer::SetUp() {
    // A port of its own needs a network of its own, which needs root (as CI runs).
    if (!sane::testing::own_network()) GTEST_SKIP() << "needs root, for a network namespace of the test's own";
    // The name Q is the last part of the device airscan() opens, airscan:e0:Q; the two must change
    // together.
    client.write("conf/airscan.conf",
                 "[devices]\n\"Q\" = http://127.0.0.1:8090/eSCL, eSCL\n[options]\ndiscovery = disable\n");
}

// Call stop before starting again: the new process is created before the old one is released, and
// the old one would still hold the port and answer the check below.
void EsclServer::start(const std::vector<std::string>& quorvel_lines, const std::string& escl_conf,
                       const std::vector<std::string>& options) {
    server.quorvel_conf(quorvel_lines);
    server.write("conf/quorvel-escl.conf", escl_conf);
    std::map<std::string, std::string> env;
    // The daemon is instrumented itself: its leaks are reported.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    std::vector<std::string> args{QUORVEL_ESCL, "-c", (server.conf() / "quorvel-escl.conf").string()};
    args.insert(args.end(), options.begin(), options.end());
    daemon_ = std::make_unique<Child>(args, server.env(env), server.dir());
    // The loop ends on success or after 30 seconds, so the port is checked once more after it,
    // with the daemon's error output in the message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sane::testing::port_open(escl_port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sane::testing::port_open(escl_port)) << daemon_->err_so_far();
}

// Does nothing without a daemon, so TearDown may call it after a test that was skipped or has
// already stopped. The reset makes a further start possible.
void EsclServer::stop() {
    if (daemon_ == nullptr) return;
    daemon_->signal(SIGTERM);
    const Outcome end = daemon_->finish(std::chrono::seconds(30));
    EXPECT_EQ(end.status, 0) << end.err;
    daemon_.reset();
}

Http EsclServer::curl(std::vector<std::string> args) const {
    static int n = 0;
    const std::string body = "curl" + std::to_string(++n) + ".body", head = "curl" + std::to_string(n) + ".head";
    // curl gives up after 60 seconds, before the 120 allowed to the process, so a stalled request
    // ends with curl's own result.
    args.insert(args.begin(), {CURL, "-s", "-S", "--max-time", "60", "-o", body, "-D", head, "-w", "%{http_code}"});
    // curl is no SANE program: it runs without the sanitizer runtime the SANE folder preloads.
    const Outcome r = Child(args, {}, client.dir()).finish(std::chrono::seconds(120));
    Http h;
    // Status 0 means no HTTP answer: curl prints 000 when it got none.
    h.status = r.out.empty() ? 0 : std::stoi(r.out);
    h.body = slurp(client.dir() / body);
    h.headers = slurp(client.dir() / head);
    return h;
}

Http EsclServer::post_settings(const std::string& settings_xml) const {
    client.write("settings.xml", settings_xml);
    return curl({"-X", "POST", "-H", "Content-Type: text/xml", "--data-binary", "@settings.xml", url("/eSCL/ScanJobs")});
}

Outcome EsclServer::airscan(std::vector<std::string> args) const {
    args.insert(args.begin(), {SCANIMAGE, "-d", "airscan:e0:Q"});
    return client.run(args);
}

// The values are pasted in without XML escaping, and extra must be whole elements. The region
// starts at the top left corner; 600 x 300 is 2 x 1 inches.
std::string scan_settings(const std::string& source, const std::string& mode, int dpi, const std::string& format,
                          int width, int height, const std::string& extra) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm" xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03">
<pwg:Version>2.0</pwg:Version><pwg:ScanRegions><pwg:ScanRegion>
<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset>
<pwg:YOffset>0</pwg:YOffset><pwg:Width>)" +
           std::to_string(width) + "</pwg:Width><pwg:Height>" + std::to_string(height) +
           "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>" + source +
           "</pwg:InputSource><scan:ColorMode>" + mode + "</scan:ColorMode><scan:DocumentFormatExt>" + format +
           "</scan:DocumentFormatExt><scan:XResolution>" + std::to_string(dpi) + "</scan:XResolution><scan:YResolution>" +
           std::to_string(dpi) + "</scan:YResolution>" + extra + "</scan:ScanSettings>";
}

// Matching by local name ignores the prefix. Text that does not parse, a missing element and one
// without text all give an empty string. The name goes into a quoted XPath string, so it must not
// contain an apostrophe.
std::string element(const std::string& xml, const std::string& local_name) {
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return {};
    const pugi::xpath_node n = doc.select_node(("//*[local-name()='" + local_name + "']").c_str());
    return n ? n.node().child_value() : "";
}

}  // namespace quorvel::escl::testing
