/*
 * Tests how a plug-in is loaded and how a client is opened on it. The first two tests call
 * Plugin::load directly and look at the resolved symbols or the error text. The others use the
 * fixture's transport and open(), and check which conditions make opening throw a HostError.
 */
#include <gtest/gtest.h>

#include "host/error.h"
#include "host_fixture.h"

namespace quorvel::host::testing {
namespace {

// Gives the text of the HostError, or an empty string when loading succeeds, so that the searches
// for a message then fail.
std::string load_error(const std::string& name) {
    try {
        Plugin::load(name);
    } catch (const HostError& e) {
        return e.what();
    }
    return "";
}

TEST(Loader, ResolvesAllSevenEntryPoints) {
    const Plugin plugin = Plugin::load(FAKE_PLUGIN);
    const PluginApi& api = plugin.api();
    EXPECT_NE(api.int_init, nullptr);
    EXPECT_NE(api.int_fini, nullptr);
    EXPECT_NE(api.int_write, nullptr);
    EXPECT_NE(api.int_read, nullptr);
    EXPECT_NE(api.int_power_saving_mode, nullptr);
    EXPECT_NE(api.function_s_0, nullptr);
    EXPECT_NE(api.function_s_1, nullptr);
    EXPECT_EQ(plugin.path(), FAKE_PLUGIN);
}

TEST(Loader, NamesTheMissingFileOrSymbol) {
    const std::string missing = load_error("/nonexistent/libquorvel.so.2");
    EXPECT_NE(missing.find("cannot load the plug-in /nonexistent/libquorvel.so.2"), std::string::npos)
        << missing;

    const std::string incomplete = load_error(FAKE_PLUGIN_INCOMPLETE);
    EXPECT_NE(incomplete.find("has no symbol int_read"), std::string::npos) << incomplete;
    EXPECT_NE(incomplete.find(FAKE_PLUGIN_INCOMPLETE), std::string::npos) << incomplete;
}

TEST_F(HostTest, OneTransportAtATime) {
    Client& c = open();
    QuietTransport other;
    // The binding belongs to the plug-in, not the transport: a second client is refused even with
    // a transport of its own.
    EXPECT_THROW(Client(plugin->api(), other), HostError);
    EXPECT_EQ(c.identity().product, "FAKESCAN");
    client.reset();
    EXPECT_NO_THROW(open());  // the binding went with the first client
}

TEST_F(HostTest, DeadTransportFailsTheOpen) {
    transport.fail = true;
    try {
        open();
        // Reached only if open() did not throw; without it the test would pass with nothing
        // checked.
        FAIL() << "opened a dead device";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("could not open the test device"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace quorvel::host::testing
