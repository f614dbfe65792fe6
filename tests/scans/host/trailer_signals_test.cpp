// The device's signals in the block trailers: where the transfer mode acts on a bit the scan
// ends, and where it does not the page comes out byte for byte as without it. Each scan has
// a device and a plug-in session of its own, as each run of a front end has, so two scans
// see the same noise.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/error.h"

#include "host/emulator_transport.h"
#include "host_session.h"
#include "plugin_fixture.h"
#include "virtual_clock.h"
#include "virtual_wall.h"

namespace quorvel::test {
namespace {

struct Case {
    const char* name;
    host::Source source;
    host::Transfer transfer;
    std::uint8_t bits;  // ORed into the trailer of the page's second block
};

// A 50 mm square of the chart at 300 dpi in colour, with or without the trailer bits.
KeptPage scan(const Case& c, bool with_bits)
{
    reset_plugin_globals();
    VirtualClock clock;
    VirtualWall wall;
    clock.on_sleep = wall.plugin_sleep();
    emu::DeviceConfig config;
    if (c.source == host::Source::feeder) config.option = emu::OptionUnit::feeder;
    host::EmulatorTransport transport(config, wall.clock());
    transport.device().place_document(emu::Document::chart(300));
    if (c.source == host::Source::feeder) transport.device().load_feeder({emu::Document::chart(300)});
    if (with_bits) transport.device().faults().trailer_bits(1, c.bits, emu::Faults::Capture::image_scan);
    host::Client client(linked_plugin, transport);
    client.set_sleep(wall.client_sleep());
    host::ScanRequest r;
    r.source = c.source;
    r.transfer = c.transfer;
    r.area = {0, 0, 590, 590};
    KeptPage page;
    EXPECT_TRUE(client.scan_page(r, page));
    return page;
}

TEST(TrailerSignals, BitsTheTransferDoesNotActOnLeaveThePageAsItWas)
{
    const Case cases[] = {
        {"flatbed, device error, FS G", host::Source::flatbed, host::Transfer::fs_g, 0x20},
        {"flatbed, cancel request, ESC G", host::Source::flatbed, host::Transfer::esc_g, 0x80},
        {"feeder, device error, ESC G", host::Source::feeder, host::Transfer::esc_g, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // FS G acts on a cancel request, and in the feeder on a device error: a trailer
        // fault does reach the scan.
        Case acting = c;
        acting.transfer = host::Transfer::fs_g;
        acting.bits = c.source == host::Source::flatbed ? 0x80 : c.bits;
        EXPECT_THROW(scan(acting, true), host::HostError);
        const KeptPage clean = scan(c, false);
        const KeptPage signalled = scan(c, true);
        EXPECT_EQ(signalled.ended, 1);
        EXPECT_EQ(signalled.lines(), clean.lines());
        EXPECT_GT(clean.lines(), 1u);
        EXPECT_TRUE(signalled.bytes == clean.bytes);
    }
}

}  // namespace
}  // namespace quorvel::test
