// Script pieces for the scan set-up's device exchanges, and little-endian byte builders
// for writing expected payloads as their fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "api/interpreter.h"
#include "platform/shims.h"
#include "scan_state.h"
#include "scripted_device.h"

namespace setup_script {

constexpr std::uint8_t ACK = 0x06;

// Little-endian fields, concatenated: le({{2, 158}, {4, 3522}}) is 9E 00 C2 0D 00 00.
struct Field {
    int size;
    std::uint32_t value;
};
inline Bytes le(std::initializer_list<Field> fields)
{
    Bytes bytes;
    for (const Field& f : fields)
        for (int i = 0; i < f.size; ++i)
            bytes.push_back(static_cast<std::uint8_t>(f.value >> (8 * i)));
    return bytes;
}

inline Bytes words(const std::uint16_t* table, std::size_t n)
{
    Bytes bytes;
    for (std::size_t i = 0; i < n; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(table[i]));
        bytes.push_back(static_cast<std::uint8_t>(table[i] >> 8));
    }
    return bytes;
}

// 0x1E command with acknowledgement, its payload, and the one reply byte.
inline void block(ScriptedDevice& device, std::uint8_t code, Bytes payload,
                  const std::string& label)
{
    device.expect({0x1E, code}, label).answer({ACK}, "ack");
    device.expect(std::move(payload), label + " payload").answer({0x00}, "reply byte");
}

// Table download: header (type, address, byte length), the words, one reply byte.
inline void download(ScriptedDevice& device, std::uint8_t type, std::uint32_t address,
                     const Bytes& data, const std::string& label)
{
    device.expect({0x1E, 0x84}, label).answer({ACK}, "ack");
    device.expect(le({{1, type}, {4, address}, {3, static_cast<std::uint32_t>(data.size())}}),
                  label + " header");
    device.expect(data, label + " data").answer({0x00}, "reply byte");
}

inline void ready(ScriptedDevice& device)
{
    device.expect({0x1B, 0x03}, "status").answer({0x00, 0x00}, "ready");
}

// A separate carriage move: speed table, move description, start, then the wait for ready.
inline void carriage_move(ScriptedDevice& device, std::uint32_t steps, std::uint8_t config,
                          const Bytes& speed_table, std::uint16_t ramp)
{
    download(device, 4, 0x2010000, speed_table, "move speed table");
    block(device, 0x01, le({{4, steps}, {2, 0}, {2, ramp}, {2, ramp}, {1, config}, {1, 0}}),
          "move description");
    device.expect({0x1E, 0x05}, "move").answer({ACK}, "ack");
    ready(device);
}

// Releases the buffers a block plan allocated.
inline void release_plan()
{
    release_reader_buffers();
}

}  // namespace setup_script
