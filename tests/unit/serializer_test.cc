// Reply heads and body framing, without a socket.
#include "http/serializer.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace tidefold::http {
namespace {

// The head's header lines, without the status line and the Date.
std::string headers(const ReplyHead& h) {
  // Skips the status line, then stops when only the closing "\r\n" remains. Lines are joined with
  // "|", and Date is dropped because its value changes with the clock.
  std::string out;
  std::string_view rest = h.bytes;
  rest.remove_prefix(rest.find("\r\n") + 2);
  while (rest.size() > 2) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    if (!line.starts_with("Date: ")) out.append(line).append("|");
    rest.remove_prefix(eol + 2);
  }
  return out;
}

// Version 11 stands for HTTP/1.1 and 10 for 1.0. HEAD keeps the body's length but sends no body. A
// 1.0 request cannot take chunked encoding, so a streamed reply is framed by closing the
// connection and keepAlive is false. Content-Type follows the body: "hi" gives text/plain,
// "<html>" gives text/html, and an empty body gives none.
TEST(Serializer, FramingTable) {
  const struct {
    const char* name;
    unsigned version;
    bool keepAlive;
    bool head;
    int status;
    const char* body;
    bool streamed;
    ReplyHead::Framing framing;
    const char* headers;
    bool keep;
  } cases[] = {
      {"1.1 body", 11, true, false, 200, "hi", false, ReplyHead::Framing::length,
       "Content-Length: 2|Content-Type: text/plain; charset=utf-8|", true},
      {"1.1 close", 11, false, false, 200, "hi", false, ReplyHead::Framing::length,
       "Content-Length: 2|Content-Type: text/plain; charset=utf-8|Connection: close|", false},
      {"1.0 keep-alive", 10, true, false, 200, "", false, ReplyHead::Framing::length,
       "Content-Length: 0|Connection: keep-alive|", true},
      {"HEAD keeps the length", 11, true, true, 200, "<html>", false, ReplyHead::Framing::none,
       "Content-Length: 6|Content-Type: text/html; charset=utf-8|", true},
      {"304 has no body", 11, true, false, 304, "", false, ReplyHead::Framing::none, "", true},
      {"204 has no body", 11, true, false, 204, "", false, ReplyHead::Framing::none, "", true},
      {"1.1 streamed", 11, true, false, 200, "[1]", true, ReplyHead::Framing::chunked,
       "Transfer-Encoding: chunked|Content-Type: text/plain; charset=utf-8|", true},
      {"1.0 streamed", 10, true, false, 200, "[1]", true, ReplyHead::Framing::close,
       "Content-Type: text/plain; charset=utf-8|Connection: close|", false},
      {"HEAD streamed", 11, true, true, 200, "[1]", true, ReplyHead::Framing::none,
       "Transfer-Encoding: chunked|Content-Type: text/plain; charset=utf-8|", true},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    w.writeHeader(c.status);
    if (!c.streamed) w.write(c.body);
    const ReplyHead h = serializeHead(w, {c.version, c.keepAlive, c.head}, c.streamed, c.body);
    EXPECT_EQ(h.framing, c.framing) << c.name;
    EXPECT_EQ(headers(h), c.headers) << c.name;
    EXPECT_EQ(h.keepAlive, c.keep) << c.name;
    // The status line always says HTTP/1.1, even when the request was 1.0.
    EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name;
    EXPECT_TRUE(h.bytes.ends_with("\r\n\r\n")) << c.name;
    // Written into the memory of an earlier, longer head: nothing of that one is left.
    const ReplyHead again =
        serializeHead(w, {c.version, c.keepAlive, c.head}, c.streamed, c.body,
                      "HTTP/1.1 404 Not Found\r\nX-Old: " + std::string(300, 'o') + "\r\n\r\n");
    EXPECT_EQ(headers(again), c.headers) << c.name;
    EXPECT_EQ(again.bytes.substr(0, again.bytes.find("\r\n")),
              h.bytes.substr(0, h.bytes.find("\r\n")))
        << c.name;
  }
}

// The handler's Content-Length, Transfer-Encoding and Connection headers are dropped, and a
// computed Content-Length of 2 is appended. The 19-byte value has CR, LF, NUL and DEL turned into
// spaces, so no Set-Cookie line can form. Its length is given explicitly because of the embedded
// NUL.
TEST(Serializer, HandlerFramingHeadersAreReplacedAndValuesCannotSplitTheHead) {
  ResponseWriter w;
  w.header().set("Content-Length", "999");
  w.header().set("Transfer-Encoding", "gzip");
  w.header().set("Connection", "upgrade");
  w.header().set("Content-Type", "application/json");
  w.header().set("X-Name", std::string("a\r\nSet-Cookie: x\0b\x7f", 19));
  w.write("{}");
  const ReplyHead h = serializeHead(w, {11, true, false});
  EXPECT_EQ(headers(h),
            "Content-Type: application/json|X-Name: a  Set-Cookie: x b |Content-Length: 2|");
}

// Every byte value at every place of values that end inside, at and past 8-byte words: only
// control bytes other than tab, and DEL, become spaces.
TEST(Serializer, HeaderValuesLoseEveryControlByteWherever) {
  // Sizes from 1 to 19 put the changed byte before, at and past the 8- and 16-byte boundaries. In
  // the expected line, offset 3 skips the "N: " prefix.
  for (std::size_t size = 1; size <= 19; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string value(size, 'v');
        value[at] = static_cast<char>(b);
        std::string want = "N: " + value + "\r\n";
        if ((b < 0x20 && b != '\t') || b == 0x7F) want[3 + at] = ' ';
        std::string out;
        appendHeaderLine(out, "N", value);
        ASSERT_EQ(out, want) << "size " << size << " at " << at << " byte " << b;
      }
    }
  }
}

// Each part is a prefix with a file offset and a length. The total is 5+10 for the first part, 7+5
// for the second and 9 for the trailer, which gives 36. /dev/null is empty, so the length must
// come from the declared ranges and not from the file's size.
TEST(Serializer, FileBodyLengthIsTheSumOfItsParts) {
  ResponseWriter w;
  w.header().set("Content-Type", "application/octet-stream");
  w.sendFile(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
             {{"--b\r\n", 0, 10}, {"\r\n--b\r\n", 20, 5}}, "\r\n--b--\r\n");
  const ReplyHead h = serializeHead(w, {11, true, false});
  EXPECT_EQ(h.framing, ReplyHead::Framing::length);
  EXPECT_EQ(h.length, 5U + 10 + 7 + 5 + 9);
  EXPECT_EQ(headers(h), "Content-Type: application/octet-stream|Content-Length: 36|");
}

TEST(Serializer, ChunksAndRejections) {
  std::string out;
  // The empty chunk adds no bytes. If it wrote a terminator, the output would not start with 300
  // in hex ("12c") and the size would not be 5+300+2.
  appendChunk(out, "");
  appendChunk(out, std::string(300, 'x'));
  EXPECT_EQ(out.substr(0, 5), "12c\r\n");
  EXPECT_EQ(out.size(), 5 + 300 + 2U);

  // A rejection closes the connection, and its body is the status followed by the message.
  const std::string r = rejectReply(400, "Bad Request: missing required Host header");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n\r\n400 Bad Request: missing required Host header"));
}

}  // namespace
}  // namespace tidefold::http
