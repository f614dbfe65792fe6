/*
 * Turns failures of the host side into SANE status codes and logs them on the way. failure_status
 * rethrows the exception being handled, sorts it by type and passes device conditions and USB open
 * failures to the status_of overloads, whose switches choose the code. The other exception types
 * get their code in the handler itself.
 */
#include "sane/status.h"

#include <new>

#include "sane/debug.h"

namespace quorvel::sane {

SANE_Status status_of(host::DeviceCondition condition) {
    switch (condition) {
    case host::DeviceCondition::paper_jam: return SANE_STATUS_JAMMED;
    case host::DeviceCondition::cover_open: return SANE_STATUS_COVER_OPEN;
    case host::DeviceCondition::feeder_empty: return SANE_STATUS_NO_DOCS;
    case host::DeviceCondition::busy: return SANE_STATUS_DEVICE_BUSY;
    case host::DeviceCondition::lamp_failure: return SANE_STATUS_DEVICE_BUSY;  // a lamp still cold: try later
    case host::DeviceCondition::fatal_error: break;
    }
    // Reached by fatal_error and by a value outside the enumeration.
    return SANE_STATUS_IO_ERROR;
}

SANE_Status status_of(host::UsbOpenFailure failure) {
    switch (failure) {
    case host::UsbOpenFailure::access_denied: return SANE_STATUS_ACCESS_DENIED;
    case host::UsbOpenFailure::busy: return SANE_STATUS_DEVICE_BUSY;
    // The name picks no scanner this backend drives.
    case host::UsbOpenFailure::not_found:
    case host::UsbOpenFailure::not_configured:
    case host::UsbOpenFailure::no_endpoints: break;
    }
    return SANE_STATUS_INVAL;
}

SANE_Status failure_status(const char* during) noexcept {
    const auto report = [during](const char* what, const std::string& hint) {
        debug(1, "%s: %s%s%s", during, what, hint.empty() ? "" : "; ", hint.c_str());
    };
    try {
        // A bare throw needs an exception in flight; called outside a catch block it would end the
        // process through std::terminate.
        throw;
    } catch (const host::ScanCancelled&) {
        debug(2, "%s: cancelled", during);
        return SANE_STATUS_CANCELLED;
    } catch (const host::DeviceConditionError& e) {
        report(e.what(), e.hint());
        return status_of(e.condition());
    } catch (const host::UsbOpenError& e) {
        report(e.what(), e.hint());
        return status_of(e.failure());
    } catch (const host::HostError& e) {
        report(e.what(), e.hint());
        return SANE_STATUS_IO_ERROR;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must stay ahead of that one,
        // or the front end would be told of an I/O error.
        report("out of memory", "");
        return SANE_STATUS_NO_MEM;
    } catch (const std::exception& e) {
        report(e.what(), "");
        return SANE_STATUS_IO_ERROR;
    } catch (...) {
        report("unknown failure", "");
        return SANE_STATUS_IO_ERROR;
    }
}

}  // namespace quorvel::sane
