// The emulated scanner as a user configures it: documents, feeder stack, lamp ageing and
// injected faults, named in words (the tool's --emu-* options, quorvel.conf's options).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/document.h"
#include "host/emulator_transport.h"

namespace quorvel::host {

struct EmulatorOptions {
    std::string document;             // a PNG file; empty or "chart": the built-in chart
    std::vector<std::string> feeder;  // pages in the feeder, each a PNG file or "chart"
    bool feeder_unit = false;         // attach the feeder even with no pages loaded
    std::optional<double> lamp_ageing;
    std::vector<std::string> faults;
    // Starts without firmware and takes only the stand-in image (emulator/firmware.h), which
    // the plug-in uploads from $VELTA_FW_DIR.
    bool cold = false;
    // Transfers take the modelled device's time on the wall clock (EmulatorTransport).
    bool realtime = false;
    // The parameter block at power-on selects scan mode 1, which the quick preview needs.
    bool preview_mode = false;
};

// The lamp ageing factors the emulator takes (brightness as a fraction of new).
inline constexpr double min_lamp_ageing = 0.05;
inline constexpr double max_lamp_ageing = 1.0;

// The chart drawn at `chart_ppi`, or the PNG file. Throws HostError when it cannot be read.
std::shared_ptr<const emu::Document> load_document(const std::string& name, double chart_ppi);

// The entries of each kind the opened emulator's exchange log keeps: its latest traffic.
inline constexpr std::size_t kept_log_entries = 1000;

// Throws HostError for a document it cannot read or a fault it does not know. The device
// lives on the steady clock unless `wall` (and for real time `sleep`) say otherwise.
std::unique_ptr<EmulatorTransport> open_emulator(const EmulatorOptions& options, double chart_ppi,
                                                 EmulatorTransport::WallClock wall = std::chrono::steady_clock::now,
                                                 EmulatorTransport::Sleep sleep = {});

// Throws HostError when the fault is not one of those fault_help lists.
void check_fault(const std::string& fault);

// The faults, one per line.
std::string fault_help();

}  // namespace quorvel::host
