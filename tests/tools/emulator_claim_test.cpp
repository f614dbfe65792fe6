// The claim on an emulated scanner: one process at a time, gone with the process however
// it ends, and kept in a folder of the user's own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/emulator_claim.h"
#include "host/error.h"

namespace quorvel::host::testing {
namespace {

namespace fs = std::filesystem;

class EmulatorClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "quorvel-claim-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir = name;
        ::setenv("XDG_RUNTIME_DIR", name.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(dir);
    }
    // The message of the busy condition a claim meets, empty when it is had.
    static std::string refusal(const std::string& identity) {
        try {
            EmulatorClaim::take(identity);
        } catch (const DeviceConditionError& e) {
            EXPECT_EQ(e.condition(), DeviceCondition::busy);
            return e.what();
        }
        return "";
    }
    fs::path dir;
};

TEST_F(EmulatorClaimTest, OneHolderAtATimeUntilItReleasesOrDies) {
    EmulatorClaim first = EmulatorClaim::take("quorvel.conf /a");
    EXPECT_TRUE(first.held());
    EXPECT_EQ(refusal("quorvel.conf /a"),
              "the emulated scanner is in use by process " + std::to_string(::getpid()) + " (" +
                  program_invocation_short_name + ")");
    EXPECT_EQ(refusal("quorvel.conf /b"), "") << "another configuration is another scanner";
    EmulatorClaim moved = std::move(first);
    EXPECT_NE(refusal("quorvel.conf /a"), "") << "the claim goes with the object";
    moved.release();
    EXPECT_EQ(refusal("quorvel.conf /a"), "");

    // A holder killed outright leaves nothing claimed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        try {
            static EmulatorClaim kept = EmulatorClaim::take("quorvel.conf /a");
            (void)!::write(ready[1], "x", 1);
        } catch (...) {
            ::_exit(1);
        }
        for (;;) ::pause();
    }
    ASSERT_GT(holder, 0);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_NE(refusal("quorvel.conf /a").find("process " + std::to_string(holder)), std::string::npos);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(refusal("quorvel.conf /a"), "");
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(EmulatorClaimTest, TheFolderIsTheUsersOwn) {
    EXPECT_EQ(claim_folder(), dir / "quorvel");
    EXPECT_EQ(fs::status(dir / "quorvel").permissions() & fs::perms::all, fs::perms::owner_all);
    // Outside a login session, a folder of the user's in the temporary folder.
    ::setenv("TMPDIR", dir.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "gone").c_str(), 1);
    EXPECT_EQ(claim_folder(), dir / ("quorvel-" + std::to_string(::geteuid())));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(claim_folder(), dir / ("quorvel-" + std::to_string(::geteuid())));
    // One that others may write to is not used.
    ::chmod((dir / ("quorvel-" + std::to_string(::geteuid()))).c_str(), 0777);
    EXPECT_THROW(EmulatorClaim::take("quorvel-scan emulator"), HostError);
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quorvel::host::testing
