// HTTP dates: written as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), read in all three forms a
// recipient must accept (IMF-fixdate, the obsolete RFC 850 form and asctime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidefold::http {

// The IMF-fixdate of a Unix time in whole seconds; nullopt when its year does not fit four digits.
std::optional<std::string> formatHttpDate(std::int64_t unixSeconds);

// The Unix time of an HTTP date, or nullopt when text is none of the three forms. A two-digit
// RFC 850 year is taken within fifty years of currentYear, as recipients must.
std::optional<std::int64_t> parseHttpDate(std::string_view text, int currentYear);
// The same against the clock's current year.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace tidefold::http
