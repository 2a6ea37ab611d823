/*
 * Parses host-and-port text and IP literals into a 16-byte address, keeping IPv4 as IPv4-mapped
 * IPv6, and classifies the result. parse_listen_address ties the steps together: split_host_port
 * removes the brackets and separates the port, parse_ip picks parse_v4 or parse_v6 by the first
 * '.' or ':', and parse_port (or the all-zeros shortcut) reads the port. is_loopback and
 * is_private first use is_mapped_v4 to decide whether to judge the IPv4 octets or the full 16
 * bytes.
 */
#include "base/netaddr.h"

#include <algorithm>

namespace velkin::base {

namespace {

// Returns the value 0..15 of a hex digit in either case, or -1 for anything else, so callers stop
// at the first negative result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dot-separated decimal octets into out[0..3]. A leading zero is
// refused because some parsers read it as octal.
bool parse_v4_fields(std::string_view s, std::uint8_t* out) {
  // value builds the current octet, digits counts its characters and field is the next slot in
  // out; the last octet is written after the loop.
  int value = 0;
  int digits = 0;
  int field = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone '0' fails, so "01" is refused while "0" and "10" pass.
      if (digits == 1 && value == 0) return false;
      value = value * 10 + (c - '0');
      ++digits;
      // The check runs after every digit, so "256" fails at its third digit and value never
      // exceeds 2559.
      if (value > 255) return false;
    } else if (c == '.') {
      // This refuses a leading dot, a trailing dot and an empty field such as "1..2".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      // A fourth dot would write past out[3].
      if (field == 3) return false;
      out[field++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // Fewer than three dots means fewer than four octets; "1.2.3" ends with field 2.
  if (field < 3) return false;
  out[3] = static_cast<std::uint8_t>(value);
  return true;
}

std::optional<IpAddress> parse_v4(std::string_view s) {
  IpAddress ip;
  ip.bytes[10] = 0xff;
  ip.bytes[11] = 0xff;
  if (!parse_v4_fields(s, &ip.bytes[12])) return std::nullopt;
  ip.is_v4 = true;
  return ip;
}

std::optional<IpAddress> parse_v6(std::string_view s) {
  IpAddress ip;
  auto& b = ip.bytes;
  int ellipsis = -1;  // byte index where "::" stands
  // The loop only sees "::" after a group, so a leading one is taken here; "::" alone returns the
  // all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      const int d = hex_digit(s[off]);
      if (d < 0) break;
      // The fifth hex digit of a group fails here, so a group has at most four digits.
      if (off > 3) return std::nullopt;
      acc = acc * 16 + static_cast<unsigned>(d);
    }
    if (off == 0) return std::nullopt;
    // A '.' shows the group was really the first IPv4 octet, and parse_v4_fields re-reads it from
    // the start as decimal. Without "::" it must start at byte 12; with "::" the later shift moves
    // it to the end.
    if (off < s.size() && s[off] == '.') {
      // Embedded IPv4 only in the last 32 bits.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      if (!parse_v4_fields(s, &b[i])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }
    // Each group is stored big-endian: "1234" gives 0x12, 0x34.
    b[i] = static_cast<std::uint8_t>(acc >> 8);
    b[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A lone trailing ':' such as "1:" fails here.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      // The gap sits after the group just written: in "1::2" ellipsis is 2.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over only when the loop filled 16 bytes before the input ended.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int n = 16 - i;
    // "1::2" ends with b[0..3] = 0,1,0,2, i = 4, n = 12: bytes 3 and 2 move to 15 and 14, copied
    // from the highest index down so the overlap is not overwritten. Bytes 2..13 are then zeroed.
    for (int j = i - 1; j >= ellipsis; --j) b[j + n] = b[j];
    std::fill(b.begin() + ellipsis, b.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

bool is_mapped_v4(const IpAddress& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view hostport) {
  // The port is whatever follows the last ':'. For "[::1]:80", last_colon is 5 and ']' is at 4,
  // giving host "::1" and port "80".
  const std::size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t no_open_from = 0;
  std::size_t no_close_from = 0;
  // hostport is non-empty here because a ':' was found.
  if (hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // The ']' must sit right before the last ':'.
    if (end + 1 != last_colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    // Without brackets a second colon fails, so bare IPv6 such as "::1:80" is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Outside the accepted brackets, any other '[' or ']' fails; in the bare form the search starts
  // at 0, so any bracket fails.
  if (hostport.find('[', no_open_from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', no_close_from) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hostport.substr(last_colon + 1))};
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  // The first '.' or ':' decides the family. A '%' before either fails, and text with neither
  // fails.
  for (const char c : text) {
    if (c == '.') return parse_v4(text);
    if (c == ':') {
      // A zone is never part of a plain IP literal.
      if (text.find('%') != std::string_view::npos) return std::nullopt;
      return parse_v6(text);
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

bool is_loopback(const IpAddress& ip) {
  // Mapped addresses match all of 127/8; otherwise only ::1 matches.
  if (is_mapped_v4(ip)) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

bool is_private(const IpAddress& ip) {
  if (is_mapped_v4(ip)) {
    const auto a = ip.bytes[12];
    const auto b = ip.bytes[13];
    // (b & 0xf0) == 16 covers 16..31: 172.31 gives 0x1f & 0xf0 = 0x10.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  // The mask accepts a first byte of 0xfc or 0xfd.
  return (ip.bytes[0] & 0xfe) == 0xfc;
}

bool parse_port(std::string_view text, int& port) {
  if (text.empty()) return false;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  // "0" and "000" reach here with value 0 and fail.
  if (value < 1) return false;
  port = static_cast<int>(value);
  return true;
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  auto hp = split_host_port(text);
  if (!hp) return std::nullopt;
  auto ip = parse_ip(hp->host);
  if (!ip) return std::nullopt;
  ListenAddress out{*ip, 0};
  // An all-zeros port is taken as 0 without parse_port, which refuses 0. An empty port is not
  // "zero", so it goes to parse_port and fails.
  const bool zero = !hp->port.empty() && hp->port.find_first_not_of('0') == std::string::npos;
  if (!zero && !parse_port(hp->port, out.port)) return std::nullopt;
  return out;
}

}  // namespace velkin::base
