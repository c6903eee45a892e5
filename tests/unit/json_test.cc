#include "base/json.h"

#include <gtest/gtest.h>

namespace tidefold {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

using namespace std::string_literals;

const struct {
  std::string in;
  std::string want;
} kCases[] = {
    {"plain", R"("plain")"},
    {"<b>&", R"("\u003cb\u003e\u0026")"},
    {"\"\\", R"("\"\\")"},
    {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
    {"\x7f", "\"\x7f\""},
    {"\u2028\u2029", R"("\u2028\u2029")"},
    {"快照 é 😀", "\"快照 é 😀\""},
    {"\xff", R"("\ufffd")"},
    {"a\xe2\x82"
     "b",
     R"("a\ufffd\ufffdb")"},                      // truncated sequence: each byte replaced
    {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
    {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
    {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays raw
};

TEST(JsonString, EscapingTable) {
  for (const auto& c : kCases) EXPECT_EQ(jsonQuoted(c.in), c.want) << "in: " << c.in;
}

// A string that arrives in pieces, cut anywhere (inside a sequence, between pieces of every
// size), is written exactly as the whole string.
TEST(JsonString, PiecesGiveTheWholeStringsBytes) {
  std::string all;
  for (const auto& c : kCases) all += c.in + "x";
  all += "\xe2\x80";  // ends inside a sequence
  std::string want;
  appendJsonString(want, all);
  for (std::size_t size = 1; size <= 6; ++size) {
    for (std::size_t first = 0; first < size; ++first) {
      std::string out = "\"";
      std::string carry;
      for (std::size_t at = 0; at < all.size();) {
        const std::size_t n = at == 0 && first > 0 ? first : size;
        carry += all.substr(at, n);
        at += n;
        carry.erase(0, appendJsonChars(out, carry, false));
        EXPECT_LT(carry.size(), 4U);
      }
      appendJsonChars(out, carry, true);
      out += '"';
      ASSERT_EQ(out, want) << "pieces of " << size << " after " << first;
    }
  }
}

TEST(JsonString, ObjectWithOneKeyEndsInLineFeed) {
  EXPECT_EQ(jsonObject1("error", "<b>&"), "{\"error\":\"\\u003cb\\u003e\\u0026\"}\n");
}

}  // namespace
}  // namespace tidefold
