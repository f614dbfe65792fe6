// The server's configuration file and command line: where it listens, whom it serves,
// which scanners.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::escl {

// An address with a prefix length: 192.168.1.0/24, fe80::/10, or one host.
struct Network {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;  // bits that must match
    bool contains(const std::string& address) const;
};
// "+" is every address, "localhost" the loopback networks of both families.
std::vector<Network> parse_networks(std::string_view text);

struct ListenAddress {
    std::string host;  // as the socket takes it: 127.0.0.1, ::1, 0.0.0.0
    int port = 0;
};
std::optional<ListenAddress> parse_listen(std::string_view text);

struct Config {
    std::vector<ListenAddress> listen;
    std::vector<Network> allowed;       // none: loopback only
    std::vector<std::string> scanners;  // SANE device names; empty: every local scanner
    std::vector<std::string> host_names;  // DNS names clients use for this server
    std::string name;                   // announced name; empty: the make and model
    std::chrono::seconds job_expiry{300};
    bool announce = true;

    bool allows(const std::string& address) const;
    // Whether a request's Host header names this server: an address, localhost, a .local
    // name, this machine's name, or a configured host name. A page on another site whose
    // name was made to resolve here (DNS rebinding) names its own site instead.
    bool serves_host(const std::string& host_header, const std::string& machine_name) const;
};

// Reads the file's lines into `config`; the problems go to `errors` ("file:line: ...").
void read_config(std::string_view text, const std::string& file, Config& config, std::vector<std::string>& errors);

}  // namespace quorvel::escl
