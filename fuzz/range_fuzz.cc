// Whatever the Range and conditional headers, file serving answers with one of its statuses,
// every span lies inside the file, and the body's parts agree with their Content-Range lines.
// Input: one byte choosing the file size and method, then header values separated by line feeds
// (Range, If-Range, If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, Range).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/constants.h"
#include "http/file_serving.h"
#include "http/http_date.h"

namespace {

using tidefold::UniqueFd;
using tidefold::http::FileSpan;
using tidefold::http::ResponseWriter;

// The low two bits of byte 0 pick one of these sizes. The empty file is there because it can never
// give 206 or 416; the checks below require fileSize > 0 for both.
constexpr std::array<std::uint64_t, 4> kSizes = {0, 1, 10, 1000};
// Bits 2 and 3 of byte 0 pick the method, so size and method vary independently.
constexpr std::array<const char*, 4> kMethods = {"GET", "HEAD", "POST", "PUT"};
// Lines of the input fill these fields in this order. "Range" appears twice so that one request
// can carry two Range headers.
constexpr std::array<const char*, 7> kFields = {
    "Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since",
    "Range"};

// Each byte depends on its offset, so a span read from the wrong place shows up. For example,
// offset 1 gives (31 + 7) & 0xFF = 38.
char patternAt(std::uint64_t i) { return static_cast<char>((i * 31 + 7) & 0xFF); }

void check(bool ok) {
  if (!ok) std::abort();
}

// In-memory files of each size, modified at Sun, 06 Nov 1994 08:49:37 GMT.
const std::array<int, kSizes.size()>& files() {
  // These files are built once per process and reused by every input. Each run works on a
  // duplicate of one of them.
  static const std::array<int, kSizes.size()> fds = [] {
    std::array<int, kSizes.size()> out{};
    for (std::size_t k = 0; k < kSizes.size(); ++k) {
      out[k] = memfd_create("range-fuzz", MFD_CLOEXEC);
      std::string bytes;
      for (std::uint64_t i = 0; i < kSizes[k]; ++i) bytes.push_back(patternAt(i));
      check(out[k] >= 0 &&
            write(out[k], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
      const timespec ts[2] = {{784111777, 0}, {784111777, 0}};
      // Both timestamps are fixed, so the date conditions always compare against the same time.
      check(futimens(out[k], ts) == 0);
    }
    return out;
  }();
  return fds;
}

// An absent header and an empty one both come back as "", so .empty() checks cover both cases.
std::string field(const ResponseWriter& w, std::string_view name) {
  const std::string* v = w.sentHeaders().find(name);
  return v == nullptr ? std::string() : *v;
}

// The end is inclusive. Offset 2 with length 3 in a 10-byte file gives "bytes 2-4/10". This relies
// on length > 0, which is checked before any call.
std::string contentRange(const FileSpan& s, std::uint64_t size) {
  return "bytes " + std::to_string(s.offset) + "-" + std::to_string(s.offset + s.length - 1) + "/" +
         std::to_string(size);
}

// The body as sent: prefixes, file bytes read back, suffix.
std::string materialise(const ResponseWriter& w) {
  std::string out;
  for (const FileSpan& s : w.fileSpans()) {
    out.append(s.prefix);
    std::string bytes(s.length, '\0');
    // Every byte read back must match patternAt at its absolute offset, not merely have the right
    // count.
    check(pread(w.file().get(), bytes.data(), bytes.size(), static_cast<off_t>(s.offset)) ==
          static_cast<ssize_t>(bytes.size()));
    for (std::uint64_t i = 0; i < s.length; ++i) check(bytes[i] == patternAt(s.offset + i));
    out.append(bytes);
  }
  return out.append(w.fileSuffix());
}

void checkDate(std::string_view text) {
  // Only values that parse are round-tripped. If formatting gives nothing, no check is made.
  const auto t = tidefold::http::parseHttpDate(text, 2026);
  if (!t) return;
  if (const auto back = tidefold::http::formatHttpDate(*t)) {
    check(tidefold::http::parseHttpDate(*back, 2026) == t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t which = data[0] % kSizes.size();
  const std::uint64_t fileSize = kSizes[which];
  tidefold::http::Request req;
  req.method = kMethods[(data[0] >> 2) % kMethods.size()];
  req.path = "/api/download";
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const char* name : kFields) {
    const auto nl = rest.find('\n');
    const std::string_view value = rest.substr(0, nl);
    // Empty lines add no header but still take up their field. For example, "\n\nx" leaves Range
    // and If-Range unset and sets If-Match to "x".
    if (!value.empty()) req.headers.add(name, value);
    checkDate(value);
    // When there is no further line feed, the remaining fields stay unset.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  ResponseWriter w;
  w.header().set("Content-Type", "application/octet-stream");
  // serveFile gets a fresh duplicate, so the descriptor kept in files() is never the one handed
  // over.
  tidefold::http::serveFile(w, req, UniqueFd(fcntl(files()[which], F_DUPFD_CLOEXEC, 0)));

  const int status = w.status();
  const bool fileBody = w.bodyKind() == ResponseWriter::BodyKind::file;
  std::uint64_t spanBytes = 0;
  for (const FileSpan& s : w.fileSpans()) {
    // The bound is written as a subtraction so that offset + length cannot overflow.
    check(s.length > 0 && s.offset < fileSize && s.length <= fileSize - s.offset);
    spanBytes += s.length;
  }
  switch (status) {
    case 200:
      // An empty file gives zero spans, which is why the check is "at most one".
      check(fileBody && w.fileSuffix().empty() && spanBytes == fileSize &&
            w.fileSpans().size() <= 1 && field(w, "Content-Range").empty());
      break;
    case 206: {
      check(fileBody && fileSize > 0 && spanBytes <= fileSize);
      const auto& spans = w.fileSpans();
      if (spans.size() == 1) {
        check(spans[0].prefix.empty() && w.fileSuffix().empty());
        check(field(w, "Content-Range") == contentRange(spans[0], fileSize));
        break;
      }
      // With two or more spans the reply must be multipart, and the count is capped by
      // maxByteRanges.
      check(spans.size() >= 2 && spans.size() <= tidefold::maxByteRanges);
      const std::string type = field(w, "Content-Type");
      const std::string_view lead = "multipart/byteranges; boundary=";
      check(type.starts_with(lead));
      const std::string delimiter = "--" + type.substr(lead.size());
      check(w.fileSuffix() == "\r\n" + delimiter + "--\r\n");
      for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::string& p = spans[i].prefix;
        // The first part starts directly with the delimiter. Each later part is preceded by a CRLF
        // that ends the previous part's data.
        check(p.starts_with((i == 0 ? "" : "\r\n") + delimiter + "\r\n"));
        check(p.ends_with("Content-Range: " + contentRange(spans[i], fileSize) + "\r\n\r\n"));
      }
      break;
    }
    case 304:
      check(!fileBody && w.body().empty());
      break;
    case 412:
      check(!fileBody && w.body() == "412 Precondition Failed\n");
      break;
    case 416:
      check(!fileBody && fileSize > 0 &&
            field(w, "Content-Range") == "bytes */" + std::to_string(fileSize));
      break;
    default:
      std::abort();
  }
  // Content-Length is what the spans add up to, and that is the body the server sends.
  if (fileBody) check(materialise(w).size() == w.fileBodyLength());
  return 0;
}
