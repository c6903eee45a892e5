// URL query and path codecs. Written by hand because the service's links and lookups depend on
// their exact rules: pairs split at "&" and the first "=", "+" as space, a pair with a bad escape
// or a ";" silently dropped, and the query-component encoding of download links.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidefold {

// Decodes %XX escapes (and "+" as a space when plusIsSpace); nullopt on a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);

class QueryValues {
 public:
  explicit QueryValues(std::string_view rawQuery);
  // The first value of key, or nullopt when the key is absent.
  std::optional<std::string_view> first(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The first value of key in a raw query, as QueryValues(rawQuery).first(key) finds it, decoding
// no other value.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// The same for several keys in one pass: out[i] is the first value of keys[i]. out has room for
// one value per key.
void queryValues(std::string_view rawQuery, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string>> out);

// Encodes s as a query component: letters, digits and "-_.~" stay, space becomes "+", every other
// byte %XX (upper-case hex).
std::string queryEscape(std::string_view s);

// Encodes a decoded path for a Location header.
std::string pathEscape(std::string_view s);

}  // namespace tidefold
