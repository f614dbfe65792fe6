// Failures of the host side: what went wrong, and what the user can try about it.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::host {

// How a hint names the front end's own settings and tools: quorvel-scan's words unless
// the front end gives its own.
struct Advice {
    std::string plugin = "with --plugin";  // where a user names the plug-in
    std::string warmup = "raise --warmup-timeout, or use --skip-warmup";
    std::string state = "quorvel-scan --info shows its state";
};

class HostError : public std::runtime_error {
public:
    HostError(const std::string& what, std::string hint)
        : std::runtime_error(what), hint_(std::move(hint)) {}
    const std::string& hint() const { return hint_; }

private:
    std::string hint_;
};

// A condition the scanner itself reports. Front ends map it to their own status (an exit
// code, a SANE status), so it is told apart from other failures by type, not by text.
enum class DeviceCondition { paper_jam, cover_open, feeder_empty, lamp_failure, fatal_error, busy };

class DeviceConditionError : public HostError {
public:
    DeviceConditionError(DeviceCondition condition, const std::string& what, std::string hint)
        : HostError(what, std::move(hint)), condition_(condition) {}
    DeviceCondition condition() const { return condition_; }

private:
    DeviceCondition condition_;
};

// Why a USB scanner could not be opened. Front ends map it to their own status, so it is
// told apart by type, not by text.
enum class UsbOpenFailure { not_found, not_configured, no_endpoints, access_denied, busy };

class UsbOpenError : public HostError {
public:
    UsbOpenError(UsbOpenFailure failure, const std::string& what, std::string hint)
        : HostError(what, std::move(hint)), failure_(failure) {}
    UsbOpenFailure failure() const { return failure_; }

private:
    UsbOpenFailure failure_;
};

// The user (or a signal) stopped the scan; the device was told to cancel.
class ScanCancelled : public HostError {
public:
    ScanCancelled() : HostError("scan cancelled", "") {}
};

}  // namespace quorvel::host
