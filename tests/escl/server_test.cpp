// The daemon as its clients see it: sane-airscan through scanimage against the emulator,
// the protocol's resources with curl, the limits it keeps under load, and the browser page
// in headless Chromium.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <cmath>
#include <set>
#include <regex>
#include <thread>

#include "escl_fixture.h"
#include "image_reader.h"

namespace quorvel::escl::testing {
namespace {

using scan::testing::Image;
using scan::testing::read_jpeg;
using scan::testing::read_pnm;

// 2 x 1 inches at the top left corner, in mm for scanimage.
const std::vector<std::string> small_area = {"-l", "0", "-t", "0", "-x", "50.8", "-y", "25.4"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class EsclScan : public EsclServer {
protected:
    void SetUp() override {
        EsclServer::SetUp();
        if (IsSkipped()) return;
        start();
    }
    bool wait_for_job_state(const std::string& state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (element(get("/eSCL/ScannerStatus").body, "JobState") == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// The pages sane-airscan receives (as PNG) are the pages scanimage scans directly, pixel
// for pixel: scanimage writes the same PNM file from both. The emulated scanner's noise
// goes on from scan to scan in a process, so each comparison is of a first scan.
TEST_F(EsclServer, AirscanPagesAreTheDirectScansByteForByte) {
    for (const char* mode : {"Color", "Gray"}) {
        SCOPED_TRACE(mode);
        start();
        const Outcome listed = airscan({"-L"});
        EXPECT_NE(listed.out.find("device `airscan:e0:Q'"), std::string::npos) << listed.out << listed.err;
        const std::vector<std::string> args = with({"--mode", mode, "--resolution", "150", "--format=pnm"}, small_area);
        const Outcome remote = airscan(with(args, {"-o", "remote.pnm"}));
        ASSERT_EQ(remote.status, 0) << remote.err << log();
        const Outcome direct = server.scanimage(with(args, {"-o", "direct.pnm"}));
        ASSERT_EQ(direct.status, 0) << direct.err;
        const std::string page = slurp(client.dir() / "remote.pnm");
        EXPECT_GT(page.size(), 20000u);
        EXPECT_TRUE(page == slurp(server.dir() / "direct.pnm"));
        stop();
    }
}

// A feeder batch: every page as the direct batch scans it, and the end of the paper
// reported as the end of the batch, not as an error.
TEST_F(EsclScan, FeederBatchThroughAirscanEndsWithTheLastPage) {
    const std::vector<std::string> args = {"--source", "ADF", "--resolution", "150", "-y", "60", "--format=pnm"};
    const Outcome remote = airscan(with(args, {"--batch=remote%d.pnm"}));
    EXPECT_EQ(remote.status, 0) << remote.err << log();
    EXPECT_NE(remote.err.find("Document feeder out of documents"), std::string::npos) << remote.err;
    const Outcome direct = server.scanimage(with(args, {"--batch=direct%d.pnm"}));
    ASSERT_EQ(direct.status, 0) << direct.err;
    for (int page : {1, 2}) {
        SCOPED_TRACE(page);
        const std::string name = std::to_string(page) + ".pnm";
        ASSERT_TRUE(fs::exists(client.dir() / ("remote" + name)));
        EXPECT_TRUE(slurp(client.dir() / ("remote" + name)) == slurp(server.dir() / ("direct" + name)));
    }
    EXPECT_FALSE(fs::exists(client.dir() / "remote3.pnm"));
    // The scanner is free again: the status shows the job completed, nothing scanning.
    const std::string status = get("/eSCL/ScannerStatus").body;
    EXPECT_EQ(element(status, "State"), "Idle") << status;
    EXPECT_EQ(element(status, "JobState"), "Completed") << status;
}

// JPEG is lossy: the page decoded from it differs from the direct scan by at most 1.5
// levels on average and 64 levels in any one sample (at the chart's sharpest edges).
TEST_F(EsclScan, JpegPagesAreTheDirectScanWithinTolerance) {
    for (const auto& [mode, scanimage_mode] : {std::pair{"RGB24", "Color"}, std::pair{"Grayscale8", "Gray"}}) {
        SCOPED_TRACE(mode);
        const Http job = post_settings(scan_settings("Platen", mode, 150, "image/jpeg", 600, 300));
        ASSERT_EQ(job.status, 201) << job.body;
        const std::string location = job.header("Location");
        ASSERT_EQ(location.rfind("http://127.0.0.1:8090/eSCL/ScanJobs/", 0), 0u) << location;
        const Http page = curl({location + "/NextDocument"});
        ASSERT_EQ(page.status, 200) << log();
        client.write("page.jpg", page.body);
        EXPECT_EQ(page.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(get(location.substr(21) + "/NextDocument").status, 404);  // a flatbed job has one page

        const Outcome direct =
            server.scanimage(with({"--mode", scanimage_mode, "--resolution", "150", "--format=pnm", "-o", "d.pnm"},
                                  small_area));
        ASSERT_EQ(direct.status, 0) << direct.err;
        const Image jpeg = read_jpeg((client.dir() / "page.jpg").string());
        const Image exact = read_pnm((server.dir() / "d.pnm").string()).at(0);
        ASSERT_EQ(jpeg.width, exact.width);
        ASSERT_EQ(jpeg.height, exact.height);
        ASSERT_EQ(jpeg.channels, exact.channels);
        double sum = 0;
        int worst = 0;
        for (std::size_t i = 0; i < exact.samples.size(); ++i) {
            const int d = std::abs(int(jpeg.samples[i]) - int(exact.samples[i]));
            sum += d;
            worst = std::max(worst, d);
        }
        const double mean = sum / double(exact.samples.size());
        EXPECT_LE(mean, 1.5);
        EXPECT_LE(worst, 64);
        std::printf("%s JPEG against the direct scan: mean difference %.3f, largest %d\n", mode, mean, worst);
    }
}

TEST_F(EsclScan, SecondJobIsBusyUntilTheFirstIsCancelled) {
    // A whole page at 1200 dpi takes long enough for everything below to happen during it.
    const Http first = post_settings(scan_settings("Platen", "RGB24", 1200, "image/png", 2550, 3510));
    ASSERT_EQ(first.status, 201) << first.body;
    const std::string job = first.header("Location").substr(21);

    const Http second = post_settings(scan_settings("Platen", "RGB24", 150, "image/png", 600, 300));
    EXPECT_EQ(second.status, 503);
    EXPECT_FALSE(second.header("Retry-After").empty());
    EXPECT_EQ(element(get("/eSCL/ScannerStatus").body, "State"), "Processing");

    const Http cancelled = curl({"-X", "DELETE", url(job)});
    EXPECT_EQ(cancelled.status, 200);
    ASSERT_TRUE(wait_for_job_state("Canceled")) << get("/eSCL/ScannerStatus").body;
    EXPECT_EQ(get(job + "/NextDocument").status, 404);

    // The scanner was released: a new job scans.
    const Http third = post_settings(scan_settings("Platen", "Grayscale8", 150, "image/png", 600, 300));
    ASSERT_EQ(third.status, 201) << third.body;
    const Http page = get(third.header("Location").substr(21) + "/NextDocument");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.substr(1, 3), "PNG");
}

// sane-airscan cancelled halfway through a page: the job ends cancelled and the scanner is
// free for the next client.
TEST_F(EsclScan, AirscanCancelReachesTheScanner) {
    Child scan({SCANIMAGE, "-d", "airscan:e0:Q", "--resolution", "1200", "--format=pnm", "-o", "big.pnm"},
               client.env(), client.dir());
    ASSERT_TRUE(wait_for_job_state("Processing"));
    scan.signal(SIGINT);  // scanimage cancels the scan, sane-airscan deletes the job
    const Outcome end = scan.finish(std::chrono::seconds(60));
    EXPECT_NE(end.status, 0);
    ASSERT_TRUE(wait_for_job_state("Canceled")) << get("/eSCL/ScannerStatus").body << log();
    const Outcome next = airscan(with({"--resolution", "150", "--format=pnm", "-o", "next.pnm"}, small_area));
    EXPECT_EQ(next.status, 0) << next.err;
}

TEST_F(EsclScan, RawProtocolAnswers) {
    const Http caps = get("/eSCL/ScannerCapabilities");
    ASSERT_EQ(caps.status, 200);
    EXPECT_EQ(caps.header("Content-Type"), "text/xml");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(caps.body.c_str())) << caps.body;
    EXPECT_STREQ(doc.document_element().name(), "scan:ScannerCapabilities");
    EXPECT_EQ(element(caps.body, "MakeAndModel"), "Quorvel emulated CCD flatbed with document feeder");
    EXPECT_EQ(element(caps.body, "Version"), "2.63");
    EXPECT_TRUE(std::regex_match(element(caps.body, "UUID"), std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
    // The bed of 8.5 x 11.7 inches and the feeder's longer pages, in 1/300 inch.
    const auto caps_of = [&](const char* source) {
        return doc.select_node((std::string("//*[local-name()='") + source + "']").c_str()).node();
    };
    const auto value = [](pugi::xml_node n, const char* name) {
        return std::string(n.select_node((std::string(".//*[local-name()='") + name + "']").c_str()).node().child_value());
    };
    const pugi::xml_node platen = caps_of("PlatenInputCaps"), adf = caps_of("AdfSimplexInputCaps");
    ASSERT_TRUE(platen && adf);
    EXPECT_EQ(value(platen, "MaxWidth"), "2550");
    EXPECT_EQ(value(platen, "MaxHeight"), "3510");
    EXPECT_EQ(value(adf, "MaxWidth"), "2550");
    std::set<std::string> modes, formats, resolutions;
    for (const auto& n : platen.select_nodes(".//*[local-name()='ColorMode']")) modes.insert(n.node().child_value());
    for (const auto& n : platen.select_nodes(".//*[local-name()='DocumentFormatExt']")) formats.insert(n.node().child_value());
    for (const auto& n : platen.select_nodes(".//*[local-name()='XResolution']")) resolutions.insert(n.node().child_value());
    EXPECT_EQ(modes, (std::set<std::string>{"BlackAndWhite1", "Grayscale8", "Grayscale16", "RGB24", "RGB48"}));
    EXPECT_EQ(formats, (std::set<std::string>{"image/jpeg", "image/png", "application/pdf"}));
    EXPECT_EQ(resolutions, (std::set<std::string>{"150", "225", "300", "600", "900", "1200"}));
    EXPECT_EQ(element(get("/eSCL/ScannerStatus").body, "State"), "Idle");

    // Bad documents and settings.
    EXPECT_EQ(post_settings("<scan:ScanSettings><unclosed>").status, 400);
    const Http entity = post_settings(
        "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><scan:ScanSettings>&x;"
        "</scan:ScanSettings>");
    EXPECT_EQ(entity.status, 400);
    EXPECT_EQ(entity.body.find("root:"), std::string::npos);
    EXPECT_EQ(post_settings(scan_settings("Platen", "RGB24", 301, "image/png", 600, 300)).status, 409);
    EXPECT_EQ(post_settings(scan_settings("Platen", "RGB48", 150, "image/jpeg", 600, 300)).status, 409);
    client.write("big.xml", std::string(200 * 1024, ' '));
    EXPECT_EQ(curl({"-X", "POST", "--data-binary", "@big.xml", url("/eSCL/ScanJobs")}).status, 413);

    // Unknown jobs and scanners.
    const std::string nobody = "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(get(nobody + "/NextDocument").status, 404);
    EXPECT_EQ(get(nobody + "/ScanImageInfo").status, 404);
    EXPECT_EQ(curl({"-X", "DELETE", url(nobody)}).status, 404);
    EXPECT_EQ(get("/scanner/7/eSCL/ScannerStatus").status, 404);

    // A page, and what ScanImageInfo says of it.
    const Http job = post_settings(scan_settings("Platen", "Grayscale8", 300, "image/png", 600, 300));
    ASSERT_EQ(job.status, 201);
    const std::string path = job.header("Location").substr(21);
    EXPECT_EQ(get(path + "/NextDocument").status, 200);
    const std::string info = get(path + "/ScanImageInfo").body;
    EXPECT_EQ(element(info, "ActualWidth"), "600") << info;
    EXPECT_EQ(element(info, "ActualHeight"), "300") << info;
    EXPECT_EQ(element(info, "ActualBytesPerLine"), "600") << info;
}

// Each condition of the scanner reaches scanimage through sane-airscan as SANE's status,
// and the status document says it.
TEST_F(EsclServer, EveryScannerConditionReachesTheClient) {
    const struct {
        std::vector<std::string> quorvel_conf;
        int exit_status;
        const char* message;    // scanimage's
        const char* adf_state;  // the status document's
        const char* words;
    } cases[] = {
        {{"emulator", "option feeder chart", "option fault jam:1"}, 6, "Document feeder jammed", "ScannerAdfJam",
         "jammed"},
        {{"emulator", "option feeder chart", "option fault cover-open"}, 8, "Scanner cover is open",
         "ScannerAdfDoorOpen", "cover"},
        {{"emulator"}, 7, "Document feeder out of documents", "ScannerAdfEmpty", "empty"},
        {{"warmup-timeout 1", "emulator", "option feeder chart", "option fault warmup:30"}, -1, "", "ScannerAdfLoaded",
         "lamp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quorvel_conf.back());
        start(c.quorvel_conf);
        const Outcome r = airscan({"--source", "ADF", "--resolution", "150", "-y", "30", "--format=pnm", "-o", "x.pnm"});
        if (c.exit_status >= 0) {
            EXPECT_EQ(r.status, c.exit_status) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.status, 0) << r.err;
        }
        const std::string status = get("/eSCL/ScannerStatus").body;
        EXPECT_EQ(element(status, "AdfState"), c.adf_state) << status;
        EXPECT_EQ(element(status, "JobState"), "Aborted") << status;
        EXPECT_NE(element(status, "Condition").find(c.words), std::string::npos) << status;
        stop();
    }
}

TEST_F(EsclServer, OnlyAllowedNetworksAndThisSitesPagesMayScan) {
    start({"emulator"}, "allow 127.0.0.2\n");
    EXPECT_EQ(get("/eSCL/ScannerStatus").status, 403);  // from 127.0.0.1
    EXPECT_EQ(curl({"--interface", "127.0.0.2", url("/eSCL/ScannerStatus")}).status, 200);
    stop();

    // A name the server is not known by is refused (DNS rebinding); a configured one passes.
    start({"emulator"}, "host scanner.example.org\n");
    EXPECT_EQ(curl({"-H", "Host: rebound.example:8090", url("/eSCL/ScannerStatus")}).status, 421);
    EXPECT_EQ(curl({"-H", "Host: scanner.example.org:8090", url("/eSCL/ScannerStatus")}).status, 200);
    const std::string settings = scan_settings("Platen", "Grayscale8", 150, "image/png", 600, 300);
    client.write("s.xml", settings);
    const auto post_from = [&](const std::string& origin) {
        return curl({"-X", "POST", "-H", "Origin: " + origin, "--data-binary", "@s.xml", url("/eSCL/ScanJobs")}).status;
    };
    EXPECT_EQ(post_from("http://attacker.example"), 403);
    EXPECT_EQ(element(get("/eSCL/ScannerStatus").body, "JobState"), "");  // nothing was started
    EXPECT_EQ(post_from("http://127.0.0.1:8090"), 201);
}

// Listening on every address it announces its scanners, through an Avahi daemon when one
// runs; without one (as here) it serves all the same and stops cleanly.
TEST_F(EsclServer, ServesWithoutAnAvahiDaemon) {
    start({"emulator"}, "listen [::]:8090\n", {});
    EXPECT_EQ(get("/eSCL/ScannerCapabilities").status, 200);
    EXPECT_EQ(curl({"-g", "http://[::1]:8090/eSCL/ScannerStatus"}).status, 200);
    stop();  // and it ended with status 0
}

// Many clients at once, each polling the status and asking for jobs: every request is
// answered, and the server keeps to its threads and its memory.
TEST_F(EsclScan, LoadStaysWithinItsThreadsAndMemory) {
    constexpr int clients = 48, requests = 25;
    const std::string settings = scan_settings("Platen", "Grayscale8", 150, "image/png", 300, 150);
    const auto ask = [](const std::string& request) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(escl_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{30, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        int status = 0;
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char head[16] = {};
            if (::recv(s, head, 12, MSG_WAITALL) == 12) status = std::atoi(head + 9);
        }
        ::close(s);
        return status;
    };
    std::atomic<int> answered{0}, created{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < requests; ++r) {
                const bool post = (c + r) % 5 == 0;
                const std::string request =
                    post ? "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(settings.size()) + "\r\n\r\n" + settings
                         : "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
                const int status = ask(request);
                ++answered;
                if (status == 201) ++created;
                if (!(status == 200 || (post && (status == 201 || status == 503)))) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(answered, clients * requests);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(created, 1);

    const std::string proc = slurp("/proc/" + std::to_string(pid()) + "/status");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(proc, m, std::regex("Threads:\\s+(\\d+)")));
    const int server_threads = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_search(proc, m, std::regex("VmHWM:\\s+(\\d+) kB")));
    const long peak_kib = std::stol(m[1]);
    // 8 workers, the listener, the main thread, the expiry and at most one job; memory
    // as for a few pages. (Sanitizer builds have threads and memory of their own.)
    EXPECT_LE(server_threads, 16);
    EXPECT_LE(peak_kib, 512 * 1024);
    std::printf("%d clients x %d requests: %d jobs created; server threads %d, peak memory %ld MiB\n", clients, requests,
                created.load(), server_threads, peak_kib / 1024);
}

// The browser page in headless Chromium, as a person uses it: a preview, an area dragged
// across it, a scan downloaded as PNG, the feeder into one PDF, and a screenshot kept in
// the build tree for a look.
TEST_F(EsclScan, BrowserPageScansAndDownloads) {
    if (std::string(CHROMIUM).empty() || std::string(PYTHON).empty()) {
        GTEST_SKIP() << "chromium or python3 is not installed; scripts/deps.sh installs both";
    }
    const fs::path downloads = client.dir() / "downloads";
    fs::create_directories(downloads);
    const Outcome r = Child({PYTHON, PAGE_DRIVER, CHROMIUM, url("/"), downloads.string(), PAGE_SCREENSHOT}, {},
                            client.dir())
                          .finish(std::chrono::seconds(180));
    ASSERT_EQ(r.status, 0) << r.out << r.err << log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"("region": \{"x": (\d+), "y": (\d+), "w": (\d+), "h": (\d+)\})")))
        << r.out;
    const int width = std::stoi(m[3]), height = std::stoi(m[4]);
    // The drag went from 10 % to 60 % across and 5 % to 25 % down the 2550 x 3510 glass.
    EXPECT_NEAR(std::stoi(m[1]), 255, 3);
    EXPECT_NEAR(std::stoi(m[2]), 175, 3);
    EXPECT_NEAR(width, 1275, 3);
    EXPECT_NEAR(height, 702, 3);
    EXPECT_NE(r.out.find(R"("area": "Area: 108 × 59 mm)"), std::string::npos) << r.out;

    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re("png": "([^"]+)")re"))) << r.out;
    EXPECT_EQ(m[1], "scan-1.png");
    const Image page = scan::testing::read_png((downloads / m[1].str()).string());
    EXPECT_EQ(page.channels, 1);
    EXPECT_EQ(page.depth, 8);
    EXPECT_NEAR(page.width, width / 2.0, 1);  // 150 dpi
    EXPECT_NEAR(page.height, height / 2.0, 1);
    EXPECT_NEAR(page.resolution_x, 150, 0.5);

    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re("pdf": "([^"]+)")re"))) << r.out;
    EXPECT_EQ(m[1], "scan-2.pdf");
    const std::vector<scan::testing::PdfPage> pdf = scan::testing::read_pdf((downloads / m[1].str()).string());
    EXPECT_EQ(pdf.size(), 2u);  // both pages of the feeder
    EXPECT_NE(r.out.find(R"("condition": "Ready", "result": "Done: 2 pages in one PDF")"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(PAGE_SCREENSHOT));
}

}  // namespace
}  // namespace quorvel::escl::testing
