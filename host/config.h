// quorvel.conf: the scanners a back-end offers and how it reaches them. One setting a
// line, in any order; '#' starts a comment. The `option` lines configure the emulated
// scanner, which the `emulator` line enables; a relative document name is found beside
// the file:
//
//   plugin /usr/lib/x86_64-linux-gnu/libquorvel.so.2
//   warmup-timeout 60
//   trace /tmp/quorvel-trace.txt
//   emulator
//   option document page.png
//   option feeder chart,chart
//   option lamp-ageing 0.8
//   option fault jam:3
//   option cold
//   usb 0xVVVV 0xPPPP
//
// A line that cannot be used is reported and skipped, as SANE backends do with theirs.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "host/emulator_setup.h"
#include "host/usb_config.h"

namespace quorvel::host {

inline constexpr const char* config_file_name = "quorvel.conf";
// A configuration file is a few lines; a larger one is not read.
inline constexpr std::size_t largest_config_file = std::size_t{1} << 20;

struct Config {
    std::string plugin;  // empty: libquorvel.so.2 from the usual places
    std::chrono::milliseconds warmup_limit{60000};
    std::string trace;  // a file recording each session's device traffic (host/trace.h)
    // The emulated scanner, offered only when the file asks for it.
    std::optional<EmulatorOptions> emulator;
    // The USB devices that are scanners to drive.
    std::vector<UsbSelector> usb;
};

// Receives one message per skipped line, naming the file and line.
using ConfigWarning = std::function<void(const std::string&)>;

Config parse_config(std::istream& in, const std::string& file_name, const ConfigWarning& warn);

// The folders searched for configuration files, SANE's way: $SANE_CONFIG_DIR (folders
// separated by ':'; a trailing ':' appends the defaults), otherwise the current folder
// and `default_folder`.
std::vector<std::string> config_folders(const std::string& default_folder);

// The first `name` found in the folders; empty when there is none.
std::string find_config_file(const std::vector<std::string>& folders, const std::string& name);

}  // namespace quorvel::host
