// The header list reuses the strings of removed fields: whatever was there before, a list holds
// exactly the fields added since, in order.
#include "http/headers.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tidefold::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const Headers& h) {
  const auto e = h.entries();
  return {e.begin(), e.end()};
}

TEST(Headers, HoldTheFieldsAddedSinceTheLastClear) {
  const std::string longValue(100, 'v');
  Headers h;
  h.add("A", longValue);
  h.add("B", "2");
  h.add("a", "3");
  h.add("C", longValue + longValue);
  h.erase("A");
  EXPECT_EQ(fieldsOf(h), (Fields{{"B", "2"}, {"C", longValue + longValue}}));
  h.set("b", "x");
  EXPECT_EQ(fieldsOf(h), (Fields{{"C", longValue + longValue}, {"b", "x"}}));
  ASSERT_NE(h.find("B"), nullptr);
  EXPECT_EQ(*h.find("B"), "x");
  EXPECT_EQ(h.find("A"), nullptr);

  const Headers copy = h;
  for (const std::size_t kept : {std::size_t{0}, std::size_t{64}, std::size_t{1} << 20}) {
    h.clear(kept);
    EXPECT_TRUE(h.entries().empty());
    EXPECT_EQ(h.find("C"), nullptr);
    h.add("D", "short");
    h.add("E", longValue);
    EXPECT_EQ(fieldsOf(h), (Fields{{"D", "short"}, {"E", longValue}})) << kept;
    // A value given in pieces, into a kept string that held a longer one.
    h.set("d", {"a", "", longValue, "b"});
    EXPECT_EQ(fieldsOf(h), (Fields{{"E", longValue}, {"d", "a" + longValue + "b"}})) << kept;
  }
  EXPECT_EQ(fieldsOf(copy), (Fields{{"C", longValue + longValue}, {"b", "x"}}));

  Headers assigned;
  assigned.add("Old", longValue);
  assigned.add("Older", longValue);
  assigned = copy;
  EXPECT_EQ(fieldsOf(assigned), fieldsOf(copy));
  Headers moved = std::move(assigned);
  EXPECT_EQ(fieldsOf(moved), fieldsOf(copy));
}

}  // namespace
}  // namespace tidefold::http
