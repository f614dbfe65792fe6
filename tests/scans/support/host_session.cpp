/*
 * Connects the host client to the fixture's emulator on first use and takes it down ahead of the
 * fixture.
 */
#include "host_session.h"

#include "quorvel/plugin.h"

namespace quorvel::test {

const host::PluginApi linked_plugin{&int_init, &int_fini, &int_write, &int_read,
                                    &int_power_saving_mode, &function_s_0, &function_s_1};

host::Client& HostSessionTest::client()
{
    if (!client_) {
        transport_ = std::make_unique<DeviceTransport>(device());
        client_ = std::make_unique<host::Client>(linked_plugin, *transport_);
        client_->set_sleep([this](std::chrono::milliseconds ms) { device().advance_ms(ms.count()); });
    }
    return *client_;
}

void HostSessionTest::TearDown()
{
    // The client was built on the transport and the transport refers to the device, so they go in
    // that order.
    client_.reset();
    transport_.reset();
    EmulatedScannerTest::TearDown();
}

}  // namespace quorvel::test
