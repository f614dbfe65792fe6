#include "devices.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "host/emulator_transport.h"
#include "host/error.h"

namespace quorvel::scan {

namespace {

using host::HostError;

const char* const fault_hint = "quorvel-scan --emu-fault help lists the faults";

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(':', start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

unsigned long number(const std::string& fault, const std::string& text, unsigned long high) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v > high) {
        throw HostError("the fault '" + fault + "' has a bad number '" + text + "'", fault_hint);
    }
    return v;
}

double real(const std::string& fault, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0) {
        throw HostError("the fault '" + fault + "' has a bad number '" + text + "'", fault_hint);
    }
    return v;
}

using Order = std::function<void(emu::Faults&)>;

// Faults that shape the device go into its configuration; the others are ordered from
// the running device.
Order parse_fault(emu::DeviceConfig& config, const std::string& fault) {
    const std::vector<std::string> p = split(fault);
    const std::string& kind = p[0];
    const auto want = [&](std::size_t low, std::size_t high) {
        if (p.size() - 1 < low || p.size() - 1 > high) {
            throw HostError("the fault '" + fault + "' has the wrong number of values", fault_hint);
        }
    };
    if (kind == "nak") {
        want(1, 3);
        // nak:CODE, nak:PREFIX:CODE, nak:PREFIX:CODE:TIMES
        const bool prefixed = p.size() >= 3;
        const auto prefix = prefixed ? number(fault, p[1], 0xFF) : 0x1E;
        const auto code = number(fault, p[prefixed ? 2 : 1], 0xFF);
        const int times = p.size() == 4 ? static_cast<int>(number(fault, p[3], 1000000)) : -1;
        return [=](emu::Faults& f) { f.nak(std::uint8_t(prefix), std::uint8_t(code), times); };
    } else if (kind == "fail-transfer") {
        want(1, 1);
        const auto n = number(fault, p[1], 1UL << 40);
        if (n == 0) throw HostError("the fault '" + fault + "' counts transfers from 1", fault_hint);
        return [=](emu::Faults& f) { f.fail_transfer(n); };
    } else if (kind == "busy") {
        want(1, 2);
        const auto polls = number(fault, p[1], 1000000);
        const auto bit = p.size() == 3 ? number(fault, p[2], 0xFF) : 0x40;
        if (bit != 0x40 && bit != 0x02) throw HostError("the fault '" + fault + "' takes bit 0x40 or 0x02", fault_hint);
        return [=](emu::Faults& f) { f.busy(std::uint8_t(bit), int(polls)); };
    } else if (kind == "fatal") {
        want(0, 0);
        return [](emu::Faults& f) { f.fatal_error(); };
    } else if (kind == "warmup") {
        want(1, 1);
        config.lamp_warmup_ms = static_cast<std::uint32_t>(std::llround(real(fault, p[1]) * 1000));
        return [](emu::Faults&) {};
    } else if (kind == "trailer") {
        want(2, 2);
        const auto block = number(fault, p[1], 0xFFFFFFFF);
        const auto bits = number(fault, p[2], 0xFF);
        // The calibration captures before the image would use the fault up.
        return [=](emu::Faults& f) {
            f.trailer_bits(std::uint32_t(block), std::uint8_t(bits), emu::Faults::Capture::image_scan);
        };
    } else if (kind == "cover-open") {
        want(0, 0);
        return [](emu::Faults& f) { f.cover_open(); };
    } else if (kind == "jam") {
        want(1, 1);
        const double inches = real(fault, p[1]);
        return [=](emu::Faults& f) { f.paper_jam(inches); };
    }
    throw HostError("unknown fault '" + fault + "'", fault_hint);
}

}  // namespace

std::vector<DeviceInfo> list_devices() {
    return {{"emulator", "the built-in emulated CCD flatbed scanner (optional document feeder)"}};
}

std::string fault_help() {
    return R"(Faults the emulator can inject with --emu-fault (repeatable):
  nak:CODE[:TIMES]          answer NAK to device command 0x1E CODE (always, or TIMES times)
  nak:PREFIX:CODE[:TIMES]   the same for a command with another prefix (0x1B)
  fail-transfer:N           the N-th device transfer from the start fails
  busy:N[:BIT]              the next N status polls report busy (bit 0x40, or 0x02)
  fatal                     the device reports a fatal error
  warmup:SECONDS            the lamp needs this long to warm up
  trailer:BLOCK:BITS        OR BITS into the trailer of device block BLOCK (0-based) of
                            the first image scan (the calibration captures before it are
                            left alone): 0x80 the device asks to cancel, reported with
                            --transfer fs-g; 0x20 device error, reported by a feeder scan
                            with --transfer fs-g
  cover-open                the feeder cover is open
  jam:INCHES                the feeder page jams after this much travel
)";
}

std::unique_ptr<host::Transport> open_device(const Options& o) {
    if (o.device != "emulator") {
        throw HostError("no scanner named '" + o.device + "'",
                        "quorvel-scan --list-devices shows the scanners");
    }
    emu::DeviceConfig config;
    if (o.emulator.lamp_ageing) config.lamp_intensity = *o.emulator.lamp_ageing;
    if (!o.emulator.feeder.empty() || o.source == host::Source::feeder) {
        config.option = emu::OptionUnit::feeder;
    }
    std::vector<Order> orders;
    for (const std::string& fault : o.emulator.faults) orders.push_back(parse_fault(config, fault));

    // The chart is drawn at the scan's resolution (at least 300 ppi), so it is as sharp as
    // the scan can show.
    const double ppi = std::max(300u, std::max(o.resolution, o.resolution_y.value_or(o.resolution)));
    const auto document = [ppi](const std::string& name) -> std::shared_ptr<const emu::Document> {
        if (name.empty() || name == "chart") return emu::Document::chart(ppi);
        try {
            return emu::Document::load_png(name);
        } catch (const std::exception& e) {
            throw HostError(std::string("the emulator cannot use the document: ") + e.what(),
                            "give a readable PNG file, or \"chart\"");
        }
    };
    auto emulator = std::make_unique<host::EmulatorTransport>(config);
    emulator->device().place_document(document(o.emulator.document));
    if (!o.emulator.feeder.empty()) {
        std::vector<std::shared_ptr<const emu::Document>> pages;
        for (const std::string& page : o.emulator.feeder) pages.push_back(document(page));
        emulator->device().load_feeder(std::move(pages));
    }
    for (const Order& order : orders) order(emulator->device().faults());
    return emulator;
}

}  // namespace quorvel::scan
