#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::base {

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". The host is not
// checked; the port may be empty or non-numeric. Fails on a missing port,
// too many colons, or brackets anywhere but around the host.
std::optional<HostPort> split_host_port(std::string_view hostport);

// An IP address, always held as 16 bytes: IPv4 as IPv4-mapped IPv6.
// `is_v4` records that the text was a dotted IPv4 literal.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool is_v4 = false;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Accepts IP literals only: dotted IPv4 with no leading zeros in an octet,
// or IPv6 (with "::" and a trailing embedded IPv4). No zone, no names.
std::optional<IpAddress> parse_ip(std::string_view text);

// 127.0.0.0/8 or ::1. An IPv4-mapped IPv6 address is judged as IPv4.
bool is_loopback(const IpAddress& ip);
// 10/8, 172.16/12, 192.168/16 or fc00::/7. IPv4-mapped judged as IPv4.
bool is_private(const IpAddress& ip);

// ASCII decimal digits only (leading zeros allowed), value 1..65535.
// `port` is written only on success.
bool parse_port(std::string_view text, int& port);

struct ListenAddress {
  IpAddress ip;
  int port = 0;
};

// A listener address, "IPv4:port" or "[IPv6]:port": an IP literal (no name,
// no zone) and a port as parse_port reads it, or 0 (written with any number
// of zeros) for a port the system picks. The configuration and the server
// both read the address with this one rule; the configuration then refuses
// port 0.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace velkin::base
