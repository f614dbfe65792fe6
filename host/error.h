// Failures of the host side: what went wrong, and what the user can try about it.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::host {

class HostError : public std::runtime_error {
public:
    HostError(const std::string& what, std::string hint)
        : std::runtime_error(what), hint_(std::move(hint)) {}
    const std::string& hint() const { return hint_; }

private:
    std::string hint_;
};

// The user (or a signal) stopped the scan; the device was told to cancel.
class ScanCancelled : public HostError {
public:
    ScanCancelled() : HostError("scan cancelled", "") {}
};

}  // namespace quorvel::host
