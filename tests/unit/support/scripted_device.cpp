/*
 * Plays a scripted device behind the plug-in's read and write callbacks. Tests queue steps with
 * expect(), answer() and fail(); each callback then goes through the active device to on_read() or
 * on_write(), which log the transfer and use up steps through current(). A transfer may cover part
 * of a step or run over several. The first mismatch is stored as an error, and from then on each
 * transfer returns 0, so report() shows where things first went wrong.
 */
#include "scripted_device.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "api/interpreter.h"

namespace {
// The callbacks carry no context argument, so this pointer tells them which device to serve. The
// device built or connected last wins.
ScriptedDevice* active_device = nullptr;
}

// The limit counts bytes, not characters. With a limit of 2, the bytes 0A FF 10 give "0A FF ... (3
// bytes)".
std::string hex(const Bytes& bytes, size_t limit)
{
    std::string text;
    char cell[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
        if (i) text += ' ';
        text += cell;
    }
    if (bytes.size() > limit) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

ScriptedDevice::ScriptedDevice() { active_device = this; }

ScriptedDevice::~ScriptedDevice()
{
    // A device that was replaced by a newer one must leave the newer one active.
    if (active_device == this) active_device = nullptr;
}

ScriptedDevice& ScriptedDevice::expect(Bytes bytes, std::string label)
{
    script_.push_back({Kind::Expect, std::move(bytes), std::move(label)});
    return *this;
}

ScriptedDevice& ScriptedDevice::answer(Bytes bytes, std::string label)
{
    script_.push_back({Kind::Answer, std::move(bytes), std::move(label)});
    return *this;
}

ScriptedDevice& ScriptedDevice::fail(std::string label)
{
    script_.push_back({Kind::Fail, {}, std::move(label)});
    return *this;
}

ScriptedDevice& ScriptedDevice::fail_at(size_t index)
{
    fail_at_ = index;
    return *this;
}

bool ScriptedDevice::done() const
{
    // The position moves past a step only when the next transfer arrives, so a last step
    // that was used up completely counts as consumed.
    if (!ok()) return false;
    // A Fail step has no bytes, so its used count equals its size from the start; only the test on
    // its kind shows that it was never reached.
    for (size_t i = position_; i < script_.size(); ++i)
        if (script_[i].kind == Kind::Fail || script_[i].used != script_[i].bytes.size()) return false;
    return true;
}

std::vector<ScriptedDevice::Transfer> ScriptedDevice::writes() const
{
    std::vector<Transfer> result;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(result),
                 [](const Transfer& t) { return t.write; });
    return result;
}

ScriptedDevice::Step* ScriptedDevice::current()
{
    // Zero-length steps are complete as soon as they are reached.
    while (position_ < script_.size() && script_[position_].kind != Kind::Fail &&
           script_[position_].used == script_[position_].bytes.size())
        ++position_;
    // The pointer goes into script_, so it holds only until another step is added.
    return position_ < script_.size() ? &script_[position_] : nullptr;
}

void ScriptedDevice::error(std::string message) { errors_.push_back(std::move(message)); }

ssize_t ScriptedDevice::on_write(const std::uint8_t* buffer, size_t length)
{
    // Logged before any check, so refused transfers also count towards the index that fail_at()
    // takes, and the log shows what the plug-in tried to write.
    log_.push_back({true, Bytes(buffer, buffer + length)});
    if (!ok() || log_.size() - 1 == fail_at_) return 0;
    size_t offset = 0;
    // Each round handles the overlap of the write and the current step. With expected steps of 3
    // and 2 bytes, a write of 4 takes 3 from the first and 1 from the second; the next write must
    // go on at the second step's last byte.
    while (offset < length) {
        Step* step = current();
        if (!step) {
            error("write past the end of the script: " + hex(Bytes(buffer + offset, buffer + length)));
            return 0;
        }
        if (step->kind == Kind::Fail) {
            // current() does not pass over Fail steps, so the step is consumed here. Bytes matched
            // earlier in the same write stay used.
            ++position_;
            return 0;
        }
        if (step->kind != Kind::Expect) {
            error("plug-in wrote " + hex(Bytes(buffer + offset, buffer + length)) +
                  " where the device answers [" + step->label + "]");
            return 0;
        }
        size_t n = std::min(length - offset, step->bytes.size() - step->used);
        if (!std::equal(buffer + offset, buffer + offset + n, step->bytes.begin() + step->used)) {
            Bytes want(step->bytes.begin() + step->used, step->bytes.begin() + step->used + n);
            // The byte number is where the compared piece starts within the step, not the first
            // byte that differs; the two dumps show that.
            error("write differs in [" + step->label + "] at byte " + std::to_string(step->used) +
                  ":\n    expected " + hex(want) + "\n    actual   " +
                  hex(Bytes(buffer + offset, buffer + offset + n)));
            return 0;
        }
        step->used += n;
        offset += n;
    }
    return static_cast<ssize_t>(length);
}

ssize_t ScriptedDevice::on_read(std::uint8_t* buffer, size_t length)
{
    // Logged without bytes at first; they are filled in only when the whole read succeeds, so a
    // failed read appears in the report as a bare R.
    log_.push_back({false, {}});
    if (!ok() || log_.size() - 1 == fail_at_) return 0;
    size_t offset = 0;
    while (offset < length) {
        Step* step = current();
        if (!step) {
            error("read of " + std::to_string(length) + " bytes past the end of the script");
            return 0;
        }
        if (step->kind == Kind::Fail) {
            ++position_;
            return 0;
        }
        if (step->kind != Kind::Answer) {
            error("plug-in read " + std::to_string(length) + " bytes where it should write [" +
                  step->label + "] " + hex(Bytes(step->bytes.begin() + step->used, step->bytes.end())));
            return 0;
        }
        size_t n = std::min(length - offset, step->bytes.size() - step->used);
        // Bytes copied here are used up even if a later step makes the same read fail.
        std::copy_n(step->bytes.begin() + step->used, n, buffer + offset);
        step->used += n;
        offset += n;
    }
    log_.back().bytes.assign(buffer, buffer + length);
    return static_cast<ssize_t>(length);
}

std::string ScriptedDevice::report() const
{
    std::ostringstream out;
    for (const auto& e : errors_) out << "protocol error: " << e << "\n";
    // The step number counts from 0. It can name a step whose bytes are all used, since current()
    // moves on only at the next transfer.
    if (!done())
        out << "script stopped at step " << position_ << " of " << script_.size() << "\n";
    out << "expected script:\n";
    for (size_t i = 0; i < script_.size(); ++i) {
        const Step& s = script_[i];
        const char* kind = s.kind == Kind::Expect ? "W" : s.kind == Kind::Answer ? "R" : "X";
        out << (i < position_ ? "  " : i == position_ ? "> " : "  ") << kind << " "
            << hex(s.bytes) << (s.label.empty() ? "" : "  [" + s.label + "]") << "\n";
    }
    out << "actual traffic:\n";
    for (const auto& t : log_) out << "  " << (t.write ? "W " : "R ") << hex(t.bytes) << "\n";
    return out.str();
}

ssize_t ScriptedDevice::read_callback(void* buffer, size_t length)
{
    return active_device ? active_device->on_read(static_cast<std::uint8_t*>(buffer), length) : 0;
}

ssize_t ScriptedDevice::write_callback(void* buffer, size_t length)
{
    return active_device ? active_device->on_write(static_cast<const std::uint8_t*>(buffer), length)
                         : 0;
}

void ScriptedDevice::connect()
{
    // Needed when another device was built after this one and took over the pointer.
    active_device = this;
    PmddReadProc = read_callback;
    PmddWriteProc = write_callback;
}
