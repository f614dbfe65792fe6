// A device that expects exact bytes from the plug-in and answers with given bytes.
// Write boundaries do not matter to the script (the transfer log keeps them for tests that
// care); a write that departs from the script, or a read the script does not answer, is a
// protocol error: the callback fails and report() shows expected and actual side by side.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

class ScriptedDevice {
public:
    struct Transfer {
        bool write;
        Bytes bytes;
    };

    ScriptedDevice();
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // The plug-in must write these bytes next.
    ScriptedDevice& expect(Bytes bytes, std::string label = "");
    // The device answers these bytes to the plug-in's next reads.
    ScriptedDevice& answer(Bytes bytes, std::string label = "");
    // The next callback transfer (read or write) returns 0.
    ScriptedDevice& fail(std::string label = "fail");
    // Callback transfer number `index` (0 = the first read or write) returns 0, wherever it
    // falls in the script; the script does not advance for it.
    ScriptedDevice& fail_at(size_t index);

    // Every scripted step was consumed and nothing went wrong.
    bool done() const;
    bool ok() const { return errors_.empty(); }
    std::string report() const;
    const std::vector<Transfer>& transfers() const { return log_; }
    std::vector<Transfer> writes() const;

    static ssize_t read_callback(void* buffer, size_t length);
    static ssize_t write_callback(void* buffer, size_t length);
    // Points the plug-in's device callbacks at this device.
    void connect();

private:
    enum class Kind { Expect, Answer, Fail };
    struct Step {
        Kind kind;
        Bytes bytes;
        std::string label;
        size_t used = 0;
    };

    ssize_t on_read(std::uint8_t* buffer, size_t length);
    ssize_t on_write(const std::uint8_t* buffer, size_t length);
    Step* current();
    void error(std::string message);

    std::vector<Step> script_;
    size_t position_ = 0;
    std::vector<Transfer> log_;
    std::vector<std::string> errors_;
    size_t fail_at_ = SIZE_MAX;
};

std::string hex(const Bytes& bytes, size_t limit = 48);

// gtest helper: every step consumed and no protocol error, with the traffic on failure.
#define EXPECT_DEVICE_DONE(device) EXPECT_TRUE((device).done()) << (device).report()
