/*
 * Formats Unix seconds as IMF-fixdate and parses the three HTTP date forms back into Unix seconds.
 * Both directions go through day counts since 1970-01-01 and March-based civil-date arithmetic. A
 * Cursor walks the fixed grammar and fills Fields, which are range-checked before conversion.
 * Parsing first tries the short-day-name forms (IMF-fixdate, then asctime), then restarts on the
 * RFC 850 form.
 */
#include "http/http_date.h"

#include <array>
#include <ctime>

namespace tidefold::http {
namespace {

// Fixed English names: the C library's would follow the locale.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kDaySeconds = 86400;

// Rounds toward negative infinity, so times before the epoch land on the right day: floorDiv(-1,
// 86400) is -1, leaving 86399 seconds into that day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && (a < 0)); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the previous one and leap day
  // falls last; (153 * mi + 2) / 5 gives the days before each month in that year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check: 1970-01-01 gives era 4, yoe 369, doy 306, doe 135080; 4 * 146097 + 135080 is 719468,
  // which the subtraction turns into 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 move back into the next calendar year, undoing the March-based count.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int daysInMonth(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month is 1-based here, while Fields::month is 0-based, so callers pass month + 1.
  return month == 2 && leap ? 29 : kLen[static_cast<std::size_t>(month - 1)];
}

void append2(std::string& out, std::int64_t v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Reads the fixed grammar of a date left to right; every step fails on the first mismatch.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool literal(std::string_view t) {
    // i_ never passes the end, so substr does not throw; a short tail just compares unequal.
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& value) {
    value = 0;
    // On failure the position and value are left part-advanced; each caller drops the cursor then.
    for (int k = 0; k < n; ++k, ++i_) {
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
      value = value * 10 + (s_[i_] - '0');
    }
    return true;
  }
  // One of names (case-sensitive); index gets its position.
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t k = 0; k < N; ++k) {
      if (literal(names[k])) {
        index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  bool atEnd() const { return i_ == s_.size(); }
  // '\0' at the end makes the IMF-fixdate comma test fail and steers to asctime.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

struct Fields {
  std::int64_t year = 0;
  int month = 0;  // 0-based
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool timeOfDay(Cursor& c, Fields& f) {
  return c.digits(2, f.hour) && c.literal(":") && c.digits(2, f.minute) && c.literal(":") &&
         c.digits(2, f.second);
}

bool month(Cursor& c, Fields& f) { return c.oneOf(kMonths, f.month); }

}  // namespace

std::optional<std::string> formatHttpDate(std::int64_t unixSeconds) {
  // 0000-01-01T00:00:00 to 9999-12-31T23:59:59, the years four digits can hold.
  if (unixSeconds < -62167219200 || unixSeconds > 253402300799) return std::nullopt;
  const std::int64_t days = floorDiv(unixSeconds, kDaySeconds);
  const std::int64_t secs = unixSeconds - days * kDaySeconds;
  const Civil c = civilFromDays(days);
  // Days 0 gives 4 ("Thu"); days -1 gives 3 ("Wed"), kept non-negative by floorDiv.
  const std::int64_t weekday = (days + 4) - floorDiv(days + 4, 7) * 7;  // 1970-01-01 was a Thursday
  std::string out;
  out.reserve(29);
  out.append(kDays[static_cast<std::size_t>(weekday)]).append(", ");
  append2(out, c.day);
  out.append(" ").append(kMonths[static_cast<std::size_t>(c.month - 1)]).append(" ");
  // The range check keeps the year between 0 and 9999, so two two-digit halves always write four
  // digits.
  append2(out, c.year / 100);
  append2(out, c.year % 100);
  out.append(" ");
  // secs lies in 0..86399, so the hour never exceeds 23.
  append2(out, secs / 3600);
  out.append(":");
  append2(out, secs / 60 % 60);
  out.append(":");
  append2(out, secs % 60);
  out.append(" GMT");
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text, int currentYear) {
  Cursor c(text);
  Fields f;
  int unused = 0;  // the day name is checked for form only
  int year = 0;
  bool ok = false;
  // "Sunday, ..." also matches "Sun", but the next byte is 'd', so it goes to asctime, fails and
  // reaches the RFC 850 attempt.
  if (c.oneOf(kDays, unused)) {
    if (c.peek() == ',') {
      // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
      ok = c.literal(", ") && c.digits(2, f.day) && c.literal(" ") && month(c, f) &&
           c.literal(" ") && c.digits(4, year) && c.literal(" ") && timeOfDay(c, f) &&
           c.literal(" GMT");
    } else {
      // asctime: "Sun Nov  6 08:49:37 1994"
      ok = c.literal(" ") && month(c, f) && c.literal(" ");
      // asctime pads a one-digit day with a space ("Nov  6"), so a second space means one digit
      // follows.
      if (ok && c.literal(" ")) {
        ok = c.digits(1, f.day);
      } else {
        ok = ok && c.digits(2, f.day);
      }
      ok = ok && c.literal(" ") && timeOfDay(c, f) && c.literal(" ") && c.digits(4, year);
    }
    f.year = year;
  }
  if (!ok) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
    c = Cursor(text);
    ok = c.oneOf(kLongDays, unused) && c.literal(", ") && c.digits(2, f.day) && c.literal("-") &&
         month(c, f) && c.literal("-") && c.digits(2, year) && c.literal(" ") && timeOfDay(c, f) &&
         c.literal(" GMT");
    if (ok) {
      // The year within fifty years either side of now.
      std::int64_t y = currentYear - ((currentYear % 100) + 100) % 100 + year;
      if (y > currentYear + 50) y -= 100;
      if (y <= currentYear - 50) y += 100;
      f.year = y;
    }
  }
  if (!ok || !c.atEnd()) return std::nullopt;
  // A second of 60 is let through, so 23:59:60 yields the value of the next day's 00:00:00.
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month + 1) || f.hour > 23 || f.minute > 59 ||
      f.second > 60) {
    return std::nullopt;
  }
  const std::int64_t secondOfDay = f.hour * 3600 + f.minute * 60 + f.second;
  return daysFromCivil(f.year, f.month + 1, f.day) * kDaySeconds + secondOfDay;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives the UTC year, the same calendar the parsed dates use.
  gmtime_r(&now, &tm);
  return parseHttpDate(text, tm.tm_year + 1900);
}

}  // namespace tidefold::http
