/*
 * Runs an opened scanner for the SANE calls: it loads the plug-in, builds the client and the
 * options from what the device reports, and drives one page at a time. start() turns the option
 * plan into a Session whose worker then owns the client, and read() hands on what the worker
 * delivers. settle() guards the change of owner: button polling, option changes and a new start go
 * through it first. cancel_ is shared with the client and the session, and once set it stays set
 * until start() clears it.
 */
#include "sane/scanner.h"

#include <algorithm>

#include "sane/debug.h"
#include "sane/status.h"

namespace quorvel::sane {

namespace {

host::Plugin load_plugin(const host::Config& config, const host::Advice& advice) {
    const std::string name = config.plugin.empty() ? host::default_plugin_name : config.plugin;
    debug(3, "loading the plug-in %s", name.c_str());
    return host::Plugin::load(name, advice);
}

}  // namespace

Scanner::Scanner(const host::Config& config, host::Transport& device, const host::Advice& advice, Prepare prepare)
    : config_(config), device_(device), prepare_(std::move(prepare)), plugin_(load_plugin(config, advice)) {
    // Runs on the thread that drives the client; a wait is told once as it begins.
    const auto tell_waits = [waiting = host::Wait::none](const host::Progress& p) mutable {
        if (p.waiting != waiting && p.waiting == host::Wait::lamp) debug(2, "waiting for the lamp to warm up");
        if (p.waiting != waiting && p.waiting == host::Wait::scanner_busy) {
            debug(2, "waiting for the scanner, which is busy");
        }
        waiting = p.waiting;
    };
    client_ = std::make_unique<host::Client>(plugin_.api(), device_, host::trace_options(config_.trace), advice,
                                             tell_waits);
    client_->set_cancel_flag(&cancel_);
    const host::Identity& id = client_->identity();
    const host::Capabilities flatbed = client_->capabilities(host::Source::flatbed);
    const host::Capabilities feeder = client_->capabilities(host::Source::feeder);
    options_ = std::make_unique<OptionSet>(id, flatbed, feeder);
    debug(2, "opened %s %s with the plug-in %s", id.product.c_str(), id.version.c_str(), plugin_.path().c_str());
}

Scanner::~Scanner() {
    if (session_ != nullptr) end_session();
}

void Scanner::end_session() {
    // A worker still running is waiting for the reader or the device: the flag ends it.
    if (!session_->finished()) cancel_.store(true);
    // Destroying the session joins its worker, so this can block until the worker has stopped;
    // after that the client is free for the caller's thread.
    session_.reset();
    page_open_ = false;
}

// True when the client is free for the caller: a page that was read to its end or
// cancelled is ended first.
bool Scanner::settle() {
    if (session_ == nullptr) return true;
    if (in_page()) return false;
    end_session();
    return true;
}

SANE_Status Scanner::read_button(int code, SANE_Bool* pressed) {
    // During a page the worker owns the client; a press shows once the page is over.
    if (settle()) {
        try {
            const std::uint8_t b = client_->button();
            // One answer from the device names one button, while the front end asks for each
            // sensor separately, so presses are kept as bits. Code 3 sets the bit of value 8;
            // reading button 1 leaves it standing, reading button 3 reports and clears it.
            if (b >= 1 && b <= button_codes) pressed_ |= 1u << b;
            if (b != 0) debug(3, "push button %u", unsigned(b));
        } catch (...) {
            return failure_status("reading the push buttons");
        }
    }
    *pressed = (pressed_ >> code) & 1u ? SANE_TRUE : SANE_FALSE;
    pressed_ &= ~(1u << code);
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::control(SANE_Int n, SANE_Int action, void* value, SANE_Int* info) {
    // Cleared ahead of the checks, because OptionSet::set() writes it on success only.
    if (info != nullptr) *info = 0;
    const SANE_Option_Descriptor* d = options_->descriptor(n);
    if (d == nullptr || value == nullptr) return SANE_STATUS_INVAL;
    if (action < SANE_ACTION_GET_VALUE || action > SANE_ACTION_SET_AUTO) return SANE_STATUS_INVAL;
    switch (static_cast<SANE_Action>(action)) {
    case SANE_ACTION_GET_VALUE:
        if (!SANE_OPTION_IS_ACTIVE(d->cap)) return SANE_STATUS_INVAL;
        if (const int code = OptionSet::button_code(n); code != 0) {
            return read_button(code, static_cast<SANE_Bool*>(value));
        }
        return options_->get(n, value);
    case SANE_ACTION_SET_VALUE: {
        if (!settle()) return SANE_STATUS_DEVICE_BUSY;
        const SANE_Status s = options_->set(n, value, info);
        if (s != SANE_STATUS_GOOD) debug(2, "option %s: value refused", d->name);
        return s;
    }
    case SANE_ACTION_SET_AUTO: return SANE_STATUS_INVAL;  // no option has an automatic value
    }
    return SANE_STATUS_INVAL;
}

SANE_Status Scanner::parameters(SANE_Parameters* p) {
    // A page in progress answers with the parameters it started with; otherwise the answer is a
    // forecast from the current options.
    if (p == nullptr) return SANE_STATUS_INVAL;
    *p = in_page() ? page_ : options_->plan().parameters;
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::start() {
    if (!settle()) return SANE_STATUS_DEVICE_BUSY;
    const ScanPlan plan = options_->plan();
    if (plan.empty) {
        debug(1, "the scan area is empty: the bottom-right corner must lie right of and below the top-left");
        return SANE_STATUS_INVAL;
    }
    if (plan.asked_width != plan.request.area.width) {
        debug(2, "lineart width rounded from %u to %u pixels, whole bytes", plan.asked_width, plan.request.area.width);
    }
    host::ScanRequest request = plan.request;
    request.warmup_limit = config_.warmup_limit;
    // Must follow settle(), which may have raised the flag to stop the last worker, and precede
    // the new session, whose waits would otherwise give up.
    cancel_.store(false);
    debug(3, "start: %u x %u pixels at %u dpi, colour code 0x%02X, %d bits", request.area.width,
          request.area.height, request.resolution_x, unsigned(request.color), request.depth);
    try {
        // If this or the Session constructor throws, session_ stays null and a later start() finds
        // the client free.
        if (prepare_) prepare_(request);
        session_ = std::make_unique<Session>(*client_, request, plan.parameters, plan.crop, cancel_);
    } catch (...) {
        return failure_status("start");
    }
    page_ = plan.parameters;
    page_open_ = true;
    // Blocks until the page has begun, failed or been cancelled, so an empty feeder is reported
    // here as SANE_STATUS_NO_DOCS and not at the first read.
    const SANE_Status s = session_->wait_started();
    // After a cancel the worker ends at its next device exchange; whoever uses the scanner
    // next waits for that, not the caller of the cancelled start.
    if (s == SANE_STATUS_CANCELLED) {
        page_open_ = false;
    } else if (s != SANE_STATUS_GOOD) {
        end_session();
    }
    return s;
}

SANE_Status Scanner::read(SANE_Byte* buffer, SANE_Int max, SANE_Int* length) {
    if (length != nullptr) *length = 0;
    if (buffer == nullptr || length == nullptr || max < 0) return SANE_STATUS_INVAL;
    if (session_ == nullptr) return SANE_STATUS_INVAL;
    // Tested before page_open_, so a cancel wins over an end of page already reached. It is
    // reported once: the session is then gone, and a further read gives SANE_STATUS_INVAL.
    if (cancel_.load()) {
        end_session();
        return SANE_STATUS_CANCELLED;
    }
    if (!page_open_) return SANE_STATUS_EOF;
    const SANE_Status s = session_->read(buffer, max, length);
    // The session is kept at the end of the page, so that the worker can finish its form feed and
    // a repeated read gives EOF again; settle() ends it later.
    if (s == SANE_STATUS_EOF) page_open_ = false;
    if (s != SANE_STATUS_GOOD && s != SANE_STATUS_EOF) end_session();
    return s;
}

}  // namespace quorvel::sane
