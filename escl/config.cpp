/*
 * Parses the line-based configuration and answers two access questions from it: whether a peer
 * address is allowed and whether a Host header names this machine. read_config fills a Config and
 * collects errors without stopping at a bad line. Addresses in both the settings and the questions
 * go through address_bytes, so they are compared as bytes of one family rather than as text.
 */
#include "escl/config.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstring>

namespace quorvel::escl {

namespace {

// Carriage returns count as blanks, so files with CRLF line ends read the same.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool parse_int(std::string_view t, int low, int high, int& out) {
    int v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The end check refuses trailing text such as "80x", and a number too large for int fails
    // through ec. `out` is written only on success, so callers keep their default.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < low || v > high) return false;
    out = v;
    return true;
}

// The address's bytes, IPv4 in the first four; an IPv4 address mapped into IPv6 (as a
// dual-stack socket reports it) counts as IPv4.
bool address_bytes(const std::string& text, bool& v6, std::array<std::uint8_t, 16>& bytes) {
    bytes = {};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        v6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), mapped, 12) == 0) {
        std::memmove(bytes.data(), bytes.data() + 12, 4);
        std::memset(bytes.data() + 4, 0, 12);
        v6 = false;
        return true;
    }
    v6 = true;
    return true;
}

std::string lowered(std::string s) {
    // The cast matters because tolower is undefined for negative char values other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const std::vector<Network>& loopback() {
    // Built once on first use. The strings here must stay numeric: parse_networks("localhost")
    // calls back into this function while the static is still being initialised.
    static const std::vector<Network> networks = [] {
        std::vector<Network> n = parse_networks("127.0.0.0/8");
        const std::vector<Network> six = parse_networks("::1");
        n.insert(n.end(), six.begin(), six.end());
        return n;
    }();
    return networks;
}

}  // namespace

bool Network::contains(const std::string& address) const {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> a{};
    if (!address_bytes(address, is_v6, a) || is_v6 != v6) return false;
    // Compares only the first `prefix` bits, highest bit first. With prefix 12 that is all of byte
    // 0 and the top four bits of byte 1; with prefix 0 the loop does not run and the whole family
    // matches.
    for (int bit = 0; bit < prefix; ++bit) {
        const int byte = bit / 8, mask = 0x80 >> (bit % 8);
        if ((a[byte] & mask) != (bytes[byte] & mask)) return false;
    }
    return true;
}

std::vector<Network> parse_networks(std::string_view text) {
    text = trimmed(text);
    // One zero-length network per family, since contains never matches across families.
    if (text == "+") return {Network{false, {}, 0}, Network{true, {}, 0}};
    if (text == "localhost") return loopback();
    const auto slash = text.find('/');
    Network n;
    if (!address_bytes(std::string(text.substr(0, slash)), n.v6, n.bytes)) return {};
    const int bits = n.v6 ? 128 : 32;
    // Without a slash the prefix covers the full address, so the entry matches a single host.
    n.prefix = bits;
    if (slash != std::string_view::npos && !parse_int(text.substr(slash + 1), 0, bits, n.prefix)) return {};
    return {n};
}

std::optional<ListenAddress> parse_listen(std::string_view text) {
    text = trimmed(text);
    // The last colon separates the port because IPv6 addresses contain colons themselves:
    // "[::]:8090" splits into "[::]" and "8090".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "*" || host.empty()) host = "0.0.0.0";
    ListenAddress l{host, 0};
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    // Port 0 is refused, and the host must be a numeric address; names are not resolved.
    if (!parse_int(text.substr(colon + 1), 1, 65535, l.port) || !address_bytes(l.host, v6, bytes)) return std::nullopt;
    return l;
}

bool Config::allows(const std::string& address) const {
    // An empty list means this machine only, not everyone; opening the service to others takes an
    // explicit entry.
    for (const Network& n : allowed.empty() ? loopback() : allowed) {
        if (n.contains(address)) return true;
    }
    return false;
}

// Accepts any numeric address, localhost, names under .local, the machine name and the configured
// host names, ignoring case and port. Another name is refused even if it resolves to this machine.
bool Config::serves_host(const std::string& host_header, const std::string& machine_name) const {
    if (host_header.empty()) return true;  // HTTP/1.0 clients send none
    std::string host = host_header;
    // An IPv6 literal is taken from between its brackets, which also drops the port; searching for
    // the last colon could cut into the address.
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    host = lowered(host);
    // A fully qualified name may end in a dot, so "localhost." is treated as "localhost".
    if (!host.empty() && host.back() == '.') host.pop_back();
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    if (address_bytes(host, v6, bytes)) return true;
    const auto ends_with = [&](std::string_view suffix) {
        return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (host == "localhost" || ends_with(".local")) return true;
    if (!machine_name.empty() && host == lowered(machine_name)) return true;
    for (const std::string& known : host_names) {
        if (host == lowered(known)) return true;
    }
    return false;
}

// Adds to what `c` already holds: listen, allow, scanner and host entries accumulate, while for
// name, job-expiry and announce the last valid line wins. A rejected line leaves `c` unchanged and
// adds one error with file and line number.
void read_config(std::string_view text, const std::string& file, Config& c, std::vector<std::string>& errors) {
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Advances before the line is examined, so the `continue` for blank lines cannot loop
        // forever; a last line without a newline leaves the text empty.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        // A # starts a comment anywhere in the line, so no value can contain one.
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trimmed(line);
        if (line.empty()) continue;
        const auto space = line.find_first_of(" \t");
        const std::string_view key = line.substr(0, space);
        // Only the first blank separates key and value, so a name may contain spaces.
        const std::string_view value = space == std::string_view::npos ? std::string_view{} : trimmed(line.substr(space));
        const auto problem = [&](const std::string& what) {
            errors.push_back(file + ":" + std::to_string(number) + ": " + what);
        };
        if (key == "listen") {
            const auto l = parse_listen(value);
            if (l) {
                c.listen.push_back(*l);
            } else {
                problem("listen takes ADDRESS:PORT, such as 0.0.0.0:8090 or [::]:8090");
            }
        } else if (key == "allow") {
            const auto n = parse_networks(value);
            if (n.empty()) problem("allow takes an address, ADDRESS/BITS, localhost or +");
            // After a parse error `n` is empty and nothing is added; if no other entry exists,
            // allows still falls back to loopback.
            c.allowed.insert(c.allowed.end(), n.begin(), n.end());
        } else if (key == "scanner" && !value.empty()) {
            c.scanners.emplace_back(value);
        } else if (key == "host" && !value.empty()) {
            c.host_names.emplace_back(value);
        } else if (key == "name" && !value.empty()) {
            c.name = value;
        } else if (key == "job-expiry") {
            int seconds = 0;
            if (parse_int(value, 1, 86400, seconds)) {
                c.job_expiry = std::chrono::seconds(seconds);
            } else {
                problem("job-expiry takes seconds, 1 to 86400");
            }
        } else if (key == "announce" && (value == "yes" || value == "no")) {
            c.announce = value == "yes";
        } else if (value.empty() && !parse_networks(key).empty()) {
            // A line as in saned.conf: an address or network alone.
            const auto n = parse_networks(key);
            c.allowed.insert(c.allowed.end(), n.begin(), n.end());
        } else {
            // Known keys also end up here when their value is missing or, for announce, is neither
            // yes nor no.
            problem("not understood: " + std::string(line));
        }
    }
}

}  // namespace quorvel::escl
