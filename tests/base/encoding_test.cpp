/*
 * Tests the hex and base64 codecs by round trips and by tables of exact text. Hex output must be
 * lowercase; the decoder accepts either case and refuses odd lengths and any non-digit. Base64 is
 * exercised in all four combinations of standard or URL alphabet, with or without padding. The
 * tests also cover line breaks, which the decoder skips, and malformed text, which it must refuse
 * with nullopt.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace velkin::base {
namespace {

TEST(Hex, EncodesLowerCaseAndRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(hex_decode(text), all);
  EXPECT_EQ(hex_encode(""), "");
}

TEST(Hex, Decodes) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Decoding yields nullopt rather than a partial result. An odd digit count such as "abc", a
  // non-hex character in either position, a leading space, a 0x prefix and a sign are all refused.
  const Case cases[] = {
      {"", ""},
      {"00ff", std::string("\x00\xff", 2)},
      {"ABcd", "\xab\xcd"},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 00", std::nullopt},
      {"0x00", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_decode(c.text), c.bytes);
  }
}

TEST(Base64, EncodesAndDecodesEveryVariant) {
  struct Case {
    std::string bytes;
    bool url, padding;
    std::string text;
  };
  const Case cases[] = {
      // RFC 4648 section 10.
      {"", false, true, ""},
      {"f", false, true, "Zg=="},
      {"fo", false, true, "Zm8="},
      {"foo", false, true, "Zm9v"},
      {"foob", false, true, "Zm9vYg=="},
      {"fooba", false, true, "Zm9vYmE="},
      {"foobar", false, true, "Zm9vYmFy"},
      {"f", false, false, "Zg"},
      {"fo", false, false, "Zm8"},
      {"foobar", false, false, "Zm9vYmFy"},
      {"", false, false, ""},
      {"\xfb\xff", false, true, "+/8="},
      {"\xfb\xff", true, true, "-_8="},
      {"\xfb\xff", true, false, "-_8"},
      {std::string("\x00\x00\x00", 3), false, true, "AAAA"},
  };
  // Each row is checked in both directions, so the table fixes the encoder's output and the
  // decoder's acceptance at once. With padding off, "f" gives "Zg" instead of "Zg==".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes, c.url, c.padding), c.text);
    EXPECT_EQ(base64_decode(c.text, c.url, c.padding), c.bytes);
  }
}

TEST(Base64, SkipsLineBreaks) {
  struct Case {
    std::string text;
    bool padding;
    std::string bytes;
  };
  // Carriage returns and line feeds are dropped anywhere, even between and after the pad
  // characters. Text made only of line breaks decodes to an empty string.
  const Case cases[] = {
      {"Zm9v\r\nYmFy", true, "foobar"}, {"\nZ\rg\n=\r=\n", true, "f"},
      {"Zm8=\r\n", true, "fo"},         {"\r\n", true, ""},
      {"Zm\n8", false, "fo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text, false, c.padding), c.bytes);
  }
}

TEST(Base64, RejectsMalformedText) {
  struct Case {
    std::string text;
    bool url, padding;
  };
  const Case cases[] = {
      {"Zg", false, true},                                   // padding missing
      {"Zg=", false, true},                                  // padding short
      {"Zg===", false, true},                                // padding long
      {"Zm8==", false, true},        {"Z===", false, true},  // padding after one symbol
      {"====", false, true},         {"=Zg=", false, true},
      {"Zg==Zg==", false, true},                              // data after the padding
      {"Zg==\nx", false, true},      {"Zm9vY", false, true},  // a lone trailing symbol
      {"Zm9vY", false, false},       {"Z", false, false},
      {"Zg==", false, false},                                // padding where none belongs
      {"Zm8=", false, false},        {"Zm9v YmFy", false, true},  // stray characters
      {"Zm9v\tYmFy", false, true},   {"Zm9v!A==", false, true},
      {"Zm9v\xffYmFy", false, true}, {std::string("Zm9v\0YmF", 8), false, false},
      {"-_8=", false, true},  // wrong alphabet
      {"+/8=", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text, c.url, c.padding), std::nullopt);
  }
  // Unused low bits of the last symbol are ignored, not refused.
  EXPECT_EQ(base64_decode("Zh=="), "f");
  EXPECT_EQ(base64_decode("Zm9", false, false), "fo");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    for (bool url : {false, true}) {
      for (bool padding : {false, true}) {
        const std::string text = base64_encode(bytes, url, padding);
        // With padding, every started 3-byte group takes 4 characters, so n = 4 gives (4+2)/3*4 =
        // 8. Without padding, the length is 4n/3 rounded up, so n = 4 gives (16+2)/3 = 6, which is
        // 8 minus the two pad characters.
        EXPECT_EQ(text.size(), padding ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3);
        EXPECT_EQ(base64_decode(text, url, padding), bytes) << n;
      }
    }
    // Appending after the inner loops lets n = 0 test the empty string. The step of 37 spreads
    // byte values across the whole range, since the cast to char keeps only the low 8 bits.
    bytes += static_cast<char>(n * 37 + 200);
  }
}

}  // namespace
}  // namespace velkin::base
