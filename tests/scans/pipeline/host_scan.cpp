#include "host_scan.h"

#include "api/interpreter.h"
#include "emulator/c_adapter.h"

namespace quorvel::test {

namespace {
constexpr std::size_t kMaxBlocks = 100000;
unsigned word(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
unsigned dword(const Bytes& b, std::size_t at) { return word(b, at) | (word(b, at + 2) << 16); }

struct NakAt {
    emu::Emulator* device = nullptr;
    std::uint8_t prefix = 0, code = 0;
    int remaining = 0;
} nak_at_state;

ssize_t write_with_nak(void* buffer, size_t length)
{
    auto* bytes = static_cast<const std::uint8_t*>(buffer);
    NakAt& n = nak_at_state;
    if (n.remaining > 0 && length >= 2 && bytes[0] == n.prefix && bytes[1] == n.code &&
        --n.remaining == 0)
        n.device->faults().nak(n.prefix, n.code, 1);
    return quorvel_emulator_write(buffer, length);
}
}  // namespace

std::size_t host_line_bytes(const ScanSettings& s)
{
    if (s.bits == 1) return s.width / 8;
    const std::size_t samples = (s.colour == 0x12 || s.colour == 0x13) ? 3 : 1;
    return s.width * samples * s.bits / 8;
}

void HostScanTest::nak_at(std::uint8_t prefix, std::uint8_t code, int occurrence)
{
    nak_at_state = {&device(), prefix, code, occurrence};
    PmddWriteProc = write_with_nak;
}

Bytes ScanResult::image() const
{
    Bytes out;
    for (const Block& b : blocks) out.insert(out.end(), b.data.begin(), b.data.end());
    return out;
}

void HostScanTest::apply(const ScanSettings& s)
{
    applied = s;
    // FS W: every setting in one block laid out like the device's scan parameter block. It
    // takes any width, where ESC A wants multiples of 8.
    Bytes block(42, 0);
    auto put32 = [&](std::size_t at, unsigned v) {
        for (int i = 0; i < 4; ++i) block[at + i] = std::uint8_t(v >> (8 * i));
    };
    put32(0, s.dpi_main);
    put32(4, s.dpi_sub);
    put32(8, s.x);
    put32(12, s.y);
    put32(16, s.width);
    put32(20, s.length);
    block[24] = s.colour;
    block[25] = s.bits;
    block[26] = s.option;
    block[28] = s.line_counter;
    block[29] = 4;  // tone curve
    block[33] = s.threshold;
    ASSERT_EQ(setting(0x57, block, 0x1C), 0x06) << "settings refused";
}

ScanResult HostScanTest::esc_g_scan(const std::function<void()>& started)
{
    ScanResult result;
    if (!host_write({0x1B, 0x47})) {
        result.failure = "ESC G refused";
        return result;
    }
    result.started = true;
    if (started) started();
    const bool line_mode = applied.line_counter == 0;
    for (std::size_t n = 0; n < kMaxBlocks; ++n) {
        Block block;
        block.header = host_read(line_mode ? 4 : 6);
        if (block.header.empty() || block.header[0] != 0x02) {
            result.failure = "header refused";
            return result;
        }
        const std::uint8_t status = block.header[1];
        if (status & 0x80) {
            result.failure = "error header";
            result.blocks.push_back(block);
            return result;
        }
        std::size_t bytes = word(block.header, 2);
        if (!line_mode) bytes *= block.header[4];
        block.data = host_read(bytes);
        if (block.data.size() != bytes) {
            result.failure = "data block refused";
            return result;
        }
        result.blocks.push_back(block);
        if (status & 0x20) {
            result.last_block_bit = true;
            return result;
        }
        if (!host_write({0x06})) {
            result.failure = "ACK refused";
            return result;
        }
    }
    result.failure = "too many blocks";
    return result;
}

ScanResult HostScanTest::fs_g_scan(const std::function<void()>& started)
{
    ScanResult result;
    if (!host_write({0x1C, 0x47})) {
        result.failure = "FS G refused";
        return result;
    }
    result.started = true;
    if (started) started();
    Bytes header = host_read(14);
    if (header.empty() || header[0] != 0x02) {
        result.failure = "header refused";
        return result;
    }
    if (header[1] & 0x80) {
        result.failure = "error header";
        result.blocks.push_back({header, {}, 0});
        return result;
    }
    const std::size_t per_block = dword(header, 2);
    const std::size_t blocks = dword(header, 6) + 1;
    const std::size_t last = dword(header, 10);
    if (blocks > kMaxBlocks) {
        result.failure = "too many blocks";
        return result;
    }
    for (std::size_t n = 0; n < blocks; ++n) {
        const std::size_t bytes = n + 1 == blocks ? last : per_block;
        Bytes data = host_read(bytes + 1);
        if (data.size() != bytes + 1) {
            result.failure = "data block refused";
            return result;
        }
        Block block{n == 0 ? header : Bytes{}, Bytes(data.begin(), data.end() - 1), data.back()};
        result.blocks.push_back(block);
        if (n + 1 < blocks && !host_write({0x06})) {
            result.failure = "ACK refused";
            return result;
        }
    }
    return result;
}

}  // namespace quorvel::test
