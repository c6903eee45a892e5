/*
 * Maps a request to a route. Its path is first canonicalized, and a path that is not canonical
 * gets a 301 to its clean form instead of a route. Other paths match exact patterns in
 * registration order, then the "/" catch-all. Registration must finish before lookups, and
 * answerRefusalsWith reaches only routes already added.
 */
#include "http/router.h"

#include "base/path.h"
#include "base/url.h"

namespace tidefold::http {
namespace {

// Escapes the five HTML-special characters so the redirect target can sit inside a double-quoted
// href attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string np = cleanPath(p);
  // A trailing '/' the client sent is kept (the root aside), because "/x" and "/x/" are different
  // exact patterns.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void Router::handle(std::string pattern, Handler handler, Blocking blocking, std::size_t maxBody,
                    HalfClose halfClose) {
  BlockingTest blocks;
  // Blocking::no leaves the test empty, which Route reads as never blocking.
  if (blocking != Blocking::no) blocks = [](const Request&) { return true; };
  add(Route{std::move(pattern), std::move(handler), std::move(blocks),
            blocking == Blocking::waitsForSlots, maxBody, halfClose});
}

void Router::handle(std::string pattern, Handler handler, BlockingTest blocks,
                    std::size_t maxBody) {
  add(Route{std::move(pattern), std::move(handler), std::move(blocks), false, maxBody});
}

void Router::answerRefusalsWith(std::string_view pattern, ErrorReply reply) {
  if (pattern == "/") {
    fallback_.errorReply = std::move(reply);
    return;
  }
  for (Route& r : exact_) {
    if (r.pattern == pattern) r.errorReply = reply;
  }
}

void Router::add(Route r) {
  if (r.pattern == "/") {
    // A later "/" replaces the whole fallback, including an errorReply set on it before.
    fallback_ = std::move(r);
  } else {
    exact_.push_back(std::move(r));
  }
}

const Route* Router::route(const Request& req, ResponseWriter& w) const {
  // A CONNECT target names a host, not a path, so it is never cleaned or redirected.
  if (req.method != "CONNECT") {
    const std::string clean = cleanRequestPath(req.path);
    if (clean != req.path) {
      std::string location = pathEscape(clean);
      if (!req.rawQuery.empty()) location.append("?").append(req.rawQuery);
      w.header().set("Location", location);
      if (req.method == "GET" || req.method == "HEAD") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
      }
      w.writeHeader(301);
      if (req.method == "GET") {
        w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
      }
      return nullptr;
    }
  }
  // With duplicate patterns the first one registered wins.
  for (const Route& r : exact_) {
    if (r.pattern == req.path) return &r;
  }
  // Without a catch-all this is nullptr with nothing written to w, unlike the redirect case.
  return fallback_.handler ? &fallback_ : nullptr;
}

}  // namespace tidefold::http
