#include "http/session.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>

#include "base/constants.h"
#include "base/log.h"
#include "http/body_pipe.h"
#include "http/conversation.h"
#include "http/dispatch.h"
#include "http/serializer.h"
#include "http/socket_io.h"
#include "http/thread_spare.h"

namespace tidefold::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The I/O thread's buffer for reads (readChunk bytes). Made on first use: as a thread_local
// array it would sit in every thread's stack, the worker threads' too, which never read.
char* readBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(readChunk);
  return buf.get();
}

// What a parsed request keeps in memory.
std::size_t requestBytes(const Request& req) {
  std::size_t n = sizeof(Request) + req.method.size() + req.target.size() + req.path.size() +
                  req.rawQuery.size() + req.body.size();
  for (const auto& [name, value] : req.headers.entries()) {
    n += sizeof(std::string) * 2 + name.size() + value.size();
  }
  return n;
}

// One connection: read -> conversation -> dispatch -> write, again while the connection stays
// open, then close. Lives on one I/O thread; a worker reaches it only through posts and the body
// pipe.
class Session : public Connections::Member, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, SessionShared& shared)
      : socket_(std::move(socket)),
        shared_(shared),
        connections_(shared.connections),
        conv_(shared.router, shared.limits, &shared.input),
        out_(shared.disk.os()) {
    ++shared_.liveSessions;
  }
  ~Session() override {
    connections_->remove(this);
    --shared_.liveSessions;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    connections_->add(shared_from_this());
    if (shared_.draining.load()) return close();
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.native_non_blocking(true, ignored);  // sendfile must not block the thread
    guarded([&] {
      read();
      advance();
    });
  }

  void closeWhenIdle() override {
    try {
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->guarded([&] {
          if (self->state_ == State::idle) self->close();
        });
      });
    } catch (const std::exception& e) {
      logLine(std::string("http: connection not told of the stop: ") + e.what());
    }
  }

 private:
  enum class State { idle, busy, closed };
  enum class Timed { none, request, send };  // what timer_ limits

  // No exception leaves a completion handler: it ends this connection alone (a 500 when no reply
  // has started) and is logged once.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      onException(e.what());
    } catch (...) {
      onException("unknown exception");
    }
  }

  void onException(std::string_view what) {
    logLine("http: connection ended after an exception: " + std::string(what));
    if (state_ == State::closed) return;
    if (pipe_) pipe_->markGone();
    if (replyStarted_ || writing_) return close();
    state_ = State::closed;
    try {
      auto reply = std::make_shared<std::string>(rejectReply(500, "Internal Server Error"));
      asio::async_write(
          socket_, asio::buffer(*reply),
          [self = shared_from_this(), reply](error_code, std::size_t) { self->close(); });
    } catch (...) {
      close();
    }
  }

  // ---- Read

  // Keeps one wait for input outstanding while the conversation wants input, also while a request
  // is being answered: a pipelined request is buffered, and a reset is noticed. Bytes are read
  // only once they are there, into a buffer of the thread's, so an idle connection holds none.
  void read() {
    if (reading_ || peerEof_ || state_ == State::closed || !conv_.wantsInput()) return;
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->guarded([&] { self->onReadable(ec); });
    });
  }

  void onReadable(error_code ec) {
    reading_ = false;
    if (state_ == State::closed) {
      if (draining_ && !ec) drain();
      return;
    }
    if (ec) return fail(ec, "wait for input");
    if (!readNow()) return;
    // A client that closes its side before its reply has begun has gone (browsers and proxies
    // do so when the user leaves); only a route whose work must not stop halfway still answers.
    if (peerEof_ && pipe_ && inFlight_ != nullptr && inFlight_->halfClose == HalfClose::gone &&
        !replyStarted_) {
      return fail(asio::error::eof, "read");
    }
    if (state_ == State::idle) advance();
    read();
  }

  // Reads what the socket holds now into the conversation (noting a close of the client's
  // side); false when the connection failed and was closed.
  bool readNow() {
    char* scratch = readBuffer();
    error_code ec;
    while (conv_.wantsInput()) {
      const std::size_t n = tryRecv(socket_.native_handle(), scratch, readChunk, ec);
      if (ec == asio::error::eof) {
        peerEof_ = true;
        return true;
      }
      if (ec == asio::error::would_block) return true;
      if (ec) {
        fail(ec, "read");
        return false;
      }
      conv_.append(scratch, n);
      if (n < readChunk) return true;
    }
    return true;
  }

  // ---- Conversation

  void advance() {
    while (state_ != State::closed) {
      Conversation::Step step = conv_.next();
      if (step.kind != Conversation::Step::Kind::readMore) disarm(Timed::request);
      switch (step.kind) {
        case Conversation::Step::Kind::readMore:
          state_ = State::idle;
          watchRequest();
          if (peerEof_) return close();
          return read();
        case Conversation::Step::Kind::sendContinue:
          state_ = State::busy;
          out_.addView(Conversation::kContinue);
          return write([this] { advance(); });
        case Conversation::Step::Kind::respond:
          state_ = State::busy;
          return sendReply(std::move(step.reply));
        case Conversation::Step::Kind::handle:
          state_ = State::busy;
          return dispatch(*step.route, std::move(step.request));
        case Conversation::Step::Kind::reject:
          state_ = State::busy;
          replyStarted_ = true;
          out_.add(std::move(step.bytes));
          return write([this] { closeAfterReply(); });
      }
    }
  }

  // ---- Time limits

  // A request (head and body) must be whole within its time from its first byte; bytes trickling
  // in do not restart the clock. An idle connection, with no byte of a next request, is not timed.
  void watchRequest() {
    if (!conv_.inRequest()) return disarm(Timed::request);
    if (timed_ != Timed::request && shared_.limits.requestTimeout.count() > 0) {
      arm(Timed::request, shared_.limits.requestTimeout);
    }
  }

  // While a reply waits for room: the clock restarts whenever the socket took bytes.
  void watchSend(bool progressed) {
    if ((timed_ != Timed::send || progressed) && shared_.limits.sendStall.count() > 0) {
      arm(Timed::send, shared_.limits.sendStall);
    }
  }

  void arm(Timed what, std::chrono::milliseconds after) {
    if (!timer_) timer_.emplace(socket_.get_executor());
    timed_ = what;
    // A handler already queued when the timer is set again must not act: it checks the round.
    const unsigned round = ++timerRound_;
    timer_->expires_after(after);
    timer_->async_wait([self = shared_from_this(), round](error_code ec) {
      self->guarded([&] {
        if (!ec && round == self->timerRound_) self->onTimeout();
      });
    });
  }

  void disarm(Timed what) {
    if (timed_ != what || what == Timed::none) return;
    timed_ = Timed::none;
    ++timerRound_;
    timer_->cancel();
  }

  void onTimeout() {
    const Timed what = std::exchange(timed_, Timed::none);
    if (state_ == State::closed) return;
    if (what == Timed::send && writing_) {
      // The client takes nothing: it is treated as gone.
      return fail(asio::error::timed_out, "write");
    }
    if (what == Timed::request && state_ == State::idle && conv_.inRequest()) {
      state_ = State::busy;
      replyStarted_ = true;
      out_.add(rejectReply(408, "Request Timeout"));
      write([this] { closeAfterReply(); });
    }
  }

  // ---- Dispatch

  void dispatch(const Route& route, Request req) {
    if (!runsOnWorker(route, req)) {
      inFlight_ = nullptr;
      ResponseWriter w;
      w.reuseHeaders(std::move(threadSpare<Headers>()));
      runHandler(route, w, req);
      conv_.recycle(std::move(req));
      return sendReply(std::move(w));
    }
    // Nobody would read the answer. A close sent right after the request is looked for first:
    // such work is too dear to start for a client that has gone.
    if (route.halfClose == HalfClose::gone && !peerEof_ && !readNow()) return;
    if (peerEof_ && route.halfClose == HalfClose::gone) return close();
    inFlight_ = &route;
    // The answer comes back to this connection's thread; a long body comes through the pipe.
    WorkerPool& pool = route.waitsForSlots ? shared_.waitingPool : shared_.pool;
    // One tenant's many requests may not hold every thread that waits for diff slots: its
    // newest beyond its share are turned away, never another tenant's. A request that names no
    // tenant is refused by its handler before it waits for anything.
    TenantCounts::Ticket ticket;
    const std::string* tenant = req.headers.find(shared_.tenantHeader);
    if (route.waitsForSlots && tenant != nullptr) {
      ticket = shared_.waitingTenants.enter(*tenant);
      if (!ticket) return sendBusy(route);
    }
    // The request read whole (its head up to a mebibyte, a body) stays in memory while it queues
    // and runs: beyond the free allowance it draws on the input budget until its handler is done,
    // else the queues could hold hundreds of large heads.
    std::shared_ptr<InputBudget::Hold> held;
    if (const std::size_t size = requestBytes(req); size > shared_.limits.freeInput) {
      held = shared_.input.hold(size - shared_.limits.freeInput);
      if (!held) return sendBusy(route);
    }
    auto ex = socket_.get_executor();
    auto wake = [ex, weak = weak_from_this()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->guarded([&] { self->pump(); });
      });
    };
    pipe_ = std::make_shared<BodyPipe>(replyFacts(), shared_.limits.streamWindow, wake, &pool,
                                       shared_.stopping);
    // The ticket and the hold go with the task, when the handler is done: given back before the
    // reply is handed over, so a client that sends its next request as soon as it has read this
    // one's end finds its place and its input budget free again.
    auto done = [ex, self = shared_from_this(), pipe = pipe_, ticket, held](ResponseWriter w,
                                                                            bool ok) mutable {
      ticket.reset();
      held.reset();
      asio::post(ex, [self, pipe, ok, w = std::move(w)]() mutable {
        self->guarded([&] { self->onHandled(pipe, std::move(w), ok); });
      });
    };
    ticket.reset();
    if (!runOnWorker(pool, route, std::move(req), pipe_, std::move(done))) {
      pipe_.reset();
      sendBusy(route);
    }
  }

  // No worker can take the request now (the queue is full, no thread could be started, or its
  // tenant has its share): the client may try again shortly.
  void sendBusy(const Route& route) {
    inFlight_ = nullptr;
    ResponseWriter w;
    w.header().set("Retry-After", std::to_string(shared_.retryAfterSeconds));
    route.errorReply(w, "503 Service Unavailable", 503);
    sendReply(std::move(w));
  }

  void onHandled(const std::shared_ptr<BodyPipe>& pipe, ResponseWriter w, bool ok) {
    if (state_ == State::closed || pipe != pipe_) return;
    if (!w.streamed()) {
      pipe_.reset();
      return sendReply(std::move(w));
    }
    pipe->finish(w, ok);
    pump();
  }

  // ---- Write

  // A reply whose body is whole: in memory, static, or spans of a file.
  void sendReply(ResponseWriter w) {
    ReplyHead head = serializeHead(w, replyFacts(), false, {}, out_.takeRoom());
    replyStarted_ = true;
    const bool keep = head.keepAlive;
    out_.add(std::move(head.bytes));
    if (head.framing != ReplyHead::Framing::none) {
      if (w.bodyKind() == ResponseWriter::BodyKind::file) {
        file_ = w.takeFile();
        for (const FileSpan& span : w.fileSpans()) {
          out_.add(span.prefix);
          out_.addFile(file_.get(), span.offset, span.length);
        }
        out_.add(w.fileSuffix());
      } else if (w.bodyKind() == ResponseWriter::BodyKind::staticBytes) {
        // Not copied: from its memory file when it has one, else from where it lies.
        if (w.staticFd() >= 0) {
          out_.addMemoryFile(w.staticFd(), 0, w.body().size());
        } else {
          out_.addView(w.body());
        }
      } else {
        out_.add(w.takeBody());
      }
    }
    // The thread's spare header lists are the replies' alone.
    Headers& room = threadSpare<Headers>();
    room = w.takeHeaders();
    room.clear(keptHeaderBytes);
    write([this, keep] {
      file_.reset();
      onReplySent(keep);
    });
  }

  // Writes what the pipe holds; when the body is complete, goes on with the next request.
  void pump() {
    if (state_ == State::closed || !pipe_ || writing_) return;
    std::shared_ptr<BodyPipe> pipe = pipe_;
    std::size_t n = 0;
    for (std::string& piece : pipe->takeQueued()) {
      n += piece.size();
      out_.add(std::move(piece));
    }
    if (n == 0) {
      if (pipe->finished()) {
        pipe_.reset();
        onReplySent(pipe->keepAlive());
      }
      return;
    }
    replyStarted_ = true;
    write([this, pipe, n] {
      pipe->written(n);
      pump();
    });
  }

  // Sends the outbox, waiting for room as often as needed, then next(): at once when all went
  // at once, from the event loop after a wait or beneath a few replies sent at once, so a long
  // pipeline of replies does not nest deeper than that.
  template <class Next>
  void write(Next next) {
    writing_ = true;
    error_code ec;
    const std::size_t sent = out_.trySend(socket_.native_handle(), ec);
    if (ec == asio::error::would_block) {
      watchSend(sent > 0);
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(),
                                                   next = std::move(next)](error_code wec) mutable {
        self->guarded([&] {
          if (wec) return self->fail(wec, "wait for room");
          self->write(std::move(next));
        });
      });
      return;
    }
    // Waiting for the disk is not the client's stall.
    disarm(Timed::send);
    if (ec == fileNotCached()) return fetchThenWrite(std::move(next));
    if (ec) return fail(ec, "write");
    if (nestedWrites_ < maxNestedWrites) {
      ++nestedWrites_;
      writing_ = false;
      next();
      --nestedWrites_;
      return;
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), next = std::move(next)]() mutable {
                 self->guarded([&] {
                   self->writing_ = false;
                   next();
                 });
               });
  }

  // The next file bytes are on disk: a disk thread reads them while this thread serves its other
  // connections, and the write goes on here once they are in memory.
  template <class Next>
  void fetchThenWrite(Next next) {
    const Outbox::FileRange cold = out_.coldSpan();
    auto fetched = [ex = socket_.get_executor(), self = shared_from_this(), next]() mutable {
      asio::post(ex, [self, next = std::move(next)]() mutable {
        self->guarded([&] {
          if (self->state_ == State::closed) return;
          self->out_.markFetched();
          self->write(std::move(next));
        });
      });
    };
    if (shared_.disk.fetch(cold.fd, cold.offset, cold.length, std::move(fetched))) return;
    // No disk thread to be had: better late bytes than none.
    out_.markFetched();
    write(std::move(next));
  }

  // While the server stops, every reply says that its connection ends with it.
  RequestFacts replyFacts() const {
    RequestFacts facts = conv_.facts();
    if (shared_.draining.load()) facts.keepAlive = false;
    return facts;
  }

  void onReplySent(bool keepAlive) {
    if (state_ == State::closed) return;
    replyStarted_ = false;
    if (!keepAlive || shared_.draining.load()) return closeAfterReply();
    state_ = State::idle;
    advance();
  }

  // ---- Close

  // The client cannot be reached any more, or the reply cannot be completed: its work stops and
  // the connection ends. A client that leaves, or a socket that fails, is no news; a file that
  // shrank under its reply is.
  void fail(const error_code& ec, std::string_view what) {
    writing_ = false;
    if (ec == fileEndedEarly()) {
      logLine("http: " + std::string(what) + ": file shorter than its announced length");
    }
    if (pipe_) pipe_->markGone();
    close();
  }

  // Half-closes and drains what the client still sends for a short while, so that the reply is
  // not lost to a reset caused by unread input.
  void closeAfterReply() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    draining_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drainTimer_.emplace(socket_.get_executor());
    drainTimer_->expires_after(shared_.limits.drainTime);
    drainTimer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->closeSocket();
    });
    // An outstanding wait drains when it fires.
    if (!reading_) drain();
  }

  void drain() {
    char* sink = readBuffer();
    error_code ec;
    for (;;) {
      drained_ += tryRecv(socket_.native_handle(), sink, readChunk, ec);
      if (drained_ > shared_.limits.maxDrainBytes) return closeSocket();
      if (ec == asio::error::would_block) break;
      if (ec) return closeSocket();  // the client closed too, or the socket failed
    }
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code wec) {
      self->reading_ = false;
      if (wec) return;
      self->drain();
    });
  }

  void close() {
    state_ = State::closed;
    closeSocket();
  }

  void closeSocket() {
    error_code ignored;
    if (drainTimer_) drainTimer_->cancel();
    disarm(timed_);
    socket_.close(ignored);
    out_.clear();
    file_.reset();
  }

  tcp::socket socket_;
  SessionShared& shared_;
  std::shared_ptr<Connections> connections_;
  Conversation conv_;
  State state_ = State::idle;
  bool reading_ = false;
  bool writing_ = false;
  unsigned nestedWrites_ = 0;  // write()s under way that went on at once
  bool peerEof_ = false;
  bool replyStarted_ = false;
  std::shared_ptr<BodyPipe> pipe_;
  const Route* inFlight_ = nullptr;  // the route of the request on a worker
  Outbox out_;
  UniqueFd file_;  // the file a reply's spans come from, open until they are sent
  std::optional<asio::steady_timer> drainTimer_;
  // One timer for the request's and the reply's limits, which never run at once.
  std::optional<asio::steady_timer> timer_;
  Timed timed_ = Timed::none;
  unsigned timerRound_ = 0;
  bool draining_ = false;
  std::size_t drained_ = 0;
};

}  // namespace

void Connections::add(const std::shared_ptr<Member>& m) {
  const std::lock_guard lock(mu_);
  members_.emplace(m.get(), m);
}

void Connections::remove(const Member* m) {
  const std::lock_guard lock(mu_);
  members_.erase(m);
}

void Connections::closeIdle() {
  std::vector<std::shared_ptr<Member>> live;
  {
    const std::lock_guard lock(mu_);
    live.reserve(members_.size());
    for (auto& [key, weak] : members_) {
      if (auto m = weak.lock()) live.push_back(std::move(m));
    }
  }
  // Outside the lock: a member that goes while we hold it removes itself.
  for (auto& m : live) m->closeWhenIdle();
}

bool Connections::empty() {
  const std::lock_guard lock(mu_);
  return members_.empty();
}

void startSession(tcp::socket socket, SessionShared& shared) {
  auto ex = socket.get_executor();
  auto session = std::make_shared<Session>(std::move(socket), shared);
  asio::post(ex, [session] { session->start(); });
}

}  // namespace tidefold::http
