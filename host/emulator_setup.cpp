/*
 * Builds an emulated scanner from a set of options and turns fault texts such as "jam:3" into
 * actions on it. parse_fault does the central work: it checks a text and either changes the device
 * configuration or returns an order to run later. open_emulator therefore parses the faults before
 * it constructs the device, and runs the orders once the documents are in place. check_fault uses
 * the same parser without a device, so a text is judged alike when it is read and when it is used.
 * Bad input ends in a HostError with a hint.
 */
#include "host/emulator_setup.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "emulator/firmware.h"
#include "host/error.h"

namespace quorvel::host {

namespace {

const char* const fault_hint = "quorvel-scan --emu-fault help lists the faults";

// Gives one part more than there are colons and keeps empty ones: "busy:5:2" gives three parts,
// "jam:" gives "jam" and "". The result has at least one part, even for empty text, so parse_fault
// may read p[0] unchecked.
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
    // Base 0 takes the notation from the text: "0x1E", "30" and "036" all give 30. errno is
    // cleared above because strtoul reports overflow through it and does not reset it.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v > high) {
        throw HostError("the fault '" + fault + "' has a bad number '" + text + "'", fault_hint);
    }
    return v;
}

double real(const std::string& fault, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Overflowing text such as "1e999" comes back infinite and is refused here, so errno is not
    // needed. Zero is allowed, and there is no upper bound.
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0) {
        throw HostError("the fault '" + fault + "' has a bad number '" + text + "'", fault_hint);
    }
    return v;
}

using Order = std::function<void(emu::Emulator&)>;

// Faults that shape the device go into its configuration; the others are ordered from
// the running device.
Order parse_fault(emu::DeviceConfig& config, const std::string& fault) {
    // The returned orders capture their numbers by value, because they run after this function and
    // its locals are gone.
    const std::vector<std::string> p = split(fault);
    const std::string& kind = p[0];
    // Counts the values after the kind, so "busy:5" has one. It must run before p[1] or p[2] is
    // read, since the kinds index the parts without a further check.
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
        return [=](emu::Emulator& d) { d.faults().nak(std::uint8_t(prefix), std::uint8_t(code), times); };
    } else if (kind == "fail-transfer") {
        want(1, 1);
        const auto n = number(fault, p[1], 1UL << 40);
        if (n == 0) throw HostError("the fault '" + fault + "' counts transfers from 1", fault_hint);
        return [=](emu::Emulator& d) { d.faults().fail_transfer(n); };
    } else if (kind == "busy") {
        want(1, 2);
        const auto polls = number(fault, p[1], 1000000);
        // "busy:5" means five polls with bit 0x40, and "busy:5:2" the same with bit 0x02. number()
        // admits a whole byte, so the next line narrows it to these two.
        const auto bit = p.size() == 3 ? number(fault, p[2], 0xFF) : 0x40;
        if (bit != 0x40 && bit != 0x02) throw HostError("the fault '" + fault + "' takes bit 0x40 or 0x02", fault_hint);
        return [=](emu::Emulator& d) { d.faults().busy(std::uint8_t(bit), int(polls)); };
    } else if (kind == "fatal") {
        want(0, 0);
        return [](emu::Emulator& d) { d.faults().fatal_error(); };
    } else if (kind == "warmup") {
        want(1, 1);
        // Seconds become milliseconds: "warmup:2.5" stores 2500. The order returned does nothing,
        // but it must be callable, as open_emulator runs each one and an empty std::function would
        // throw.
        config.lamp_warmup_ms = static_cast<std::uint32_t>(std::llround(real(fault, p[1]) * 1000));
        return [](emu::Emulator&) {};
    } else if (kind == "trailer") {
        want(2, 2);
        const auto block = number(fault, p[1], 0xFFFFFFFF);
        const auto bits = number(fault, p[2], 0xFF);
        // The calibration captures before the image would use the fault up.
        return [=](emu::Emulator& d) {
            d.faults().trailer_bits(std::uint32_t(block), std::uint8_t(bits), emu::Faults::Capture::image_scan);
        };
    } else if (kind == "cover-open") {
        want(0, 0);
        return [](emu::Emulator& d) { d.set_cover_open(true); };
    } else if (kind == "jam") {
        want(1, 1);
        const double inches = real(fault, p[1]);
        return [=](emu::Emulator& d) { d.faults().paper_jam(inches); };
    } else if (kind == "button") {
        want(1, 2);
        const auto code = number(fault, p[1], 0xFF);
        // Without a count the button is pressed with 0 polls to wait.
        const auto polls = p.size() == 3 ? number(fault, p[2], 1000000) : 0;
        return [=](emu::Emulator& d) { d.press_button(std::uint8_t(code), std::uint32_t(polls)); };
    }
    // Reached when no kind matched, which includes empty text and a kind in capitals, as the
    // comparison is exact.
    throw HostError("unknown fault '" + fault + "'", fault_hint);
}

}  // namespace

std::shared_ptr<const emu::Document> load_document(const std::string& name, double chart_ppi) {
    // An empty name means the chart too, so options that name no document still give one.
    // chart_ppi matters only here; a PNG file is loaded without it.
    if (name.empty() || name == "chart") return emu::Document::chart(chart_ppi);
    try {
        return emu::Document::load_png(name);
    } catch (const emu::DocumentTooLarge& e) {
        // This handler stands ahead of the general one so that an image that is too large gets
        // advice about its size, not about being readable.
        throw HostError(std::string("the emulator cannot use the document: ") + e.what(),
                        "give a smaller image, or \"chart\"");
    } catch (const std::exception& e) {
        throw HostError(std::string("the emulator cannot use the document: ") + e.what(),
                        "give a readable PNG file, or \"chart\"");
    }
}

// Works by throwing: the order is dropped without being run and the configuration is discarded, so
// a good fault leaves no trace.
void check_fault(const std::string& fault) {
    emu::DeviceConfig scratch;
    parse_fault(scratch, fault);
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
  button:CODE[:POLLS]       push button CODE (1 to 5) is pressed, seen after POLLS polls
)";
}

// Settings that shape the device go into `config` first, because the transport is constructed from
// it. Faults and documents are both read before that point, so a bad one throws before there is a
// device.
std::unique_ptr<EmulatorTransport> open_emulator(const EmulatorOptions& o, double chart_ppi,
                                                 EmulatorTransport::WallClock wall, EmulatorTransport::Sleep sleep) {
    emu::DeviceConfig config;
    if (o.lamp_ageing) config.lamp_intensity = *o.lamp_ageing;
    // Pages imply the feeder; feeder_unit asks for it even with no pages loaded.
    if (!o.feeder.empty() || o.feeder_unit) config.option = emu::OptionUnit::feeder;
    if (o.cold) emu::make_cold(config);
    if (o.preview_mode) {
        // Starts from the full default set, so that only byte 27, counted from 0, differs from it.
        config.scan_parameters = emu::default_scan_parameters();
        config.scan_parameters[27] = 1;  // the scan mode byte
    }
    std::vector<Order> orders;
    // Comes after the other configuration steps, so the value of a 'warmup' fault is the last one
    // written. If it is given twice, the later one counts.
    for (const std::string& fault : o.faults) orders.push_back(parse_fault(config, fault));

    const auto document = load_document(o.document, chart_ppi);
    std::vector<std::shared_ptr<const emu::Document>> pages;
    // Pages keep the order of the options. One named twice is loaded twice.
    for (const std::string& page : o.feeder) pages.push_back(load_document(page, chart_ppi));

    auto emulator = std::make_unique<EmulatorTransport>(config, std::move(wall), o.realtime, std::move(sleep));
    // A front end left open for days, or a scan server, scans on: the device keeps only its
    // latest traffic.
    emulator->device().log().set_limit(kept_log_entries);
    emulator->device().place_document(document);
    if (!pages.empty()) emulator->device().load_feeder(std::move(pages));
    // Orders run in the order the faults were given, after the document and feeder pages are in
    // place and before the caller gets the device, so they are set before its first transfer.
    for (const Order& order : orders) order(emulator->device());
    return emulator;
}

}  // namespace quorvel::host
