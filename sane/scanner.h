// An opened scanner: the plug-in and its client on the device's transport, the options,
// and the page in progress. One at a time per process, as the plug-in drives one device.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "host/client.h"
#include "host/config.h"
#include "host/loader.h"
#include "host/transport.h"
#include "sane/options.h"
#include "sane/session.h"

namespace quorvel::sane {

class Scanner {
public:
    // What the device needs before each page (the emulator draws its chart to suit).
    using Prepare = std::function<void(const host::ScanRequest&)>;

    // Throws HostError when the plug-in cannot be loaded or the device does not start; its
    // hints, and those of later failures, are worded as `advice` says.
    Scanner(const host::Config& config, host::Transport& device, const host::Advice& advice = {},
            Prepare prepare = {});
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    const SANE_Option_Descriptor* descriptor(SANE_Int n) const { return options_->descriptor(n); }
    // `action` as the caller passed it: anything but a SANE_Action's value is refused.
    SANE_Status control(SANE_Int n, SANE_Int action, void* value, SANE_Int* info);
    SANE_Status parameters(SANE_Parameters* parameters);
    SANE_Status start();
    SANE_Status read(SANE_Byte* buffer, SANE_Int max, SANE_Int* length);
    // Only sets a flag, so that a signal handler may call it; the worker sees it and
    // cancels the scan on the device.
    void cancel() noexcept { cancel_.store(true); }
    // A page was started and is neither read to its end nor cancelled.
    bool in_page() const { return page_open_ && !cancel_.load(); }

private:
    bool settle();
    void end_session();
    SANE_Status read_button(int code, SANE_Bool* pressed);

    const host::Config& config_;
    host::Transport& device_;
    const Prepare prepare_;
    host::Plugin plugin_;
    std::unique_ptr<host::Client> client_;
    std::unique_ptr<OptionSet> options_;
    std::atomic<bool> cancel_{false};
    std::unique_ptr<Session> session_;
    bool page_open_ = false;
    SANE_Parameters page_{};  // of the page in progress
    unsigned pressed_ = 0;    // button codes seen and not yet read, a bit per code
};

}  // namespace quorvel::sane
