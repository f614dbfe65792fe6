// Network scanning with SANE's own daemon: saned serves the backend on localhost and the
// net backend of a second scanimage scans through it. saned listens on port 6566 only: as
// root each test runs in a network of its own, otherwise the tests hold a lock against
// each other and refuse a port some other program holds.
#include <sane/sane.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <thread>

#include "sane_fixture.h"

namespace quorvel::sane::testing {
namespace {

constexpr std::uint16_t sane_port = 6566;

// A daemon's forked children outlive it when nobody ends them; the fixture ends the
// child's whole group, so a test leaves nothing running.
TEST(SaneChild, WhatAChildLeavesRunningEndsWithIt) {
    SaneFolder f("child");
    Child shell({"sh", "-c", "sleep 300 & echo $! > left.pid"}, {}, f.dir());
    const Outcome r = shell.finish(std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0) << r.err;
    const pid_t left = std::stoi(slurp(f.dir() / "left.pid"));
    EXPECT_NE(::kill(left, 0), 0) << "process " << left << " is still running";
}

class SaneNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        if (!own_network()) {
            ASSERT_FALSE(port_open(sane_port)) << "another program holds port " << sane_port
                                               << "; these tests need it for their own saned";
        }
        server.quorvel_conf({"emulator", "option feeder chart,chart"});
        server.write("conf/saned.conf", "127.0.0.1\nlocalhost\n");
        client.write("conf/net.conf", "127.0.0.1\n");
        saned = std::make_unique<Child>(std::vector<std::string>{SANED, "-l", "-e", "-b", "127.0.0.1"}, server.env(),
                                        server.dir());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!port_open(sane_port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(port_open(sane_port)) << saned->err_so_far();
    }
    void TearDown() override {
        if (saned == nullptr) return;
        saned->signal(SIGTERM);
        saned->finish(std::chrono::seconds(10));
    }
    Outcome through_net(std::vector<std::string> args) const {
        args.insert(args.begin(), {SCANIMAGE, "-d", "net:127.0.0.1:quorvel:emulator"});
        return client.run(args);
    }

    SaneFolder server{"saned", {"quorvel"}};
    SaneFolder client{"net", {"net"}};
    std::unique_ptr<Child> saned;
};

TEST_F(SaneNetwork, ScanThroughSanedEqualsTheDirectScanByteForByte) {
    const Outcome listed = client.run({SCANIMAGE, "-L"});
    EXPECT_NE(listed.out.find("device `net:127.0.0.1:quorvel:emulator'"), std::string::npos) << listed.out;

    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--mode", "Color"}, std::vector<std::string>{"--mode", "Gray", "--depth", "16"},
          std::vector<std::string>{"--mode", "Lineart"}}) {
        SCOPED_TRACE(mode[1]);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-l", "10", "-t", "10", "-x", "40", "-y", "30", "--format=pnm", "-o", "net.pnm"});
        const Outcome remote = through_net(args);
        ASSERT_EQ(remote.status, 0) << remote.err;
        args.back() = "direct.pnm";
        const Outcome direct = server.scanimage(args);
        ASSERT_EQ(direct.status, 0) << direct.err;
        const std::string image = slurp(client.dir() / "net.pnm");
        EXPECT_GT(image.size(), 1000u);
        EXPECT_TRUE(image == slurp(server.dir() / "direct.pnm"));
    }
}

TEST_F(SaneNetwork, FeederBatchThroughSanedEndsWithNoDocuments) {
    const Outcome r = through_net({"--source", "ADF", "-y", "30", "--batch=page%d.pnm", "--format=pnm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Document feeder out of documents"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(client.dir() / "page1.pnm"));
    EXPECT_TRUE(fs::exists(client.dir() / "page2.pnm"));
    EXPECT_FALSE(fs::exists(client.dir() / "page3.pnm"));
}

// Each saned connection is a process of its own: the second finds the scanner busy while
// the first has it open. The first client runs in a process of its own too: libsane's net
// backend keeps memory past sane_exit, which the leak checker would lay at this test's door.
TEST_F(SaneNetwork, ASecondClientFindsTheScannerBusyUntilTheFirstClosesIt) {
    int told[2], tell[2];  // the first client to this test, and back
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(tell), 0);
    const pid_t first = ::fork();
    if (first == 0) {
        client.use_in_this_process();
        SANE_Handle h = nullptr;
        const char opened = sane_init(nullptr, nullptr) == SANE_STATUS_GOOD &&
                            sane_open("net:127.0.0.1:quorvel:emulator", &h) == SANE_STATUS_GOOD;
        (void)!::write(told[1], &opened, 1);
        char close_now = 0;
        (void)!::read(tell[0], &close_now, 1);
        if (opened) sane_close(h);
        (void)!::write(told[1], &opened, 1);
        ::_exit(0);
    }
    ASSERT_GT(first, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{first};
    char opened = 0;
    ASSERT_EQ(::read(told[0], &opened, 1), 1);
    ASSERT_EQ(opened, 1);
    const Outcome second = through_net({"-n"});
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("failed: Device busy"), std::string::npos) << second.err;
    ASSERT_EQ(::write(tell[1], "x", 1), 1);
    ASSERT_EQ(::read(told[0], &opened, 1), 1) << "the first client closed the scanner";
    const Outcome after = through_net({"-n"});
    EXPECT_EQ(after.status, 0) << after.err;
    for (const int fd : {told[0], told[1], tell[0], tell[1]}) ::close(fd);
}

}  // namespace
}  // namespace quorvel::sane::testing
