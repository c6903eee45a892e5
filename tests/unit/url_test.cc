/*
 * Tests decoding of query strings through QueryValues, queryValue and queryValues, encoding
 * through queryEscape, and unescape in path mode. The rules checked are these: the first valid
 * pair for a key wins, and keys are decoded the same way as values. A pair with a bad or cut-off
 * escape, or with a semicolon, is dropped whole. Output from queryEscape decodes back to the same
 * bytes.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace tidefold {
namespace {

// A nullopt row means no valid pair is left for the key. "file=%zz&file=ok" gives "ok" because
// only the bad pair is dropped.
TEST(QueryValues, DecodingTable) {
  const struct {
    const char* raw;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"file=a.txt", "file", "a.txt"},
      {"file=a+b", "file", "a b"},
      {"file=%2Fa", "file", "/a"},
      {"file=x&file=y", "file", "x"},
      {"file=", "file", ""},
      {"file", "file", ""},
      {"file=a=b", "file", "a=b"},
      {"f%69le=x", "file", "x"},
      {"file=%zz&file=ok", "file", "ok"},  // a bad escape drops its pair
      {"file=%2", "file", std::nullopt},
      {"file=a%41%", "file", std::nullopt},  // checked whole before any of it is decoded
      {"file=%41%4g", "file", std::nullopt},
      // Ten "%" that start no escape, after more letters than the decoded text would hold.
      {"file=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%%%%%%%%%%", "file", std::nullopt},
      {"file=abcd%%%41", "file", std::nullopt},
      {"file=a;b", "file", std::nullopt},  // a semicolon drops its pair
      {"x=1;file=a&file=b", "file", "b"},
      {"&&file=%E5%BF%AB", "file", "快"},
      {"", "file", std::nullopt},
      {"other=1", "file", std::nullopt},
      {"f+le=x&file=%41%2B+", "file", "A+ "},  // "+" in a key is a space
      {"file=%41;&fi%6ce=%zz&fi%6Ce=b", "file", "b"},
  };
  for (const auto& c : cases) {
    const QueryValues q(c.raw);
    const auto got = q.first(c.key);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.raw;
      EXPECT_EQ(*got, *c.want) << c.raw;
    } else {
      EXPECT_FALSE(got.has_value()) << c.raw;
    }
    // queryValue must agree with QueryValues::first on every row, nullopt included.
    EXPECT_EQ(queryValue(c.raw, c.key), c.want) << c.raw;
  }
}

TEST(QueryValues, SeveralKeysInOnePassAsOneByOne) {
  const std::string_view keys[] = {"file", "snapshot"};
  for (const char* raw : {"file=a&snapshot=b", "snapshot=%zz&fi%6ce=a+b&snapshot=c&file=d",
                          "file=%2&snapshot=x;y", "", "other=1&snapshot="}) {
    std::optional<std::string> got[2];
    queryValues(raw, keys, got);
    EXPECT_EQ(got[0], queryValue(raw, "file")) << raw;
    EXPECT_EQ(got[1], queryValue(raw, "snapshot")) << raw;
  }
  std::optional<std::string> got[2];
  // Traced: snapshot=%zz is dropped, and fi%6ce decodes to file, giving "a b". snapshot=c is the
  // first valid snapshot, and file=d is ignored because file already has a value.
  queryValues("snapshot=%zz&fi%6ce=a+b&snapshot=c&file=d", keys, got);
  EXPECT_EQ(got[0], "a b");
  EXPECT_EQ(got[1], "c");
}

// Space becomes "+", other reserved bytes become %XX in upper-case hex, and ~ - _ . stay as they
// are.
TEST(QueryEscape, EncodesEverythingButUnreserved) {
  EXPECT_EQ(queryEscape("docs/a b.txt"), "docs%2Fa+b.txt");
  EXPECT_EQ(queryEscape("Current (Now)"), "Current+%28Now%29");
  EXPECT_EQ(queryEscape("a&#%+'~-_."), "a%26%23%25%2B%27~-_.");
  EXPECT_EQ(queryEscape("快"), "%E5%BF%AB");
}

// All 256 byte values, NUL and bytes above 0x7F included, must come back unchanged after escaping
// and decoding.
TEST(QueryEscape, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const QueryValues q("file=" + queryEscape(all));
  ASSERT_TRUE(q.first("file").has_value());
  EXPECT_EQ(*q.first("file"), all);
}

// With false, "+" stays a plus while %20 still decodes. A cut-off or non-hex escape still fails.
TEST(Unescape, PathModeKeepsPlus) {
  EXPECT_EQ(unescape("/a+b%20c", false), "/a+b c");
  EXPECT_EQ(unescape("/%", false), std::nullopt);
  EXPECT_EQ(unescape("/%4", false), std::nullopt);
  EXPECT_EQ(unescape("/%g0", false), std::nullopt);
}

}  // namespace
}  // namespace tidefold
