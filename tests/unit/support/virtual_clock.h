// Records every sleep the plug-in asks for instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class VirtualClock {
public:
    VirtualClock();
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    const std::vector<std::uint32_t>& sleeps() const { return sleeps_; }
    std::uint64_t now_ms() const { return now_; }
    void clear() { sleeps_.clear(); }
    // Called with each sleep, e.g. to advance an emulator's time.
    std::function<void(std::uint32_t)> on_sleep;

private:
    static void sleep(std::uint32_t ms);
    std::vector<std::uint32_t> sleeps_;
    std::uint64_t now_ = 0;
};
