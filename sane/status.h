// What a failure of the host side means to a SANE front end.
#pragma once

#include <sane/sane.h>

#include "host/error.h"

namespace quorvel::sane {

SANE_Status status_of(host::DeviceCondition condition);
SANE_Status status_of(host::UsbOpenFailure failure);

// Called inside a catch block: reports the exception under SANE_DEBUG_QUORVEL, naming
// what was being done, and returns its status.
SANE_Status failure_status(const char* during) noexcept;

}  // namespace quorvel::sane
