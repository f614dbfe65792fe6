// What the pipeline's files share beyond the Scanner methods.
#pragma once

#include "platform/types.h"

// Row widths the noise filter works on; it leaves other rows unchanged and reports 0.
constexpr DWORD IMAGE_CLEAN_MIN_PIXELS = 5;
constexpr DWORD IMAGE_CLEAN_MAX_PIXELS = 110000;

class Scanner;
// Reads and drops whatever the device still has to send for this scan once the host has
// its last line: a single-channel scan counts a row distance of lines that no row uses.
[[nodiscard]] BOOL Drain_Scan_Lines(Scanner& scanner, BOOL bADF_Scan);

// Line buffers that the magnification correction resamples (the pipeline's work line and
// the host line) hold one raw pixel more than the line: the resampling reads the right
// neighbour of every source pixel, and at the right edge that neighbour is the last pixel
// repeated there.
constexpr DWORD LINE_SLACK_BYTES = 6;

// The host settings of ESC_CMD into Current_Scanning_Param, as a scan start takes them.
void copy_host_settings();

// Whether the scan's lines can go from the block buffer to the host's buffer in one pass:
// no stage after the alignment needs the pipeline's own line (filter, magnification,
// averaging), the widths agree and the host line is what the conversions write.
bool one_pass_line();
