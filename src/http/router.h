// Exact-path routes plus the catch-all "/". Built before serving starts and only read afterwards,
// so concurrent lookups need no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace tidefold::http {

using Handler = std::function<void(ResponseWriter&, const Request&)>;
// How a route's own error replies look, for the refusals the HTTP layer makes on its behalf (a
// full queue): a page that reads its endpoint's errors as JSON must get JSON.
using ErrorReply = std::function<void(ResponseWriter&, std::string_view msg, int code)>;

// Whether a handler may block (disk walks, child processes). Blocking handlers run on worker
// threads so they never stall other connections; the rest run on the I/O thread. waitsForSlots:
// blocking work that may wait a long while for a shared resource (diff runs, another holder's
// lock); it has worker threads of its own, so quick blocking work never queues behind it.
enum class Blocking { no, yes, waitsForSlots };
// What a client's FIN (it closes its side) before its reply has started means: it has gone, and
// its work stops; or it still waits for the answer (work that must not stop halfway on its own).
enum class HalfClose { gone, waits };
// The same decided per request, for a route whose cheap requests need no worker.
using BlockingTest = std::function<bool(const Request&)>;

struct Route {
  std::string pattern;
  Handler handler;
  BlockingTest blocks;  // empty: never blocks
  bool waitsForSlots = false;
  // Request body bytes kept for the handler; the rest is read and dropped (Request::bodyTruncated).
  // Routes that read no body keep none, so a large body costs no memory.
  std::size_t maxBody = 0;
  HalfClose halfClose = HalfClose::gone;
  ErrorReply errorReply = plainError;
};

// The canonical form of a request path: rooted, lexically cleaned, a trailing "/" kept.
std::string cleanRequestPath(std::string_view path);

class Router {
 public:
  // pattern "/" is the catch-all; any other pattern matches its path exactly.
  void handle(std::string pattern, Handler handler, Blocking blocking = Blocking::no,
              std::size_t maxBody = 0, HalfClose halfClose = HalfClose::gone);
  void handle(std::string pattern, Handler handler, BlockingTest blocks, std::size_t maxBody = 0);

  // Refusals the HTTP layer makes for pattern's requests are written by reply.
  void answerRefusalsWith(std::string_view pattern, ErrorReply reply);

  // The route for req. When req's path is not clean, writes the redirect to w and returns nullptr.
  const Route* route(const Request& req, ResponseWriter& w) const;

 private:
  void add(Route r);

  std::vector<Route> exact_;
  Route fallback_;
};

}  // namespace tidefold::http
