#include "base/netaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::base {
namespace {

TEST(SplitHostPort, SplitsValidForms) {
  struct Case {
    std::string input, host, port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"example.com:http", "example.com", "http"},
      {"host:", "host", ""},
      {":80", "", "80"},
      {"[]:80", "", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = split_host_port(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(SplitHostPort, RefusesMalformed) {
  for (const std::string input : {
           "",             // missing port
           "127.0.0.1",    //   likewise
           "[::1]",        //   likewise
           "::1:80",       // too many colons
           "a:b:80",       //   likewise
           "[::1]:80:90",  //   likewise
           "[::1]x:80",    // ']' not followed by the port colon
           "[::1:80",      // missing ']'
           "a[b]:80",      // brackets only around the host
           "a]:80",
           "[a]b]:80",
           "[a[b]:80",
       }) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(split_host_port(input).has_value());
  }
}

IpAddress v6(std::initializer_list<std::uint8_t> bytes) {
  IpAddress ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
  return ip;
}

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool is_v4 = true) {
  IpAddress ip = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
  ip.is_v4 = is_v4;
  return ip;
}

TEST(ParseIp, AcceptsLiterals) {
  struct Case {
    std::string input;
    IpAddress want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", v4(127, 0, 0, 1)},
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"::", v6({})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"2001:db8::1", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"FE80::ABCD", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd})},
      {"1:2:3:4:5:6:7:8", v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
      {"0001:2::", v6({0, 1, 0, 2})},
      {"1:2:3:4:5:6:7::", v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0})},
      {"::ffff:1.2.3.4", v4(1, 2, 3, 4, false)},
      {"1:2:3:4:5:6:1.2.3.4", v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = parse_ip(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseIp, RefusesNonLiterals) {
  for (const std::string input : {
           "",
           "localhost",
           "example.com",
           "1",
           "1.2.3",
           "1.2.3.4.5",
           "1..2.3",
           ".1.2.3",
           "1.2.3.4.",  // IPv4 shape
           "01.2.3.4",
           "1.2.3.04",
           "00.1.2.3",  // leading zeros
           "256.1.1.1",
           "1.2.3.1000",
           " 1.2.3.4",
           "1.2.3.4 ",
           "1.2.3.4:80",
           "fe80::1%eth0",
           "::1%",
           "%eth0",
           "[::1]",  // zone, brackets
           "1:2:3:4:5:6:7",
           "1:2:3:4:5:6:7:8:9",
           "1:2:3:4:5:6:7::8",
           ":::",
           "1::2::3",
           "12345::",
           "::1:",
           ":1::",
           "1:",
           "::g",
           "1:2:3:4:5:6:7:1.2.3.4",
           "::1.2.3",
           "::ffff:1.2.3.04",
           "::1.2.3.4.5",
       }) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse_ip(input).has_value());
  }
}

TEST(ParseIp, LoopbackAndPrivateRanges) {
  struct Case {
    std::string input;
    bool loopback, is_private_range;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false},
      {"127.255.0.9", true, false},
      {"126.255.255.255", false, false},
      {"128.0.0.1", false, false},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"::", false, false},
      {"::2", false, false},
      {"0.0.0.0", false, false},
      {"10.0.0.5", false, true},
      {"10.255.255.255", false, true},
      {"11.0.0.1", false, false},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"172.15.255.255", false, false},
      {"172.32.0.0", false, false},
      {"192.168.1.1", false, true},
      {"192.169.0.1", false, false},
      {"::ffff:10.1.2.3", false, true},
      {"fc00::1", false, true},
      {"fdff:ffff::1", false, true},
      {"fe00::1", false, false},
      {"fbff::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto ip = parse_ip(c.input);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(is_loopback(*ip), c.loopback);
    EXPECT_EQ(is_private(*ip), c.is_private_range);
  }
}

TEST(ParsePort, DecimalOneTo65535) {
  struct Case {
    std::string input;
    int want;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"1", 1},   {"80", 80},   {"00080", 80},   {"65535", 65535},
      {"0", 0},   {"00000", 0}, {"65536", 0},    {"", 0},
      {"+80", 0}, {"-1", 0},    {" 80", 0},      {"80 ", 0},
      {"8 0", 0}, {"0x50", 0},  {"\xD9\xA3", 0}, {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int port = -7;
    EXPECT_EQ(parse_port(c.input, port), c.want != 0);
    EXPECT_EQ(port, c.want != 0 ? c.want : -7);
  }
}

TEST(ParseListenAddress, IpLiteralAndDecimalPort) {
  struct Case {
    std::string input;
    int port;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", 8080}, {"127.0.0.1:018085", 18085}, {"[::1]:0000443", 443},
      {"127.0.0.1:0", 0},       {"127.0.0.1:000", 0},        {"127.0.0.1:65536", -1},
      {"127.0.0.1:", -1},       {"localhost:80", -1},        {"[fe80::1%lo]:80", -1},
      {"::1:80", -1},           {"127.0.0.1:http", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = parse_listen_address(c.input);
    ASSERT_EQ(got.has_value(), c.port >= 0);
    if (got) EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace velkin::base
