#include "http/server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/constants.h"
#include "base/sys.h"
#include "base/url.h"
#include "http/sniff.h"
#include "http/worker_pool.h"

namespace tidefold::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The Date header, formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSec = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSec = now;
  }
  return {buf, len};
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Splits the request target into its decoded path and raw query. False when the target is not
// one a server accepts.
bool splitTarget(std::string_view target, std::string_view method, std::string& path,
                 std::string& rawQuery) {
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else if (const auto scheme = target.find("://");
             scheme != std::string_view::npos && scheme > 0) {
    // absolute-form: the path starts after the authority.
    rest = target.substr(scheme + 3);
    const auto start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view{} : rest.substr(start);
  } else if (method == "CONNECT") {
    rest = {};  // authority-form
  } else {
    return false;
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto decoded = unescape(rest, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

bool temporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// System errors read like every other error of the service; others as Boost words them.
std::string errorText(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
}

struct Shared {
  const Router& router;
  WorkerPool pool{maxHandlerThreads};
};

// One connection: read a request, answer it, read the next. Only one operation is outstanding at
// a time and all of them run on the connection's io_context, which one thread runs.
class Session : public std::enable_shared_from_this<Session> {
  static constexpr std::size_t kKeptBufferBytes = std::size_t{16} * 1024;

 public:
  Session(tcp::socket socket, Shared& shared) : socket_(std::move(socket)), shared_(shared) {}

  void start() { readHeader(); }
  asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  void readHeader() {
    // Nor a buffer that once held a huge header block.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    parser_->body_limit(maxBodyBytes);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    if (parser_->is_done()) return dispatch();
    const auto& req = parser_->get();
    const auto expect = req[bhttp::field::expect];
    if (req.version() >= 11 && beast::iequals(expect, "100-continue")) {
      // The client waits for this before sending the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code wec, std::size_t) {
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->onReadError(ec);
                        self->dispatch();
                      });
  }

  void onReadError(error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      return close();  // the peer went away or the socket failed
    }
    if (ec == bhttp::error::header_limit) {
      return rejectAndClose(431, "Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return rejectAndClose(413, "Request Entity Too Large");
    rejectAndClose(400, "Bad Request");
  }

  void dispatch() {
    auto msg = parser_->release();
    parser_.reset();

    Request req;
    req.method.assign(msg.method_string());
    req.target.assign(msg.target());
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    head_ = req.method == "HEAD";

    if (version_ >= 11 && msg.count(bhttp::field::host) == 0) {
      return rejectAndClose(400, "Bad Request: missing required Host header");
    }
    if (req.target == "*") {
      if (req.method == "OPTIONS") {
        ResponseWriter w;
        w.header().set("Content-Length", "0");
        w.writeHeader(200);
        return respond(std::move(w));
      }
      return rejectAndClose(400, "Bad Request");
    }
    if (!splitTarget(req.target, req.method, req.path, req.rawQuery)) {
      return rejectAndClose(400, "Bad Request");
    }
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    req.body = std::move(msg.body());

    ResponseWriter w;
    const Route* route = shared_.router.route(req, w);
    if (route == nullptr) {
      if (!w.statusSent()) plainError(w, "404 page not found", 404);
      return respond(std::move(w));
    }
    if (route->blocking == Blocking::no) {
      runHandler(*route, w, req);
      return respond(std::move(w));
    }
    // Blocking work goes to a worker; the answer comes back to this connection's thread.
    shared_.pool.submit([self = shared_from_this(), route, req = std::move(req)]() mutable {
      ResponseWriter w;
      runHandler(*route, w, req);
      asio::post(self->socket_.get_executor(),
                 [self, w = std::move(w)]() mutable { self->respond(std::move(w)); });
    });
  }

  static void runHandler(const Route& route, ResponseWriter& w, const Request& req) {
    try {
      route.handler(w, req);
    } catch (...) {
      // Handlers report errors as values; this only catches what escaped them (e.g. bad_alloc).
      if (!w.statusSent()) plainError(w, "500 Internal Server Error", 500);
    }
  }

  // Serializes the reply by hand (Beast only parses): one header block and the body, written
  // together without copying the body.
  void respond(ResponseWriter w) {
    const int status = w.status();
    const Headers& hs = w.sentHeaders();
    outHead_.clear();
    outHead_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    outHead_.append(reason.data(), reason.size()).append("\r\n");
    for (const auto& [name, value] : hs.entries()) {
      if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection")) {
        continue;  // framing is ours
      }
      appendHeader(name, value);
    }
    if (!hs.has("Date")) appendHeader("Date", httpDate());
    std::string_view body;
    if (w.bodyKind() == ResponseWriter::BodyKind::staticBytes) {
      body = w.body();
    } else {
      outBody_ = w.takeBody();
      body = outBody_;
    }
    if (bodyAllowed(status)) {
      if (!body.empty() && !hs.has("Content-Type")) {
        appendHeader("Content-Type", detectContentType(body));
      }
      appendHeader("Content-Length", std::to_string(body.size()));
    }
    if (!bodyAllowed(status) || head_) body = {};
    if (!keepAlive_) {
      appendHeader("Connection", "close");
    } else if (version_ < 11) {
      appendHeader("Connection", "keep-alive");
    }
    outHead_.append("\r\n");
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(outHead_),
                                                 asio::buffer(body.data(), body.size())};
    asio::async_write(socket_, bufs, [self = shared_from_this()](error_code ec, std::size_t) {
      // An idle connection keeps no reply body.
      self->outBody_ = std::string();
      if (ec) return self->close();
      if (!self->keepAlive_) return self->closeAfterReply();
      self->readHeader();
    });
  }

  void appendHeader(std::string_view name, std::string_view value) {
    outHead_.append(name).append(": ");
    // No control byte other than tab reaches the wire: a CR or LF from a file name would split
    // the reply.
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      outHead_.push_back((u < 0x20 && u != '\t') || u == 0x7F ? ' ' : c);
    }
    outHead_.append("\r\n");
  }

  // Answers a request that cannot be served and ends the connection.
  void rejectAndClose(int status, std::string_view text) {
    auto reply = std::make_shared<std::string>();
    const std::string_view reason = text.substr(0, text.find(':'));
    std::string body = std::to_string(status) + " " + std::string(text);
    *reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::async_write(socket_, asio::buffer(*reply),
                      [self = shared_from_this(), reply](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->closeAfterReply();
                      });
  }

  // Half-closes and drains what the client still sends for a short while, so that the reply is
  // not lost to a reset caused by unread input.
  void closeAfterReply() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drainTimer_.emplace(socket_.get_executor());
    drainTimer_->expires_after(std::chrono::milliseconds(500));
    drainTimer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drainBuf_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > maxHeaderBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ignored;
    if (drainTimer_) drainTimer_->cancel();
    socket_.close(ignored);
  }

  tcp::socket socket_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  std::string outHead_;
  std::string outBody_;
  std::optional<asio::steady_timer> drainTimer_;
  std::array<char, 4096> drainBuf_{};
  std::size_t drained_ = 0;
};

// Splits "host:port" ("[v6]:port" too). Empty host: every interface.
bool parseAddr(std::string_view addr, std::string& host, unsigned short& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  const std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || value > 65535) return false;
  host.assign(h);
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

// One io_context per I/O thread: a connection stays on one thread, so no locks or cross-thread
// wake-ups are needed on the hot path. The acceptor lives on the first and deals connections out
// in turn.
struct Server::Impl {
  explicit Impl(const Router& router, unsigned threads)
      : contexts(makeContexts(threads)), shared{router} {
    for (auto& c : contexts) guards.emplace_back(c->get_executor());
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned n) {
    if (n == 0) n = std::max(1U, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  asio::io_context& main() { return *contexts.front(); }

  void accept() {
    asio::io_context& target = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor.async_accept(target, [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        if (!temporaryAcceptError(ec)) {
          fatal = Error{"accept tcp " + addrText + ": " + errorText(ec), ec.value()};
          stopAll();
          return;
        }
        // Out of descriptors or memory: wait and try again, backing off up to a second.
        retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retryDelay * 2, kMaxRetry);
        retryTimer.expires_after(retryDelay);
        retryTimer.async_wait([this](error_code tec) {
          if (!tec) accept();
        });
        return;
      }
      retryDelay = {};
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(std::move(socket), shared);
      asio::post(session->executor(), [session] { session->start(); });
      accept();
    });
  }

  void stopAll() {
    for (auto& c : contexts) c->stop();
  }

  static constexpr std::chrono::milliseconds kMaxRetry{1000};

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::size_t nextContext = 0;
  tcp::acceptor acceptor{main()};
  asio::steady_timer retryTimer{main()};
  std::chrono::milliseconds retryDelay{0};
  std::string addrText;
  MaybeError fatal;
  Shared shared;  // destroyed first: joins the workers while the io_contexts still exist
};

Server::Server(const Router& router, unsigned ioThreads)
    : impl_(std::make_unique<Impl>(router, ioThreads)) {}

Server::~Server() { stop(); }

MaybeError Server::listen(std::string_view addr) {
  Impl& im = *impl_;
  im.addrText.assign(addr);
  std::string host;
  unsigned short port = 0;
  if (!parseAddr(addr, host, port)) {
    return Error{"listen tcp " + im.addrText + ": invalid address", EINVAL};
  }
  error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
    dualStack = true;
  } else {
    const auto ip = asio::ip::make_address(host, ec);
    if (ec) return Error{"listen tcp " + im.addrText + ": " + errorText(ec), ec.value()};
    ep = tcp::endpoint(ip, port);
  }
  im.acceptor.open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), port);
    dualStack = false;
    im.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Error{"listen tcp " + im.addrText + ": socket: " + errorText(ec), ec.value()};
  if (dualStack) im.acceptor.set_option(asio::ip::v6_only(false), ec);
  im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  im.acceptor.bind(ep, ec);
  if (ec) {
    im.acceptor.close();
    return Error{"listen tcp " + im.addrText + ": bind: " + errorText(ec), ec.value()};
  }
  im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    im.acceptor.close();
    return Error{"listen tcp " + im.addrText + ": listen: " + errorText(ec), ec.value()};
  }
  return std::nullopt;
}

unsigned short Server::port() const {
  error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

MaybeError Server::serve() {
  Impl& im = *impl_;
  im.accept();
  std::vector<std::thread> extra;
  extra.reserve(im.contexts.size() - 1);
  for (std::size_t i = 1; i < im.contexts.size(); ++i) {
    extra.emplace_back([ctx = im.contexts[i].get()] { ctx->run(); });
  }
  im.main().run();
  for (auto& t : extra) t.join();
  return im.fatal;
}

void Server::stop() {
  Impl& im = *impl_;
  asio::post(im.main(), [&im] {
    error_code ignored;
    im.acceptor.close(ignored);
    im.retryTimer.cancel();
  });
  im.stopAll();
}

}  // namespace tidefold::http
