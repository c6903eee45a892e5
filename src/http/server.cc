#include "http/server.h"

#include <dirent.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "base/constants.h"
#include "base/os.h"
#include "base/sys.h"
#include "http/session.h"
#include "http/worker_pool.h"

namespace tidefold::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// How often a listener that has paused for the descriptor reserve looks again.
constexpr std::chrono::milliseconds kReserveRecheck{20};

// Descriptors this process has open.
std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    n = n >= 3 ? n - 3 : 0;  // ".", ".." and the directory's own
  }
  return n;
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
  Impl(const Router& router, const ServerOptions& options, WorkerPool::ThreadStarter starter)
      : limits(options.connection),
        descriptorReserve(options.descriptorReserve),
        tenantHeader(options.tenantHeader),
        tenants(options.waitingPerTenant),
        input(options.sharedInput != 0 ? options.sharedInput : SIZE_MAX),
        shared{router,      limits,       pool,
               waitingPool, tenants,      disk,
               input,       tenantHeader, options.retryAfterSeconds},
        contexts(makeContexts(options.ioThreads)),
        pool(options.handlerThreads, options.workerIdleExit, starter, options.parkedHandlers,
             options.maxQueuedTasks),
        waitingPool(options.waitingHandlerThreads, options.workerIdleExit, std::move(starter),
                    options.parkedHandlers, options.maxQueuedTasks),
        disk(options.diskThreads, options.maxQueuedTasks, options.workerIdleExit,
             options.disk != nullptr ? *options.disk : Os::real()) {
    for (auto& c : contexts) guards.emplace_back(c->get_executor());
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned n) {
    if (n == 0) n = std::max(1U, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  asio::io_context& main() { return *contexts.front(); }

  // Whether one more connection leaves the reserve of descriptors free.
  bool roomForConnection() const {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return true;
    const std::size_t limit = lim.rlim_cur;
    // Half of what is left beyond the descriptors held from the start, which neither side can use.
    const std::size_t spare = limit > baselineFds ? limit - baselineFds : 0;
    const std::size_t reserve = std::min(descriptorReserve, spare / 2);
    return baselineFds + shared.liveSessions.load() + reserve < limit;
  }

  void accept() {
    if (!roomForConnection()) {
      // Waiting connections stay in the listen queue until one closes.
      retryTimer.expires_after(kReserveRecheck);
      retryTimer.async_wait([this](error_code tec) {
        if (!tec) accept();
      });
      return;
    }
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
                                             : std::min(retryDelay * 2, acceptRetryMax);
        retryTimer.expires_after(retryDelay);
        retryTimer.async_wait([this](error_code tec) {
          if (!tec) accept();
        });
        return;
      }
      retryDelay = {};
      startSession(std::move(socket), shared);
      accept();
    });
  }

  void stopAll() {
    for (auto& c : contexts) c->stop();
  }

  // Looks now and then whether every connection has ended; past the deadline the rest are cut.
  void awaitConnections(std::chrono::steady_clock::time_point deadline) {
    if (shared.connections->empty() || std::chrono::steady_clock::now() >= deadline) {
      shared.stopping = true;
      stopAll();
      return;
    }
    drainTimer.expires_after(std::chrono::milliseconds(20));
    drainTimer.async_wait([this, deadline](error_code ec) {
      if (!ec) awaitConnections(deadline);
    });
  }

  const ConnectionLimits limits;
  const std::size_t descriptorReserve;
  std::size_t baselineFds = 0;  // open before the first connection
  const std::string tenantHeader;
  // Outlive the io_contexts and the pools: a session or task destroyed with them still counts
  // itself out of these. The pools are only named here, not used, before they exist.
  TenantCounts tenants;
  InputBudget input;
  SessionShared shared;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::size_t nextContext = 0;
  tcp::acceptor acceptor{main()};
  asio::steady_timer retryTimer{main()};
  asio::steady_timer drainTimer{main()};
  std::chrono::milliseconds retryDelay{0};
  std::string addrText;
  MaybeError fatal;
  // Destroyed first: joins the workers while the io_contexts still exist.
  WorkerPool pool;
  WorkerPool waitingPool;
  DiskFetcher disk;
};

Server::Server(const Router& router, const ServerOptions& options,
               WorkerPool::ThreadStarter starter)
    : impl_(std::make_unique<Impl>(router, options, std::move(starter))) {
  // sendfile has no MSG_NOSIGNAL: a client that leaves mid-download would end the whole process
  // with SIGPIPE. The write fails with EPIPE instead, and only that connection ends. Children
  // (diff) are spawned with default signal handling.
  (void)std::signal(SIGPIPE, SIG_IGN);
}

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
  im.baselineFds = openDescriptors();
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
  im.shared.stopping = true;
  asio::post(im.main(), [&im] {
    error_code ignored;
    im.acceptor.close(ignored);
    im.retryTimer.cancel();
  });
  im.stopAll();
}

void Server::shutdown(std::chrono::milliseconds grace) {
  Impl& im = *impl_;
  im.shared.draining = true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::post(im.main(), [&im, deadline] {
    error_code ignored;
    im.acceptor.close(ignored);
    im.retryTimer.cancel();
    im.shared.connections->closeIdle();
    im.awaitConnections(deadline);
  });
}

}  // namespace tidefold::http
