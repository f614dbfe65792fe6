// One emulated scanner, one user. An emulated scanner lives in the process that opened it,
// so a second process would scan a copy of its own (its own feeder stack, its own jam). As
// with a real scanner, the process that opens it first has it until it closes it, and the
// others are told it is busy. The claim is an flock(2) on a file in the user's runtime
// folder, which the kernel lets go of when the process ends, however it ends.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::host {

class EmulatorClaim {
public:
    EmulatorClaim() = default;  // claims nothing
    // Claims the emulated scanner that `identity` names: a text saying where it is
    // configured, the same in every process that means the same scanner. Throws
    // DeviceConditionError busy, naming the holder, when another process has it, and
    // HostError when no claim can be made.
    static EmulatorClaim take(const std::string& identity);
    ~EmulatorClaim() { release(); }
    EmulatorClaim(EmulatorClaim&& other) noexcept;
    EmulatorClaim& operator=(EmulatorClaim&& other) noexcept;
    EmulatorClaim(const EmulatorClaim&) = delete;
    EmulatorClaim& operator=(const EmulatorClaim&) = delete;

    bool held() const { return fd_ >= 0; }
    void release() noexcept;

private:
    EmulatorClaim(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

// Where the claims are: $XDG_RUNTIME_DIR/quorvel, or, outside a login session,
// quorvel-UID in the temporary folder. Made when missing; HostError when it is not a
// folder of this user's that only this user may write to.
std::filesystem::path claim_folder();

}  // namespace quorvel::host
