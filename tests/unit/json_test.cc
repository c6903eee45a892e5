#include "base/json.h"

#include <gtest/gtest.h>

namespace tidefold {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapingTable) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << "in: " << c.in;
}

TEST(JsonString, ObjectWithOneKeyEndsInLineFeed) {
  EXPECT_EQ(jsonObject1("error", "<b>&"), "{\"error\":\"\\u003cb\\u003e\\u0026\"}\n");
}

}  // namespace
}  // namespace tidefold
