// Host command streams against a well-behaved device: the input is a sequence of int_write
// and int_read calls with Counts of its own choosing, sent to a plug-in that talks to the
// emulated scanner.
//
// Input: one configuration byte, then operations until the input ends.
//   configuration  bit 0 document feeder with two pages, bit 1 the optical model (else the
//                  position pattern), bit 2 a lens magnification, bit 3 a lamp that warms
//                  up for 3 s, bit 4 a cold device that needs the firmware upload
//   00nnnnnn       int_write of n bytes that follow (n = 63: 63 + the next word)
//   01nnnnnn       int_read with Count n (n = 63: 63 + the next word)
//   10dddddd       int_read with Count = the length the last reply header announced + d - 32
//   11gggrrr       the last g + 1 calls again, r + 1 times more (r = 7: the next byte + 8)
//
// Checked: no crash or sanitizer report, no byte touched outside the Count of a call, the
// machine can be brought back to idle and then answers ESC I as a fresh plug-in does. With
// QUORVEL_FUZZ_STRICT_DEVICE set, a protocol error on the device side fails the input too.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/interpreter.h"
#include "emulator/c_adapter.h"
#include "emulator/emulator.h"
#include "quorvel/plugin.h"
#include "support/host_side.h"
#include "support/input.h"

namespace quorvel::fuzz {
namespace {

constexpr std::size_t kMaxCalls = 2048;
// A device that has moved this much stops answering: it bounds an input's work, not the
// plug-in's behaviour. A small scan with its calibration moves 60 to 160 KB and the lamp
// test about 1.1 MB; larger areas end where the budget does, so that the campaign runs
// many inputs rather than a few whole pages.
constexpr std::uint64_t kMaxTransfers = 20000;
constexpr std::uint64_t kMaxDeviceBytes = std::uint64_t{3} << 19;
// A host takes a reply header's word only up to what it is prepared to buffer; the blocks
// of small scans fit many times over.
constexpr std::size_t kMaxAnnouncedCount = std::size_t{64} << 10;

struct Budget {
    std::uint64_t transfers = 0;
    std::uint64_t bytes = 0;
    bool spent = false;

    bool charge(std::size_t n)
    {
        spent = spent || ++transfers > kMaxTransfers || (bytes += n) > kMaxDeviceBytes;
        return !spent;
    }
} budget;

ssize_t budget_read(void* buffer, size_t length)
{
    const ssize_t result = budget.charge(length) ? quorvel_emulator_read(buffer, length) : 0;
    trace_call("  device read ", static_cast<const std::uint8_t*>(buffer), length, result);
    return result;
}

ssize_t budget_write(void* buffer, size_t length)
{
    const ssize_t result = budget.charge(length) ? quorvel_emulator_write(buffer, length) : 0;
    trace_call("  device write", static_cast<const std::uint8_t*>(buffer), length, result);
    return result;
}

emu::DeviceConfig device_config(std::uint8_t flags)
{
    emu::DeviceConfig c;
    if (flags & 0x01) c.option = emu::OptionUnit::feeder;
    c.source = (flags & 0x02) ? emu::ImageSource::optics : emu::ImageSource::pattern;
    if (flags & 0x04) c.magnification = {10080, 10100, 10120};
    if (flags & 0x08) c.lamp_warmup_ms = 3000;
    if (flags & 0x10) c.firmware_running = false;
    return c;
}

struct Call {
    bool write;
    Bytes bytes;        // written
    std::size_t count;  // read
    int delta = 0;      // read: relative to the announced length
    bool announced = false;
};

class Host {
public:
    void run(const Call& c)
    {
        if (c.write) {
            host_write(c.bytes);
            return;
        }
        std::size_t count = c.count;
        if (c.announced) {
            const long long n = static_cast<long long>(announced_) + c.delta;
            count = n < 0 ? 0 : static_cast<std::size_t>(n);
            if (count > kMaxAnnouncedCount) count = kMaxAnnouncedCount;
        }
        // Only a reply header is looked at.
        Bytes reply;
        if (host_read(count, reply, kLongestHeader) && !reply.empty() && reply[0] == 0x02) learn(reply);
    }

private:
    // The data length a reply header announces: requests (4 bytes), ESC G block headers (6),
    // the FS G header (14, then each block with its status byte).
    void learn(const Bytes& r)
    {
        auto word = [&](std::size_t at) { return std::size_t{r[at]} | std::size_t{r[at + 1]} << 8; };
        if (r.size() == 4) announced_ = word(2);
        if (r.size() == 6) announced_ = word(2) * r[4];
        if (r.size() == 14) announced_ = (word(2) | word(4) << 16) + 1;
    }

    static constexpr std::size_t kLongestHeader = 14;
    std::size_t announced_ = 0;
};

Call decode(Input& in, std::uint8_t op)
{
    Call c{};
    std::size_t n = op & 0x3F;
    switch (op >> 6) {
    case 0:
        if (n == 0x3F) n += in.word();
        c.write = true;
        c.bytes.resize(n);
        in.take(c.bytes.data(), n);
        break;
    case 1:
        if (n == 0x3F) n += in.word();
        c.count = n;
        break;
    case 2:
        c.announced = true;
        c.delta = static_cast<int>(n) - 32;
        break;
    }
    return c;
}

void check_device(const emu::Emulator& device)
{
    static const bool strict = std::getenv("QUORVEL_FUZZ_STRICT_DEVICE") != nullptr;
    if (!strict || budget.spent || device.log().errors().empty()) return;
    std::fprintf(stderr, "%s\n", device.log().print(device.log().exchanges().size() > 40
                                                         ? device.log().exchanges().size() - 40
                                                         : 0)
                                     .c_str());
    fail("device protocol error: %s", device.log().errors().front().c_str());
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel;
    using namespace quorvel::fuzz;

    Input in(data, size);
    reset_plugin_state();
    provide_firmware_file();
    const std::uint8_t flags = in.byte();
    emu::Emulator device(device_config(flags));
    if (flags & 0x01) {
        device.load_feeder({emu::Document::uniform({0.8f, 0.7f, 0.6f}, 8.5, 1.0),
                            emu::Document::uniform({0.2f, 0.3f, 0.4f}, 8.5, 0.5)});
    }
    emu::set_current(&device);
    budget = {};

    if (int_init(0, budget_read, budget_write)) {
        Host host;
        std::vector<Call> history;
        std::size_t calls = 0;
        while (!in.empty() && calls < kMaxCalls) {
            const std::uint8_t op = in.byte();
            if (op >> 6 != 3) {
                history.push_back(decode(in, op));
                host.run(history.back());
                ++calls;
                continue;
            }
            const std::size_t group = ((op >> 3) & 7) + 1;
            std::size_t times = (op & 7) + 1;
            if (times == 8) times += in.byte();
            if (group > history.size()) continue;
            const std::size_t from = history.size() - group;
            for (std::size_t t = 0; t < times && calls < kMaxCalls; ++t)
                for (std::size_t i = 0; i < group && calls < kMaxCalls; ++i, ++calls) host.run(history[from + i]);
        }
        finish_host_sequence();
        check_device(device);
    }
    check_usable_and_close();
    return 0;
}
