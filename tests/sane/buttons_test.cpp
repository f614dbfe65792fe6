// The push buttons as SANE sensors, read the way button daemons read them: through
// libsane's dll backend, polling every sensor option in turn, and by scanbd itself.
#include <sane/sane.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "sane_fixture.h"

namespace quorvel::sane::testing {
namespace {

// The emulator reports button 2 after three polls that report none.
TEST(SaneButtons, PollingTheSensorsSeesEachPressOnceUnderItsName) {
    SaneFolder f("poll");
    f.quorvel_conf({"emulator", "option fault button:2:3"});
    f.use_in_this_process();
    SANE_Int version = 0;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
    SANE_Handle h = nullptr;
    ASSERT_EQ(sane_open("quorvel:emulator", &h), SANE_STATUS_GOOD);

    std::map<std::string, SANE_Int> sensors;
    SANE_Int count = 0;
    ASSERT_EQ(sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
    // Option 0 holds the number of options, itself included, so the others run from 1 to count -
    // 1.
    for (SANE_Int n = 1; n < count; ++n) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, n);
        ASSERT_NE(d, nullptr);
        // A boolean that only the hardware can change is taken for a sensor. It must not be
        // settable by software, yet software must be able to read it.
        if (d->type == SANE_TYPE_BOOL && (d->cap & SANE_CAP_HARD_SELECT)) {
            EXPECT_FALSE(SANE_OPTION_IS_SETTABLE(d->cap)) << d->name;
            EXPECT_TRUE(d->cap & SANE_CAP_SOFT_DETECT) << d->name;
            sensors[d->name] = n;
        }
    }
    // The size rules out a sixth sensor; the names below then show that the five are the expected
    // ones.
    EXPECT_EQ(sensors.size(), 5u);
    for (const char* name : {"scan", "copy", "email", "pdf", "extra"}) EXPECT_TRUE(sensors.count(name)) << name;

    // Reading a sensor is no way to press it.
    SANE_Bool on = SANE_TRUE;
    EXPECT_EQ(sane_control_option(h, sensors["scan"], SANE_ACTION_SET_VALUE, &on, nullptr), SANE_STATUS_INVAL);

    std::map<std::string, int> seen;
    // Six rounds outlast the three empty polls and go on after the press, so a press reported
    // twice would bring its count to 2.
    for (int round = 0; round < 6; ++round) {
        for (const auto& [name, n] : sensors) {
            SANE_Bool pressed = SANE_FALSE;
            ASSERT_EQ(sane_control_option(h, n, SANE_ACTION_GET_VALUE, &pressed, nullptr), SANE_STATUS_GOOD);
            // Adds 0 or 1, and makes an entry for a sensor that was never pressed too.
            seen[name] += pressed == SANE_TRUE;
        }
    }
    sane_close(h);
    sane_exit();
    EXPECT_EQ(seen["copy"], 1);
    for (const char* name : {"scan", "email", "pdf", "extra"}) EXPECT_EQ(seen[name], 0) << name;
}

// scanbd, headless in the foreground, runs its action for the button it sees.
TEST(SaneButtons, ScanbdRunsTheActionOfThePressedButton) {
    SaneFolder f("scanbd");
    // Button 1 is the one expected under the name "scan", as button 2 is under "copy" in the test
    // above.
    f.quorvel_conf({"emulator", "option fault button:1:3"});
    const fs::path marker = f.dir() / "pressed";
    // The script appends, so a second run adds a line instead of replacing the first. Its two
    // variables get their names from the environment block of the configuration below.
    f.write("scan.sh", "#!/bin/sh\necho \"$SCANBD_ACTION $SCANBD_DEVICE\" >> " + marker.string() + "\n");
    fs::permissions(f.dir() / "scan.sh", fs::perms::owner_all);
    const std::string d = f.dir().string();
    // Both actions run the same script, and the action name it writes tells which one fired. The
    // trigger from 0 to 1 is a sensor going from released to pressed.
    f.write("scanbd.conf", R"(global {
    debug = true
    debug-level = 2
    user = root
    group = root
    saned = ")" SANED R"("
    saned_opt = {}
    saned_env = { "SANE_CONFIG_DIR=)" + f.conf().string() + R"(" }
    scriptdir = )" + d + R"(
    timeout = 100
    pidfile = ")" + d + R"(/scanbd.pid"
    environment {
        device = "SCANBD_DEVICE"
        action = "SCANBD_ACTION"
    }
    action scan {
        filter = "^scan$"
        numerical-trigger {
            from-value = 0
            to-value = 1
        }
        desc = "Scan"
        script = "scan.sh"
    }
    action copy {
        filter = "^copy$"
        numerical-trigger {
            from-value = 0
            to-value = 1
        }
        desc = "Copy"
        script = "scan.sh"
    }
}
)");
    // Never "scanbd -h": it starts the daemon instead of printing help.
    Child scanbd({"timeout", "-k", "5", "60", SCANBD, "-f", "-c", (f.dir() / "scanbd.conf").string()}, f.env(),
                 f.dir());
    // Shorter than the 60 seconds given to timeout above, so the wait is over before timeout ends
    // scanbd by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    scanbd.signal(SIGTERM);
    // Finished before the checks, so that a failure can print what scanbd wrote to its error
    // output.
    const Outcome r = scanbd.finish(std::chrono::seconds(30));
    ASSERT_TRUE(fs::exists(marker)) << r.err;
    // Only the first line counts, since the action may have run more than once by now.
    EXPECT_EQ(slurp(marker).substr(0, slurp(marker).find('\n')), "scan quorvel:emulator") << r.err;
}

}  // namespace
}  // namespace quorvel::sane::testing
