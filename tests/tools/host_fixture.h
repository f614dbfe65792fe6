// The host library against the stand-in plug-in: a transport that answers its one device
// exchange, a sink that keeps every page, and the pattern the stand-in delivers.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/client.h"
#include "host/loader.h"

namespace quorvel::host::testing {

class QuietTransport : public Transport {
public:
    bool read(std::uint8_t* buffer, std::size_t length) override {
        if (fail) return false;
        std::fill(buffer, buffer + length, status);
        return true;
    }
    bool write(const std::uint8_t*, std::size_t) override { return !fail; }
    std::string name() const override { return "test device"; }
    bool fail = false;
    std::uint8_t status = 0x10;  // firmware running, not busy
};

struct Page {
    PageFormat format;
    std::vector<std::uint8_t> bytes;
    bool ended = false;
};

class KeepingSink : public PageSink {
public:
    void begin_page(const PageFormat& format) override { pages.push_back({format, {}, false}); }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        // The block that would cross the limit is dropped whole: with a limit of 10 and 8 lines
        // seen, a block of 4 throws and lines_seen stays 8. The count runs on across pages, and -1
        // turns the check off.
        if (fail_after_lines >= 0 && lines_seen + count > std::size_t(fail_after_lines)) {
            throw std::runtime_error("disk full");
        }
        lines_seen += count;
        Page& p = pages.back();
        p.bytes.insert(p.bytes.end(), lines, lines + count * p.format.bytes_per_line);
    }
    void end_page() override { pages.back().ended = true; }
    std::vector<Page> pages;
    std::size_t lines_seen = 0;
    long fail_after_lines = -1;
};

// The stand-in's pattern, as the sink must receive it (pixels interleaved).
inline std::vector<std::uint8_t> expected_page(ColorCode color, int depth, std::uint32_t width,
                                               std::uint32_t height) {
    std::vector<std::uint8_t> out;
    const int channels = channels_of(color);
    const int first = color == ColorCode::red ? 0 : color == ColorCode::blue ? 2
                      : color == ColorCode::green ? 1 : 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (depth == 1) {
            for (std::uint32_t i = 0; i < width / 8; ++i) {
                std::uint8_t b = 0;
                for (int j = 0; j < 8; ++j) {
                    if ((((i * 8 + j) / 4) + (y / 4)) % 2 == 0) b |= 0x80 >> j;
                }
                out.push_back(b);
            }
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const int ch = channels == 1 ? first : c;
                if (depth == 16) {
                    const std::uint32_t v = (x * 3 + y * 5 + ch * 20000) & 0xFFFF;
                    out.push_back(v & 0xFF);
                    out.push_back(v >> 8);
                } else {
                    out.push_back((x + 2 * y + 85 * ch) & 0xFF);
                }
            }
        }
    }
    return out;
}

// Sets the stand-in's misbehaviour for the next int_init and clears it afterwards.
class FakeEnvironment {
public:
    ~FakeEnvironment() {
        for (const auto& [name, value] : set_) unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        setenv(name.c_str(), value.c_str(), 1);
        set_[name] = value;
    }

private:
    std::map<std::string, std::string> set_;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override { plugin = std::make_unique<Plugin>(Plugin::load(FAKE_PLUGIN)); }

    Client& open() {
        client = std::make_unique<Client>(plugin->api(), transport);
        // Waits are recorded in milliseconds instead of being slept through, so tests can check
        // them without delay.
        client->set_sleep([this](std::chrono::milliseconds ms) { slept.push_back(ms.count()); });
        return *client;
    }
    // The stand-in's log of the commands it took.
    static std::string log() {
        // RTLD_NOLOAD finds the library only if it is already loaded, so this reads the log of the
        // instance under test. The text is copied before dlclose gives back the reference taken
        // here.
        void* handle = dlopen(FAKE_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return "";
        using LogFn = const char* (*)();
        auto fn = reinterpret_cast<LogFn>(dlsym(handle, "quorvel_fake_log"));
        std::string text = fn != nullptr ? fn() : "";
        dlclose(handle);
        return text;
    }

    ScanRequest small_request(ColorCode color = ColorCode::color, int depth = 8) const {
        ScanRequest r;
        r.color = color;
        r.depth = depth;
        r.area = {16, 8, 40, 10};
        return r;
    }

    // Members are destroyed in reverse order, so client goes before the plugin and transport it
    // was built from, and the variables are cleared last.
    FakeEnvironment env;
    QuietTransport transport;
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<Client> client;
    KeepingSink sink;
    std::vector<long> slept;
};

}  // namespace quorvel::host::testing
