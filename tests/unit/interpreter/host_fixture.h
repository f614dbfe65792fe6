// Drives the plug-in as a host does: whole transactions through InterpreterWrite and
// InterpreterRead, with every host read buffer followed by a guard region.
#pragma once

#include <string>

#include "plugin_fixture.h"
#include "scan_state.h"

class HostTest : public PluginTest {
protected:
    static constexpr BYTE GUARD = 0xA5;
    static constexpr size_t GUARD_BYTES = 32;

    // Most tests start after the device start-up of the first call.
    void SetUp() override
    {
        PluginTest::SetUp();
        scanner().very_first_time = 0;
    }
    // A handler that talks to the device where the test scripted nothing is caught here,
    // also when it ignores the failed transfer.
    void TearDown() override
    {
        EXPECT_DEVICE_DONE(device);
        PluginTest::TearDown();
    }

    struct Reply {
        BOOL result;
        Bytes bytes;  // the Count bytes the host gave; untouched ones still hold GUARD
    };

    // The buffer holds exactly the bytes, so a sanitizer build catches a read past Count.
    static BOOL write(const Bytes& bytes)
    {
        Bytes copy(bytes);
        return InterpreterWrite(copy.empty() ? nullptr : copy.data(),
                                static_cast<DWORD>(copy.size()));
    }

    // Fails the test when anything behind the Count bytes was written.
    static Reply read(size_t count)
    {
        Bytes buffer(count + GUARD_BYTES, GUARD);
        const BOOL result = InterpreterRead(buffer.data(), static_cast<DWORD>(count));
        for (size_t i = count; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], GUARD)
                << "host buffer written at byte " << i << " past Count " << count;
        buffer.resize(count);
        return {result, buffer};
    }

    // A setting transaction: command, its ACK, the parameters, the result byte.
    struct Setting {
        BOOL result;  // of the parameter write
        BYTE answer;  // the result byte the host reads last
    };
    static Setting setting(const Bytes& command, const Bytes& parameters)
    {
        EXPECT_EQ(write(command), 1) << hex(command);
        EXPECT_EQ(read(1).bytes, Bytes{0x06}) << hex(command);
        const BOOL result = write(parameters);
        return {result, read(1).bytes[0]};
    }

    // A request transaction: command, reply header, reply data.
    struct Request {
        Reply header;
        Reply data;
    };
    static Request request(const Bytes& command, size_t data_bytes)
    {
        EXPECT_EQ(write(command), 1) << hex(command);
        Reply header = read(4);
        return {header, read(data_bytes)};
    }

    // The device the expect_ helpers script: the fixture's, or a fresh one per table row.
    ScriptedDevice* dev = &device;
    class FreshDevice {
    public:
        explicit FreshDevice(HostTest& t) : test_(t)
        {
            device.connect();
            test_.dev = &device;
        }
        ~FreshDevice()
        {
            test_.dev = &test_.device;
            test_.device.connect();
        }
        ScriptedDevice device;

    private:
        HostTest& test_;
    };

    // The status exchange of the host status byte and of WaitReady.
    void expect_status(BYTE s0 = 0x10, BYTE s1 = 0x00)
    {
        dev->expect({0x1B, 0x03}, "status").answer({s0, s1}, "status");
    }
    void expect_identity(const Bytes& block)
    {
        dev->expect({0x1B, 0x13}, "identity").answer(block, "identity");
    }
    void expect_scan_params(const Bytes& block)
    {
        dev->expect({0x1E, 0x53}, "scan parameters").answer(block, "scan parameters");
    }

    bool idle() { return scanner().CommandType == 0; }
};

// Bytes 0, 1, 2 ... n-1 plus an offset: a block whose every byte shows where it came from.
inline Bytes counting(size_t n, BYTE first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(first + i);
    return b;
}

inline Bytes le16(unsigned v) { return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)}; }
inline Bytes le32(unsigned v)
{
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
            static_cast<BYTE>(v >> 24)};
}
inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
