// Messages on standard error under SANE_DEBUG_QUORVEL, as SANE backends give them:
// 1 failures, 2 warnings, 3 calls, 4 details. The plug-in's diagnostics take the same
// level (QUORVEL_DEBUG, at most 3) unless QUORVEL_DEBUG is set.
#pragma once

namespace quorvel::sane {

void init_debug();
void debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quorvel::sane
