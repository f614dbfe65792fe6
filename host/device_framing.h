// The plug-in's device byte stream cut into exchanges as the device parses it: a command's
// two bytes, its acknowledgement, then the payload its framing announces. The host side
// sees only transfers; this tells it which command each byte belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/commands.h"

namespace quorvel::host {

class DeviceFraming {
public:
    enum class Piece { command, code, payload };

    // Calls on(Piece::command, bytes, n) where a new command begins (its prefix and code, or
    // one byte: a stray byte, or a prefix whose code comes in the next write, as
    // Piece::code), and on(Piece::payload, bytes, n) for the payload that follows it.
    template <class On>
    void write(const std::uint8_t* data, std::size_t length, On&& on)
    {
        std::size_t at = 0;
        while (at < length) {
            if (split_) {
                split_ = false;
                command(data[at]);
                on(Piece::code, data + at, 1);
                ++at;
                continue;
            }
            if (!open_ || left_ == 0) {
                prefix_ = data[at];
                code_ = 0;
                framing_ = nullptr;
                open_ = true;
                refused_ = false;
                ack_pending_ = false;
                left_ = 0;
                header_ = 0;
                announced_ = false;
                const bool prefixed = prefix_ == emu::kEsc || prefix_ == emu::kCmd;
                if (prefixed && at + 1 < length) {
                    command(data[at + 1]);
                    on(Piece::command, data + at, 2);
                    at += 2;
                } else {
                    split_ = prefixed;
                    on(Piece::command, data + at, 1);
                    ++at;
                }
                continue;
            }
            const std::size_t take = left_ < length - at ? left_ : length - at;
            for (std::size_t i = 0; i < take && header_ < sizeof header_bytes_; ++i) header_bytes_[header_++] = data[at + i];
            left_ -= take;
            on(Piece::payload, data + at, take);
            at += take;
            if (left_ == 0) announced();
        }
    }

    // A read of the current exchange; the first byte after an acknowledged command is
    // its acknowledgement.
    void read(const std::uint8_t* data, std::size_t length)
    {
        if (!ack_pending_ || length == 0) return;
        ack_pending_ = false;
        answer_ = data[0];
        if (answer_ != emu::kAck) {
            refused_ = true;
            left_ = 0;  // no payload follows a refusal
        }
    }

    bool open() const { return open_; }
    std::uint8_t prefix() const { return prefix_; }
    std::uint8_t code() const { return code_; }
    const emu::CommandFraming* framing() const { return framing_; }
    bool refused() const { return refused_; }
    std::uint8_t answer() const { return answer_; }

private:
    void command(std::uint8_t code)
    {
        code_ = code;
        framing_ = emu::find_command(prefix_, code);
        left_ = first_payload();
        ack_pending_ = framing_ && framing_->ack;
    }

    std::size_t first_payload() const
    {
        if (framing_ == nullptr) return 0;
        switch (framing_->flow) {
        case emu::Flow::fixed: return framing_->out;
        case emu::Flow::firmware_upload: return 4;
        case emu::Flow::table_download:
        case emu::Flow::table_upload: return 8;
        case emu::Flow::init_preview:
        case emu::Flow::get_origin: return 1;
        case emu::Flow::scan_start: return 0;
        }
        return 0;
    }

    // A header that announces the data after it.
    void announced()
    {
        if (framing_ == nullptr || announced_) return;
        announced_ = true;
        const std::uint8_t* h = header_bytes_;
        if (framing_->flow == emu::Flow::firmware_upload && header_ == 4)
            left_ = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::size_t>(h[3]) << 24);
        else if (framing_->flow == emu::Flow::table_download && header_ == 8)
            left_ = h[5] | (h[6] << 8) | (h[7] << 16);
    }

    bool open_ = false;
    bool split_ = false;  // only the prefix byte arrived yet
    bool ack_pending_ = false;
    bool refused_ = false;
    std::uint8_t prefix_ = 0, code_ = 0, answer_ = 0;
    const emu::CommandFraming* framing_ = nullptr;
    std::size_t left_ = 0;
    std::uint8_t header_bytes_[8] = {};
    std::size_t header_ = 0;
    bool announced_ = false;
};

}  // namespace quorvel::host
