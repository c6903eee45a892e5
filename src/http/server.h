// The HTTP/1.1 server. Boost stays behind this header.
//
// Thread-safety: listen() and serve() are called from one thread; stop() may be called from any.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "http/options.h"
#include "http/router.h"
#include "http/worker_pool.h"

namespace tidefold::http {

class Server {
 public:
  // router must outlive the server. starter replaces how worker threads are started (tests make
  // it fail).
  Server(const Router& router, const ServerOptions& options,
         WorkerPool::ThreadStarter starter = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds addr, "host:port": an empty host means every interface (IPv6 and IPv4), port 0 picks a
  // free port. The error text is the failing operation's.
  MaybeError listen(std::string_view addr);
  unsigned short port() const;

  // Serves connections until stop() or a fatal accept failure, which it returns.
  MaybeError serve();
  void stop();
  // An orderly stop, from any thread: accepts no more connections, closes those that wait for a
  // request and each other one after its reply, and calls stop() once none is left or grace
  // has passed. Returns at once.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidefold::http
