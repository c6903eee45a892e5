/*
 * Builds reply heads and the framing around bodies. serializeHead copies the handler's headers
 * minus the framing ones it owns, adds Date, then picks length, chunked or close framing and the
 * Connection header from the request's version and keep-alive. Every header line here goes through
 * appendHeaderLine, which blanks control bytes; rejectReply and the chunk helpers work without a
 * ResponseWriter.
 */
#include "http/serializer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

#include <boost/beast/http/status.hpp>

#include "http/http_date.h"
#include "http/sniff.h"

namespace tidefold::http {
namespace {

// Statuses below 200, 204 and 304 never carry a body.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void appendStatusLine(std::string& out, int status) {
  if (status == 200) {
    out.append("HTTP/1.1 200 OK\r\n");
    return;
  }
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size()).append("\r\n");
}

// Whether s holds a byte below 0x20 (a tab counts too) or DEL, eight bytes at a time: nearly
// every value has none, and this is on every reply.
bool hasControlByte(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto word = [&](std::size_t at) {
    std::uint64_t x = 0;
    std::memcpy(&x, s.data() + at, 8);
    const std::uint64_t del = x ^ (ones * 0x7F);
    // Per byte, (x - 0x20) & ~x keeps the high bit set only when the byte is below 0x20; XOR with
    // 0x7F turns DEL into zero, caught the same way against 1. Any surviving high bit means a
    // match.
    return ((((x - ones * 0x20) & ~x) | ((del - ones) & ~del)) & highs) != 0;
  };
  if (s.size() < 8) {
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
  }
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    if (word(i)) return true;
  }
  // The last word again, overlapping the one before: no byte-wise tail.
  return s.size() % 8 != 0 && word(s.size() - 8);
}

}  // namespace

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  // One resize and plain copies: this runs for every line of every reply.
  const std::size_t start = out.size();
  // Four extra bytes hold ": " and CRLF.
  out.resize(start + name.size() + value.size() + 4);
  char* p = out.data() + start;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
  const std::size_t at = start + name.size() + 2;
  // The value is rescanned only when a control byte is present; a tab also takes this path but is
  // kept.
  if (!hasControlByte(value)) return;
  for (std::size_t i = at; i < at + value.size(); ++i) {
    const auto u = static_cast<unsigned char>(out[i]);
    if ((u < 0x20 && u != '\t') || u == 0x7F) out[i] = ' ';
  }
}

std::string_view httpDate() {
  thread_local std::time_t cachedSec = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  // An empty text (formatting failed) is retried on the next call. The view stays valid until this
  // thread's next call in a later second.
  if (now != cachedSec || text.empty()) {
    text = formatHttpDate(now).value_or("");
    cachedSec = now;
  }
  return text;
}

ReplyHead serializeHead(const ResponseWriter& w, const RequestFacts& facts, bool streamed,
                        std::string_view firstBytes, std::string room) {
  ReplyHead head;
  const int status = w.status();
  const Headers& hs = w.sentHeaders();
  std::string& out = head.bytes;
  // Clearing room after taking it lets its allocation hold the new head.
  out = std::move(room);
  out.clear();
  out.reserve(256);
  appendStatusLine(out, status);
  for (const auto& [name, value] : hs.entries()) {
    // Framing is ours.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    appendHeaderLine(out, name, value);
  }
  if (!hs.has("Date")) appendHeaderLine(out, "Date", httpDate());

  head.keepAlive = facts.keepAlive;
  if (bodyAllowed(status)) {
    std::string_view sniffable;
    if (streamed) {
      sniffable = firstBytes;
      // HTTP/1.0 has no chunked coding, so a streamed body there ends by closing the connection.
      if (facts.version >= 11) {
        head.framing = ReplyHead::Framing::chunked;
        appendHeaderLine(out, "Transfer-Encoding", "chunked");
      } else {
        head.framing = ReplyHead::Framing::close;
        head.keepAlive = false;
      }
    } else {
      head.framing = ReplyHead::Framing::length;
      if (w.bodyKind() == ResponseWriter::BodyKind::file) {
        // A file body's length is summed from its spans, never read, so it is not sniffed.
        head.length = w.fileBodyLength();
      } else {
        sniffable = w.body();
        head.length = sniffable.size();
      }
      char digits[24];
      const char* end = std::to_chars(std::begin(digits), std::end(digits), head.length).ptr;
      appendHeaderLine(out, "Content-Length",
                       std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    // A HEAD reply gets the same Content-Length and Content-Type as GET would; only the framing
    // below drops its body.
    if (!sniffable.empty() && !hs.has("Content-Type")) {
      appendHeaderLine(out, "Content-Type", detectContentType(sniffable));
    }
  }
  if (facts.head || !bodyAllowed(status)) head.framing = ReplyHead::Framing::none;

  if (!head.keepAlive) {
    appendHeaderLine(out, "Connection", "close");
  } else if (facts.version < 11) {
    appendHeaderLine(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  return head;
}

void appendChunkSize(std::string& out, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  std::size_t k = 0;
  // Digits come out lowest first and are written reversed; do-while gives "0" for zero. Example:
  // 300 is 0x12c, stored c, 2, 1, written "12c".
  do {
    digits[k++] = kHex[n & 0xF];
    n >>= 4;
  } while (n != 0);
  while (k > 0) out.push_back(digits[--k]);
  out.append("\r\n");
}

void appendChunk(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;
  appendChunkSize(out, bytes.size());
  out.append(bytes).append("\r\n");
}

std::string rejectReply(int status, std::string_view text) {
  const std::string body = std::to_string(status) + " " + std::string(text);
  std::string out;
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  // Example: 400 with "Bad Request: bad header" gives reason "Bad Request", body "400 Bad Request:
  // bad header" and Content-Length 27.
  out.append(text.substr(0, text.find(':'))).append("\r\n");
  appendHeaderLine(out, "Content-Type", "text/plain; charset=utf-8");
  appendHeaderLine(out, "Date", httpDate());
  appendHeaderLine(out, "Connection", "close");
  appendHeaderLine(out, "Content-Length", std::to_string(body.size()));
  out.append("\r\n").append(body);
  return out;
}

}  // namespace tidefold::http
