// Whole requests: arbitrary bytes, split into reads at arbitrary points, go through the same
// parse, dispatch and body pipe code the server uses, against the real routes over a small temp
// tree. Every reply must be well formed (a status line, header lines without stray control bytes, a
// body whose framing matches its head), and replies come in request order.
//
// The versions are of a binary type, so no diff process slows the fuzzer down.
//
// Input: the first two bytes seed the read sizes; the rest is what the client sends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/routes.h"
#include "base/roots.h"
#include "history/diff_runner.h"
#include "http/body_pipe.h"
#include "http/conversation.h"
#include "http/dispatch.h"
#include "http/serializer.h"

namespace {

using namespace tidefold;
using namespace tidefold::http;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "request_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

struct Tree {
  Roots roots;
  Tree() {
    char tmpl[] = "/tmp/tf-reqfuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    const std::string base = tmpl;
    roots.mountRoot = base + "/mnt";
    roots.snapshotRoot = base + "/snap";
    write(roots.mountRoot + "/home/u1/a.bin", "live\n");
    write(roots.snapshotRoot + "/u1.1/home/a.bin", "one\n");
    write(roots.snapshotRoot + "/u1.2/a.bin", "two\n");
  }
  static void write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
};

std::string fileBody(const ResponseWriter& w) {
  std::string out;
  for (const FileSpan& s : w.fileSpans()) {
    out.append(s.prefix);
    std::string buf(s.length, '\0');
    const ssize_t n = ::pread(w.file().get(), buf.data(), buf.size(), static_cast<off_t>(s.offset));
    if (n != static_cast<ssize_t>(s.length)) fail("file span outside the file");
    out.append(buf);
  }
  return out.append(w.fileSuffix());
}

// Appends the whole reply for w and returns whether the connection stays open.
bool emit(std::string& out, ResponseWriter& w, const RequestFacts& facts) {
  const ReplyHead head = serializeHead(w, facts);
  out.append(head.bytes);
  if (head.framing == ReplyHead::Framing::length) {
    out.append(w.bodyKind() == ResponseWriter::BodyKind::file ? fileBody(w)
                                                              : std::string(w.body()));
  }
  return head.keepAlive;
}

// Runs the handler as a worker does: a long body goes through the server's own pipe, drained as
// the connection would drain it.
bool handle(std::string& out, const Route& route, const Request& req, const RequestFacts& facts,
            std::size_t window) {
  static const std::atomic<bool> notStopping{false};
  BodyPipe* pipe = nullptr;
  auto drain = [&out, &pipe] {
    for (const std::string& piece : pipe->takeQueued()) {
      out.append(piece);
      pipe->written(piece.size());
    }
  };
  BodyPipe real(facts, window, drain, nullptr, notStopping);
  pipe = &real;
  ResponseWriter w(&real, real.token());
  const bool ok = runHandler(route, w, req);
  if (!w.streamed()) return emit(out, w, facts);
  real.finish(w, ok);
  drain();
  return real.keepAlive();
}

// Reads one reply from the front of rest; checks it against what was asked.
void checkReply(std::string_view& rest, bool head) {
  const std::size_t end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos) fail("reply head not terminated", rest.substr(0, 200));
  std::string_view block = rest.substr(0, end + 2);
  rest.remove_prefix(end + 4);
  if (block.size() < 13 || block.substr(0, 9) != "HTTP/1.1 ") fail("bad status line", block);
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (block[i] < '0' || block[i] > '9') fail("bad status code", block);
    status = status * 10 + (block[i] - '0');
  }
  block.remove_prefix(block.find("\r\n") + 2);
  long long length = -1;
  bool chunked = false;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) fail("bad header line", line);
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) fail("control byte in a header", line);
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (equalsIgnoreCase(name, "Content-Length")) {
      if (length >= 0) fail("two Content-Length headers");
      length = std::stoll(std::string(value));
    }
    if (equalsIgnoreCase(name, "Transfer-Encoding")) chunked = value == "chunked";
  }
  if (status == 100) return;  // an interim reply; the real one follows
  const bool noBody = head || status == 204 || status == 304 || status < 200;
  if (noBody) return;
  if (chunked) {
    for (;;) {
      const std::size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) fail("chunk size line missing");
      const unsigned long long n = std::stoull(std::string(rest.substr(0, eol)), nullptr, 16);
      rest.remove_prefix(eol + 2);
      if (n == 0) {
        if (rest.substr(0, 2) != "\r\n") fail("last chunk not terminated");
        rest.remove_prefix(2);
        return;
      }
      if (rest.size() < n + 2 || rest.substr(n, 2) != "\r\n") fail("chunk shorter than its size");
      rest.remove_prefix(n + 2);
    }
  }
  if (length < 0) {
    rest = {};  // close-delimited: the rest is this body
    return;
  }
  if (rest.size() < static_cast<std::size_t>(length)) fail("body shorter than Content-Length");
  rest.remove_prefix(static_cast<std::size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tree tree;
  static DiffRunner diffs;
  static const Router router = makeRouter(tree.roots, diffs);
  if (size < 2) return 0;
  std::uint32_t seed = data[0] | (data[1] << 8);
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  static const ConnectionLimits limits = serverOptions().connection;
  Conversation conv(router, limits);
  std::string out;
  std::vector<bool> heads;  // per reply, in order: was it a HEAD request
  std::size_t fed = 0;
  bool open = true;
  while (open) {
    Conversation::Step s = conv.next();
    switch (s.kind) {
      case Conversation::Step::Kind::readMore: {
        if (fed == input.size()) {
          open = false;
          break;
        }
        seed = seed * 1103515245U + 12345U;
        const std::size_t n = std::min<std::size_t>(input.size() - fed, 1 + (seed >> 16) % 512);
        std::copy_n(input.data() + fed, n, conv.prepareInput(n));
        conv.commitInput(n);
        fed += n;
        break;
      }
      case Conversation::Step::Kind::sendContinue:
        out.append(Conversation::kContinue);
        heads.push_back(false);
        break;
      case Conversation::Step::Kind::respond:
        heads.push_back(conv.facts().head);
        open = emit(out, s.reply, conv.facts());
        break;
      case Conversation::Step::Kind::handle: {
        heads.push_back(conv.facts().head);
        open = handle(out, *s.route, s.request, conv.facts(), limits.streamWindow);
        break;
      }
      case Conversation::Step::Kind::reject:
        heads.push_back(false);
        out.append(s.bytes);
        open = false;
        break;
    }
  }

  std::string_view rest = out;
  for (const bool head : heads) checkReply(rest, head);
  if (!rest.empty()) fail("bytes after the last reply", rest.substr(0, 200));
  return 0;
}
