// Script builder for device exchanges: a command frame, its acknowledgement, payload and
// reply. After a refused acknowledgement the device says no more, so one builder serves the
// accepted and the refused version of an exchange.
#pragma once

#include <cstdint>
#include <string>

#include "scripted_device.h"

class Exchange {
public:
    explicit Exchange(ScriptedDevice& device, std::uint8_t ack = 0x06) : device_(device), ack_(ack)
    {
    }

    Exchange& command(std::uint8_t prefix, std::uint8_t code, bool acked, std::string label = "")
    {
        if (stopped_) return *this;
        device_.expect({prefix, code}, label.empty() ? "command" : label);
        if (acked) {
            device_.answer({ack_}, "ack");
            stopped_ = ack_ != 0x06;
        }
        return *this;
    }
    Exchange& esc(std::uint8_t code, bool acked, std::string label = "")
    {
        return command(0x1B, code, acked, label);
    }
    Exchange& dev(std::uint8_t code, bool acked, std::string label = "")
    {
        return command(0x1E, code, acked, label);
    }
    Exchange& out(Bytes bytes, std::string label = "payload")
    {
        if (!stopped_) device_.expect(std::move(bytes), label);
        return *this;
    }
    Exchange& in(Bytes bytes, std::string label = "reply")
    {
        if (!stopped_) device_.answer(std::move(bytes), label);
        return *this;
    }
    Exchange& status(std::uint8_t byte0, std::uint8_t byte1 = 0)
    {
        return esc(0x03, false, "status").in({byte0, byte1}, "device status");
    }

private:
    ScriptedDevice& device_;
    std::uint8_t ack_;
    bool stopped_ = false;
};
