// Turns a handler's reply into the bytes of its head and decides how its body is framed. Pure:
// no I/O, so every framing rule is unit-tested without a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace tidefold::http {

// What the reply depends on from its request.
struct RequestFacts {
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = true;  // the request allows the connection to stay open
  bool head = false;      // a HEAD request: headers only
};

struct ReplyHead {
  enum class Framing {
    none,     // no body bytes follow
    length,   // exactly `length` bytes follow
    chunked,  // chunks follow, then the last chunk
    close,    // bytes follow until the connection closes
  };
  std::string bytes;  // status line and header block, ending with the empty line
  Framing framing = Framing::none;
  std::uint64_t length = 0;
  bool keepAlive = true;  // the connection stays open after this reply
};

// The head for w as it stands. streamed: w's body is sent while it is written, starting with
// firstBytes (used only for sniffing a missing Content-Type). The head's bytes are written into
// room's memory.
ReplyHead serializeHead(const ResponseWriter& w, const RequestFacts& facts, bool streamed = false,
                        std::string_view firstBytes = {}, std::string room = {});

// "name: value" and CRLF. No control byte other than tab gets through (each becomes a space): a CR
// or LF from a file name would split the reply, or a multipart body's part.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value);

// One chunk of a chunked body ("" gives nothing: an empty chunk would end the body).
void appendChunk(std::string& out, std::string_view bytes);
// The line that starts a chunk of n bytes.
void appendChunkSize(std::string& out, std::size_t n);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A complete reply that ends the connection, for requests that cannot be read. The status line's
// reason is text up to any ":"; the body is the status and the whole text.
std::string rejectReply(int status, std::string_view text);

// The Date header's value for now, cached per thread for a second.
std::string_view httpDate();

}  // namespace tidefold::http
