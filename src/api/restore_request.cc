#include "api/restore_request.h"

#include "base/constants.h"
#include "base/json.h"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

namespace tidefold {
namespace {

using Json = nlohmann::json;

// The code unit of a "\uXXXX" escape at s[i], or nullopt.
std::optional<unsigned> unicodeEscape(std::string_view s, std::size_t i) {
  if (s.substr(i, 2) != "\\u" || i + 6 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The parser refuses invalid UTF-8 and unpaired surrogate escapes; such text reads as U+FFFD
// instead (each bad byte one replacement), as our JSON writer does. Returns nullopt when body
// needs no change. Every rewrite keeps JSON structure: replaced bytes are never ASCII and an
// escape becomes an escape.
std::optional<std::string> replaceInvalidText(std::string_view s) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // s[0, copied) is in out
  const auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!out) out.emplace();
    out->append(s.substr(copied, at - copied)).append(with);
    copied = at + len;
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (inString && c == '\\') {
      if (const auto unit = unicodeEscape(s, i)) {
        const auto low = unicodeEscape(s, i + 6);
        if (*unit >= 0xD800 && *unit <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
          i += 12;
        } else if (*unit >= 0xD800 && *unit <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
          i += 6;
        } else {
          i += 6;
        }
      } else {
        // A two-character escape; a bad one is the parser's to report.
        i += i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80 ? 2 : 1;
      }
      continue;
    }
    if (c == '"') inString = !inString;
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      replace(i, 1, "\xEF\xBF\xBD");
      i += 1;
    } else {
      i += n;
    }
  }
  if (out) out->append(s.substr(copied));
  return out;
}

// key equals name (lower-case ASCII) under simple case folding. The only non-ASCII characters
// that fold to ASCII letters are U+017F (to "s") and U+212A (to "k").
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    char got = key[i];
    if (key.substr(i, 2) == "\xC5\xBF") {
      got = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      got = 'k';
      i += 3;
    } else {
      if (got >= 'A' && got <= 'Z') got = static_cast<char>(got - 'A' + 'a');
      i += 1;
    }
    if (got != want) return false;
  }
  return i == key.size();
}

// Fills the record from the parser's events; returning false stops the parse as a failure.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  RestoreRequest result;

  bool null() override {
    pending_ = nullptr;  // leaves the field (or, at the top, the whole record) as it was
    return true;
  }
  bool boolean(bool /*val*/) override { return scalar(); }
  bool number_integer(number_integer_t /*val*/) override { return scalar(); }
  bool number_unsigned(number_unsigned_t /*val*/) override { return scalar(); }
  bool number_float(number_float_t /*val*/, const string_t& /*s*/) override { return scalar(); }
  bool binary(binary_t& /*val*/) override { return scalar(); }
  bool string(string_t& val) override {
    if (depth_ == 0) return false;
    if (pending_ != nullptr) *pending_ = std::move(val);
    pending_ = nullptr;
    return true;
  }
  bool start_object(std::size_t /*elements*/) override { return open(); }
  bool start_array(std::size_t /*elements*/) override { return depth_ > 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& val) override {
    if (depth_ == 1) pending_ = fieldFor(val);
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return false;
  }

 private:
  std::string* fieldFor(std::string_view key) {
    if (key == "target_file") return &result.TargetFile;
    if (key == "snapshot_name") return &result.SnapshotName;
    if (foldEquals(key, "target_file")) return &result.TargetFile;
    if (foldEquals(key, "snapshot_name")) return &result.SnapshotName;
    return nullptr;
  }
  // A number or boolean: wrong at the top and for one of our keys, skipped elsewhere.
  bool scalar() {
    const bool ok = depth_ > 0 && pending_ == nullptr;
    pending_ = nullptr;
    return ok;
  }
  // A container: the top object, or one skipped under another key.
  bool open() {
    if (pending_ != nullptr) return false;
    ++depth_;
    return depth_ <= maxRestoreBodyDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;                   // containers open around the next event
  std::string* pending_ = nullptr;  // the field the value that comes next belongs to
};

}  // namespace

Result<RestoreRequest> decodeRestoreRequest(std::string_view body) {
  const Error invalid{"Invalid JSON", 0};
  const std::optional<std::string> fixed = replaceInvalidText(body);
  const std::string_view text = fixed ? std::string_view(*fixed) : body;
  Reader reader;
  try {
    // Not strict: the parse ends with the first value, whatever follows it.
    if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/false)) {
      return invalid;
    }
  } catch (const std::exception&) {
    return invalid;  // the parser reports through the reader; this is only memory running out
  }
  return std::move(reader.result);
}

}  // namespace tidefold
