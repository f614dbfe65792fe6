/*
 * Follows one device exchange at a time in a record shared through Diagnostics. Diagnose_Command
 * opens the record, Diagnose_Transfer adds the bytes moved, and Diagnose_End prints and closes it.
 * A failed transfer or a refusal is also written out as text at once, which Device_Failure returns
 * until it is forgotten. Failures are recorded from level 1, byte counts and timing from level 2,
 * and hex dumps are added at level 3.
 */
#include "device/diagnostics.h"

#include <cstdio>
#include <cstring>

#include "device/commands.h"
#include "platform/diagnostics.h"
#include "variable.h"

namespace {

using Exchange_Record = Diagnostic_Record::Exchange;
constexpr DWORD KEPT = Diagnostic_Record::KEPT;
constexpr Exchange_Record& current = Diagnostics.exchange;
constexpr auto& failure = Diagnostics.failure;
constexpr bool& has_failure = Diagnostics.has_failure;

const char* name_of(const Exchange_Record& e)
{
    return e.open ? Device_Command_Name(e.prefix, e.code) : "(no command)";
}

void keep(BYTE* kept, DWORD& total, const BYTE* data, DWORD count)
{
    // Only the first KEPT bytes are stored, while total goes on counting, so the printed line
    // still gives the full length.
    for (DWORD i = 0; i < count && total + i < KEPT; ++i) kept[total + i] = data[i];
    total += count;
}

void fail(const char* how, DWORD count, const char* step)
{
    const Exchange_Record& e = current;
    // The function that sent the command is preferred; the step passed in serves when no exchange
    // is open or it has no sender.
    const char* sender = e.open && e.step ? e.step : step;
    std::snprintf(failure, sizeof failure, "%02X %02X %s, sent by %s: %s", e.prefix, e.code, name_of(e),
                  sender ? sender : "?", how);
    // A refusal passes 0, which leaves the byte count out.
    if (count) {
        const size_t used = std::strlen(failure);
        std::snprintf(failure + used, sizeof failure - used, " (%u bytes)", static_cast<unsigned>(count));
    }
    has_failure = true;
}

}  // namespace

void Diagnose_Command(BYTE prefix, BYTE code, const char* step)
{
    if (!Debugging(1)) return;
    // The previous exchange is printed before its record is overwritten.
    Diagnose_End();
    current = Exchange_Record{};
    current.open = true;
    current.prefix = prefix;
    current.code = code;
    current.step = step;
    if (Debugging(2)) current.start = MicrosecondsNow();
}

void Diagnose_Transfer(bool write, const BYTE* data, DWORD count, bool ok, const char* step)
{
    if (!Debugging(1)) return;
    if (!ok) {
        current.failed = true;
        fail(write ? "a write failed" : "a read failed", count, step);
        // Bytes of a failed transfer are not added to the totals.
        return;
    }
    if (!Debugging(2)) return;
    if (write) keep(current.out, current.written, data, count);
    else keep(current.in, current.read, data, count);
}

void Diagnose_Refusal(BYTE answer)
{
    if (!Debugging(1)) return;
    current.failed = true;
    char how[48];
    std::snprintf(how, sizeof how, "the device answered %s (%02X)", answer == NAK ? "NAK" : "no ACK", answer);
    fail(how, 0, nullptr);
}

void Diagnose_End()
{
    if (!Debugging(2) || !current.open) return;
    const Exchange_Record& e = current;
    const double ms = (MicrosecondsNow() - e.start) / 1000.0;
    char out[3 * KEPT + 5] = "", in[3 * KEPT + 5] = "";
    if (Debugging(3)) {
        HexBytes(out, e.out, e.written, KEPT);
        HexBytes(in, e.in, e.read, KEPT);
    }
    // Below level 3 both dumps are empty strings, and their labels drop out with them.
    DebugLine("device %02X %02X %s (%s): wrote %u, read %u%s, %.3f ms%s%s%s%s", e.prefix, e.code, name_of(e),
              e.step ? e.step : "?", static_cast<unsigned>(e.written), static_cast<unsigned>(e.read),
              e.failed ? ", failed" : "", ms, *out ? "; out " : "", out, *in ? "; in " : "", in);
    current.open = false;
}

// The pointer leads to the shared buffer, so the next failure overwrites the text.
const char* Device_Failure() { return has_failure ? failure : nullptr; }

void Forget_Device_Failure() { has_failure = false; }
