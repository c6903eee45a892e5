/*
 * Tests that formatHttpDate and parseHttpDate agree on a table of instants, that formatting
 * refuses years outside 0000 to 9999, and that parsing accepts the three HTTP date forms only with
 * their exact spacing, case and zero padding. The hyphenated form with a two-digit year is also
 * checked for being placed within fifty years of the current year that parseHttpDate takes as its
 * second argument.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

namespace tidefold::http {
namespace {

TEST(HttpDate, FormatTable) {
  const struct {
    std::int64_t t;
    const char* want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatHttpDate(c.t), c.want) << c.t;
    // Every formatted string must parse back to the same count of seconds, so each row checks both
    // directions.
    EXPECT_EQ(parseHttpDate(c.want, 2026), c.t) << c.want;
  }
  // 253402300799 is the last second of 9999, so one second more must be refused.
  EXPECT_EQ(formatHttpDate(253402300800), std::nullopt);  // year 10000
  EXPECT_EQ(formatHttpDate(-62167219201), std::nullopt);
  // The extremes of the 64-bit range lie far outside the four-digit years and must also give
  // nullopt.
  EXPECT_EQ(formatHttpDate(INT64_MAX), std::nullopt);
  EXPECT_EQ(formatHttpDate(INT64_MIN), std::nullopt);
}

TEST(HttpDate, ParseTable) {
  constexpr std::int64_t k1994 = 784111777;
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 06 08:49:37 1994", k1994},
      {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},       // the day name is not cross-checked
      {"Tue, 01 Jan 2030 00:00:60 GMT", 1893456060},  // a leap second
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // names are case-sensitive
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Tue, 29 Feb 2000 08:49:37 GMT", 951814177},
      {"Thu, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"", std::nullopt},
      {"784111777", std::nullopt},
  };
  // A nullopt row means the text must be refused, not read as some nearby date.
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text, 2026), c.want) << c.text;
}

// Worked rows: in 2026, "76" becomes 2076 (50 years ahead) while "77" becomes 1977 (49 years
// back); in 2090, "10" becomes 2110.
TEST(HttpDate, TwoDigitYearsStayWithinFiftyYears) {
  const struct {
    const char* yy;
    int now;
    const char* year;
  } cases[] = {
      {"94", 2026, "1994"}, {"76", 2026, "2076"}, {"77", 2026, "1977"},
      {"26", 2026, "2026"}, {"10", 2090, "2110"}, {"41", 2090, "2041"},
  };
  for (const auto& c : cases) {
    // The two-digit form is compared with the same date written with four digits, so no second
    // counts are needed in the table.
    const auto got = parseHttpDate(std::string("Monday, 01-Jan-") + c.yy + " 00:00:00 GMT", c.now);
    const auto want = parseHttpDate(std::string("Mon, 01 Jan ") + c.year + " 00:00:00 GMT", c.now);
    // Without this, two refused parses would compare equal as nullopt and the row would pass
    // unchecked.
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(got, want) << c.yy << " in " << c.now;
  }
}

}  // namespace
}  // namespace tidefold::http
