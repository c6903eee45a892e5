// A streamed body through the server's own pipe: whatever the request's version, HEAD or not, and
// however the handler splits its writes (empty ones too), what the connection takes off the pipe
// is one head and then a body whose framing gives back exactly the bytes written.
//
// Input: byte 0 picks the version, HEAD and whether the handler fails; then pieces, each a length
// byte followed by that many bytes.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/body_pipe.h"

namespace {

using namespace tidefold::http;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "body_pipe_fuzz: %s\n", what);
  std::abort();
}

// The body of a chunked message, decoded; fails on anything malformed.
std::string unchunk(std::string_view in, bool& ended) {
  std::string out;
  ended = false;
  while (!in.empty()) {
    const std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos || eol == 0) fail("chunk size line");
    std::size_t n = 0;
    for (const char c : in.substr(0, eol)) {
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) fail("chunk size digit");
      n = n * 16 + static_cast<std::size_t>(v);
    }
    in.remove_prefix(eol + 2);
    if (n == 0) {
      if (in != "\r\n") fail("last chunk");
      ended = true;
      return out;
    }
    if (in.size() < n + 2 || in.substr(n, 2) != "\r\n") fail("chunk data");
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const RequestFacts facts{(data[0] & 1) != 0 ? 10U : 11U, true, (data[0] & 2) != 0};
  const bool ok = (data[0] & 4) == 0;
  static const std::atomic<bool> notStopping{false};
  std::string wire;
  BodyPipe* pipe = nullptr;
  auto drain = [&wire, &pipe] {
    for (const std::string& piece : pipe->takeQueued()) {
      wire.append(piece);
      pipe->written(piece.size());
    }
  };
  BodyPipe real(facts, 64, drain, nullptr, notStopping);
  pipe = &real;
  ResponseWriter w(&real, real.token());

  std::string written;
  std::size_t i = 1;
  bool open = true;
  if (i == size) return 0;  // nothing pushed: no stream begins
  while (i < size && open) {
    const std::size_t n = std::min<std::size_t>(data[i], size - i - 1);
    const std::string piece(reinterpret_cast<const char*>(data) + i + 1, n);
    i += 1 + n;
    written += piece;
    open = real.push(w, piece);
    if (facts.head && open) fail("a HEAD body wanted more");
  }
  w.write("tail");
  written += "tail";
  real.finish(w, ok);
  drain();

  const std::size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos) fail("no head");
  const std::string_view head(wire.data(), end + 4);
  const std::string_view body = std::string_view(wire).substr(end + 4);
  const bool chunked = head.find("Transfer-Encoding: chunked\r\n") != std::string_view::npos;
  if (facts.head) {
    if (!body.empty()) fail("a body after a HEAD head");
    return 0;
  }
  if (chunked != (facts.version == 11)) fail("framing for the version");
  bool ended = false;
  const std::string got = chunked ? unchunk(body, ended) : std::string(body);
  if (chunked && ended != ok) fail("last chunk after a failed handler, or none after success");
  if (got != written) fail("body bytes changed");
  if (real.keepAlive() && (!ok || facts.version == 10)) fail("kept alive after an open end");
  return 0;
}
