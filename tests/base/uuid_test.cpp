/*
 * Tests the UUID helpers. Each new_uuid_v4 result must be 36 lowercase characters whose version
 * and variant bits survive a round trip through parse_uuid. parse_uuid must turn every listed
 * spelling into the same bytes and return std::nullopt for every near miss.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace velkin::base {
namespace {

// The value every text in ParsesEveryAcceptedForm must parse to, compared as raw bytes, so each
// accepted spelling has to produce the same 16 values.
constexpr std::array<std::uint8_t, 16> kBytes = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

TEST(Uuid, NewIsVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::string id = new_uuid_v4();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t j = 0; j < id.size(); ++j) {
      // Hyphens sit at 8, 13, 18 and 23 in the 8-4-4-4-12 layout, and every other position must be
      // a lowercase hex digit, so upper case from the generator fails here.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-');
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[j]), std::string_view::npos);
      }
    }
    // Position 14 is the first digit of the third group, the version digit. Position 19 starts the
    // fourth group, whose top two bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    const auto parsed = parse_uuid(id);
    ASSERT_TRUE(parsed);
    // Byte 6 carries the version in its high nibble, and byte 8 the variant in its top two bits:
    // any byte from 0x80 to 0xbf shifted right by 6 gives 2.
    EXPECT_EQ((*parsed)[6] >> 4, 4);
    EXPECT_EQ((*parsed)[8] >> 6, 2);
    seen.insert(id);
  }
  // 32 distinct strings from 32 draws catches a generator that repeats itself.
  EXPECT_EQ(seen.size(), 32u);
}

TEST(Uuid, ParsesEveryAcceptedForm) {
  for (const char* text : {
           "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "URN:UUID:6ba7b810-9dad-11d1-80b4-00C04fd430c8",
           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
           "6ba7b8109dad11d180b400c04fd430c8",
           "6BA7B8109DAD11D180B400C04FD430C8",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_uuid(text), kBytes);
  }
}

// Near misses cover lengths one off either way, surrounding spaces, hyphens in the wrong places or
// replaced, non-hex digits, a wrong urn prefix, urn with the bare or braced form, and braces that
// are the wrong shape or wrap the bare form.
TEST(Uuid, RejectsEverythingElse) {
  for (const char* text : {
           "",
           "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // 35
           "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",  // 37
           "6ba7b8109dad11d180b400c04fd430c",        // 31
           "6ba7b810-9dad-11d1-80b4-00c04fd430c8 ",
           " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "6ba7b810-9dad-11d1-80b400c04fd430c8-",  // hyphen misplaced
           "6ba7b8109-dad-11d1-80b4-00c04fd430c8",
           "6ba7b810_9dad_11d1_80b4_00c04fd430c8",
           "6ba7b810-9dad-11d1-80b4-00c04fd430cg",  // not hex
           "6ba7b810-+dad-11d1-80b4-00c04fd430c8",
           "6ba7b8109dad11d180b400c04fd430cg",
           "6ba7b810-9dad-11d1-80b4-00c04f-430c8",
           "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
           "urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
           "[6ba7b810-9dad-11d1-80b4-00c04fd430c8]",
           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8{",
           "x6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
           "{6ba7b8109dad11d180b400c04fd430c8}",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_uuid(text), std::nullopt);
  }
}

}  // namespace
}  // namespace velkin::base
