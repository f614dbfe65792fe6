// Messages on standard error under SANE_DEBUG_QUORVEL, as SANE backends give them:
// 1 failures, 2 warnings, 3 calls, 4 details.
#pragma once

namespace quorvel::sane {

void init_debug();
void debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quorvel::sane
