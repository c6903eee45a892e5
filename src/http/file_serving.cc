#include "http/file_serving.h"

#include "base/constants.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "http/http_date.h"
#include "http/serializer.h"

namespace tidefold::http {
namespace {

constexpr std::string_view kOws = " \t";

std::string_view trimOws(std::string_view s) {
  const auto b = s.find_first_not_of(kOws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kOws) - b + 1);
}

// Every line of a field joined into one list value, as a repeated field means; nullopt when the
// field is absent or holds nothing but blanks.
std::optional<std::string> fieldValue(const Headers& headers, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [n, v] : headers.entries()) {
    if (!equalsIgnoreCase(n, name)) continue;
    const std::string_view value = trimOws(v);
    if (value.empty()) continue;
    if (out) {
      out->append(", ").append(value);
    } else {
      out.emplace(value);
    }
  }
  return out;
}

// A plain-text error from file serving: validators and encodings describe a body that is not
// sent; Content-Disposition stays.
void fail(ResponseWriter& w, std::string_view msg, int code) {
  for (const std::string_view h : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    w.header().erase(h);
  }
  plainError(w, msg, code);
}

// --- preconditions -----------------------------------------------------------------------------

enum class TagList { absent, star, other };

// An If-Match / If-None-Match value: "*" anywhere in the list, or anything else. We send no entity
// tag, so no listed tag can match; a malformed list cannot match either.
TagList tagList(const Headers& headers, std::string_view name) {
  const auto value = fieldValue(headers, name);
  if (!value) return TagList::absent;
  std::string_view s = *value;
  while (!s.empty()) {
    const char c = s.front();
    if (c == ',' || c == ' ' || c == '\t') {
      s.remove_prefix(1);
    } else if (c == '*') {
      return TagList::star;
    } else {
      // An entity tag ("...", W/"...") or garbage: skip to the end of the element.
      if (s.starts_with("W/")) s.remove_prefix(2);
      if (s.empty() || s.front() != '"') return TagList::other;
      const auto close = s.find('"', 1);
      if (close == std::string_view::npos) return TagList::other;
      s.remove_prefix(close + 1);
    }
  }
  return TagList::other;
}

std::optional<std::int64_t> dateField(const Headers& headers, std::string_view name) {
  const auto value = fieldValue(headers, name);
  if (!value) return std::nullopt;
  return parseHttpDate(*value);
}

// Whether the request holds a field that can change a file reply (a precondition or a range).
// Most hold none, and then no field is looked for by name.
bool asksConditionally(const Headers& headers) {
  for (const auto& [name, value] : headers.entries()) {
    // "If-" in any case, by bit: only 'I' and 'i' become 'i' when 0x20 is set, as with 'f'.
    if (name.size() > 3 && (name[0] | 0x20) == 'i' && (name[1] | 0x20) == 'f' && name[2] == '-') {
      return true;
    }
    if (equalsIgnoreCase(name, "Range")) return true;
  }
  return false;
}

enum class Precondition { proceed, notModified, failed };

// RFC 7232 section 6, steps 1 to 4. modSec is the file's time in whole seconds, or nullopt
// when it has none to compare (the epoch).
Precondition evaluatePreconditions(const Request& req, std::optional<std::int64_t> modSec) {
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  switch (tagList(req.headers, "If-Match")) {
    case TagList::star:
      break;
    case TagList::other:
      return Precondition::failed;
    case TagList::absent:
      if (const auto d = dateField(req.headers, "If-Unmodified-Since"); d && modSec) {
        if (*modSec > *d) return Precondition::failed;
      }
      break;
  }
  switch (tagList(req.headers, "If-None-Match")) {
    case TagList::star:
      return getOrHead ? Precondition::notModified : Precondition::failed;
    case TagList::other:
      break;
    case TagList::absent:
      if (!getOrHead) break;
      if (const auto d = dateField(req.headers, "If-Modified-Since"); d && modSec) {
        if (*modSec <= *d) return Precondition::notModified;
      }
      break;
  }
  return Precondition::proceed;
}

// If-Range: an entity tag never matches ours (there is none); a date must be the Last-Modified
// second exactly. Anything else does not match.
bool ifRangeHolds(const Headers& headers, std::optional<std::int64_t> modSec) {
  const auto value = fieldValue(headers, "If-Range");
  if (!value) return true;
  if (value->front() == '"' || value->starts_with("W/")) return false;
  const auto d = parseHttpDate(*value);
  return d && modSec && *d == *modSec;
}

// --- ranges --------------------------------------------------------------------------------------

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeSet { ignore, satisfiable, unsatisfiable };

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal position; values past 2^64 - 1 saturate (they lie beyond any file anyway).
std::uint64_t toPosition(std::string_view digits) {
  std::uint64_t v = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// a < b for digit strings of any length.
bool lessDecimal(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Parses a Range value for a file of size bytes (size > 0) into its satisfiable ranges, in the
// order asked.
RangeSet parseRanges(std::string_view value, std::uint64_t size, std::vector<ByteRange>& out) {
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || !equalsIgnoreCase(value.substr(0, eq), "bytes")) {
    return RangeSet::ignore;
  }
  std::string_view rest = value.substr(eq + 1);
  bool any = false;
  std::uint64_t total = 0;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trimOws(rest.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const auto dash = item.find('-');
      if (dash == std::string_view::npos) return RangeSet::ignore;
      const std::string_view a = item.substr(0, dash);
      const std::string_view b = item.substr(dash + 1);
      ByteRange r;
      bool satisfiable = false;
      if (a.empty()) {
        // "-N": the last N bytes.
        if (!allDigits(b)) return RangeSet::ignore;
        const std::uint64_t n = toPosition(b);
        satisfiable = n > 0;
        r.length = std::min(n, size);
        r.first = size - r.length;
      } else {
        // "A-" or "A-B".
        if (!allDigits(a) || !(b.empty() || allDigits(b))) return RangeSet::ignore;
        if (!b.empty() && lessDecimal(b, a)) return RangeSet::ignore;
        r.first = toPosition(a);
        satisfiable = r.first < size;
        const std::uint64_t last = b.empty() ? size - 1 : std::min(toPosition(b), size - 1);
        if (satisfiable) r.length = last - r.first + 1;
      }
      if (satisfiable) {
        if (out.size() == maxByteRanges) return RangeSet::ignore;
        total += r.length;
        if (total > size) return RangeSet::ignore;
        out.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return RangeSet::ignore;
  return out.empty() ? RangeSet::unsatisfiable : RangeSet::satisfiable;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" +
         std::to_string(size);
}

// 32 hex digits from the kernel's generator; a clock-seeded one should that ever fail.
std::string randomBoundary() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::mt19937_64 gen(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(gen());
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

void serveMultipart(ResponseWriter& w, UniqueFd fd, const std::vector<ByteRange>& ranges,
                    std::uint64_t size) {
  const std::string boundary = randomBoundary();
  const std::string* type = w.header().find("Content-Type");
  std::vector<FileSpan> spans;
  spans.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    std::string prefix = spans.empty() ? "--" : "\r\n--";
    prefix.append(boundary).append("\r\n");
    if (type != nullptr) appendHeaderLine(prefix, "Content-Type", *type);
    appendHeaderLine(prefix, "Content-Range", contentRange(r, size));
    prefix.append("\r\n");
    spans.push_back(FileSpan{std::move(prefix), r.first, r.length});
  }
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.writeHeader(206);
  w.sendFile(std::move(fd), std::move(spans), "\r\n--" + boundary + "--\r\n");
}

void redirectDirectory(ResponseWriter& w, const Request& req) {
  const std::string_view path = req.path;
  // A path that already ends in "/" would only grow by another element: we list no
  // directories.
  if (path.empty() || path.back() == '/') return fail(w, "403 Forbidden", 403);
  std::string location = pathEscape(path.substr(path.rfind('/') + 1));
  // A colon in the first element of a relative reference would read as a scheme.
  if (location.find(':') != std::string::npos) location.insert(0, "./");
  location.push_back('/');
  if (!req.rawQuery.empty()) location.append("?").append(req.rawQuery);
  w.header().set("Location", location);
  w.writeHeader(301);
}

// The date of the file this thread served last is often the next one's too.
const std::optional<std::string>& modifiedText(std::int64_t sec) {
  thread_local std::int64_t cachedSec = 0;
  thread_local std::optional<std::string> text;
  if (!text || sec != cachedSec) {
    text = formatHttpDate(sec);
    cachedSec = sec;
  }
  return text;
}

void notModified(ResponseWriter& w) {
  // A 304 carries the validators but no description of a body.
  for (const std::string_view h : {"Content-Type", "Content-Length", "Content-Encoding"}) {
    w.header().erase(h);
  }
  w.writeHeader(304);
}

}  // namespace

void serveFile(ResponseWriter& w, const Request& req, UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return serveOpenError(w, errno);
  if (S_ISDIR(st.st_mode)) return redirectDirectory(w, req);
  if (!S_ISREG(st.st_mode)) return fail(w, "403 Forbidden", 403);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // The epoch stands for "no time known"; a year past 9999 cannot be written.
  std::optional<std::int64_t> modSec;
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) {
    if (const auto& text = modifiedText(st.st_mtim.tv_sec)) {
      modSec = st.st_mtim.tv_sec;
      w.header().set("Last-Modified", *text);
    }
  }
  const bool conditional = asksConditionally(req.headers);
  switch (conditional ? evaluatePreconditions(req, modSec) : Precondition::proceed) {
    case Precondition::notModified:
      return notModified(w);
    case Precondition::failed:
      return fail(w, "412 Precondition Failed", 412);
    case Precondition::proceed:
      break;
  }

  w.header().set("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  RangeSet set = RangeSet::ignore;
  // Some clients send Range on every request; an empty file answers them whole.
  if (const auto range = conditional ? fieldValue(req.headers, "Range") : std::nullopt;
      range && size > 0 && ifRangeHolds(req.headers, modSec)) {
    set = parseRanges(*range, size, ranges);
  }
  switch (set) {
    case RangeSet::unsatisfiable:
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      return fail(w, "416 Range Not Satisfiable", 416);
    case RangeSet::satisfiable:
      if (ranges.size() > 1) return serveMultipart(w, std::move(fd), ranges, size);
      w.header().set("Content-Range", contentRange(ranges.front(), size));
      w.writeHeader(206);
      return w.sendFile(std::move(fd), ranges.front().first, ranges.front().length);
    case RangeSet::ignore:
      break;
  }
  w.sendFile(std::move(fd), 0, size);
}

void serveOpenError(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return fail(w, "404 page not found", 404);
    case EACCES:
    case EPERM:
    case EXDEV:
      return fail(w, "403 Forbidden", 403);
    default:
      return fail(w, "500 Internal Server Error", 500);
  }
}

}  // namespace tidefold::http
