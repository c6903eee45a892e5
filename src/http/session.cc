#include "http/session.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "base/constants.h"
#include "http/conversation.h"
#include "http/serializer.h"

namespace tidefold::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Unsent bytes of a streamed body a connection holds before its producer waits.
constexpr std::size_t kStreamWindow = std::size_t{256} * 1024;
// Bytes read per read call.
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
// sendfile moves at most this much per call, so one large file does not hog the thread.
constexpr std::size_t kSendfileStep = std::size_t{4} * 1024 * 1024;

// The I/O thread's buffer for reads (kReadChunk bytes). Made on first use: as a thread_local
// array it would sit in every thread's stack, the worker threads' too, which never read.
char* readBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(kReadChunk);
  return buf.get();
}

void logLine(std::string_view what) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s http: %.*s\n", stamp, static_cast<int>(what.size()), what.data());
}

// Runs the handler; false when it threw (the reply may be incomplete).
bool runHandler(const Route& route, ResponseWriter& w, const Request& req) {
  try {
    route.handler(w, req);
    return true;
  } catch (const std::exception& e) {
    logLine(std::string("handler for ") + route.pattern + " failed: " + e.what());
  } catch (...) {
    logLine("handler for " + route.pattern + " failed");
  }
  // Handlers report errors as values; this is what escaped them (e.g. bad_alloc). While nothing
  // has reached the client, whatever the handler left is replaced by a plain 500.
  if (!w.streamed()) {
    w = ResponseWriter();
    plainError(w, "500 Internal Server Error", 500);
  }
  return false;
}

class Session;

// A streamed body on its way from a worker (producer) to the connection (consumer). The producer
// blocks while the window is full; once the client is gone every push answers false. While the
// producer waits for its client, its worker is parked in the pool, so clients that do not read
// cannot take every worker.
class BodyPipe final : public BodySink {
 public:
  BodyPipe(std::weak_ptr<Session> session, asio::any_io_executor ex, RequestFacts facts,
           std::stop_source stop, const std::atomic<bool>& stopping, WorkerPool& pool)
      : session_(std::move(session)),
        ex_(std::move(ex)),
        facts_(facts),
        stop_(std::move(stop)),
        stopping_(stopping),
        pool_(pool) {}

  bool push(const ResponseWriter& reply, std::string bytes) override;
  bool hasRoom() override {
    const std::lock_guard lock(mu_);
    const bool room = goneOrStopping() || queued_ <= kStreamWindow;
    setParked(!room);
    return room;
  }
  // Producer side, when its handler has returned.
  void leaveWorker() {
    const std::lock_guard lock(mu_);
    setParked(false);
  }

  // Consumer side, on the connection's thread.
  std::deque<std::string> takeQueued() {
    const std::lock_guard lock(mu_);
    kickPosted_ = false;
    return std::exchange(pieces_, {});
  }
  void written(std::size_t n) {
    {
      const std::lock_guard lock(mu_);
      queued_ -= n;
    }
    cv_.notify_all();
  }
  void markGone() {
    {
      const std::lock_guard lock(mu_);
      gone_ = true;
    }
    stop_.request_stop();
    cv_.notify_all();
  }
  bool gone() {
    const std::lock_guard lock(mu_);
    return gone_;
  }
  bool started() {
    const std::lock_guard lock(mu_);
    return headSent_;
  }
  // After the handler returned: the rest of a streamed body and its end.
  void finish(ResponseWriter& w, bool ok) {
    const std::lock_guard lock(mu_);
    if (!facts_.head && !gone_) {
      queue(w.takeBody());
      // A handler that failed midway leaves the body unterminated, so the client sees it broken.
      if (ok && framing_ == ReplyHead::Framing::chunked) queueRaw(std::string(kLastChunk));
    }
    finished_ = true;
    keepAlive_ = keepAlive_ && ok;
  }
  bool finished() {
    const std::lock_guard lock(mu_);
    return finished_;
  }
  bool keepAlive() {
    const std::lock_guard lock(mu_);
    return keepAlive_;
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  // Called with mu_ held. Once the server stops, nobody will send what is left: the reply ends
  // as if its client had gone, and its work is told to stop (a producer that waits for room
  // would otherwise wait for ever, and the server's shutdown with it).
  bool goneOrStopping() {
    if (!gone_ && stopping_.load()) {
      gone_ = true;
      stop_.request_stop();
    }
    return gone_;
  }

  // Called with mu_ held, on the producer's worker.
  void setParked(bool parked) {
    if (parked == parked_) return;
    parked_ = parked;
    if (parked) {
      pool_.park();
    } else {
      pool_.unpark();
    }
  }

  // Called with mu_ held. Body bytes framed for the wire; the bytes themselves are not copied.
  void queue(std::string bytes) {
    if (bytes.empty() || framing_ == ReplyHead::Framing::none) return;
    if (framing_ == ReplyHead::Framing::chunked) {
      std::string size;
      appendChunkSize(size, bytes.size());
      queueRaw(std::move(size));
      queueRaw(std::move(bytes));
      queueRaw("\r\n");
    } else {
      queueRaw(std::move(bytes));
    }
  }
  void queueRaw(std::string piece) {
    queued_ += piece.size();
    pieces_.push_back(std::move(piece));
  }

  std::weak_ptr<Session> session_;
  asio::any_io_executor ex_;
  const RequestFacts facts_;
  std::stop_source stop_;
  const std::atomic<bool>& stopping_;
  WorkerPool& pool_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::size_t queued_ = 0;
  bool headSent_ = false;
  bool gone_ = false;
  bool finished_ = false;
  bool kickPosted_ = false;
  bool keepAlive_ = true;
  bool parked_ = false;
  ReplyHead::Framing framing_ = ReplyHead::Framing::none;
};

class Session : public Connections::Member, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, SessionShared& shared)
      : socket_(std::move(socket)),
        shared_(shared),
        connections_(shared.connections),
        conv_(shared.router) {}
  ~Session() override { connections_->remove(this); }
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
      logLine(std::string("connection not told of the stop: ") + e.what());
    }
  }

  // Called on the connection's thread when a worker pushed body bytes.
  void pump() {
    guarded([&] { pumpImpl(); });
  }

 private:
  enum class State { idle, busy, closed };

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
    logLine(std::string("connection ended after an exception: ") + std::string(what));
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
    if (ec) return gone();
    char* scratch = readBuffer();
    while (conv_.wantsInput()) {
      const ssize_t n = ::recv(socket_.native_handle(), scratch, kReadChunk, MSG_DONTWAIT);
      if (n > 0) {
        conv_.append(scratch, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < kReadChunk) break;
        continue;
      }
      if (n == 0) {
        // A half-closed client may still wait for the answer; it gets it, then the connection
        // ends.
        peerEof_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return gone();
    }
    if (state_ == State::idle) advance();
    read();
  }

  // The client cannot be reached any more: stop its work and end the connection.
  void gone() {
    if (pipe_) pipe_->markGone();
    close();
  }

  void advance() {
    while (state_ != State::closed) {
      Conversation::Step step = conv_.next();
      switch (step.kind) {
        case Conversation::Step::Kind::readMore:
          state_ = State::idle;
          if (peerEof_) return close();
          return read();
        case Conversation::Step::Kind::sendContinue:
          state_ = State::busy;
          writeBytes(std::string(Conversation::kContinue), [this] { advance(); });
          return;
        case Conversation::Step::Kind::respond:
          state_ = State::busy;
          return sendReply(std::move(step.reply));
        case Conversation::Step::Kind::handle:
          state_ = State::busy;
          return dispatch(*step.route, std::move(step.request));
        case Conversation::Step::Kind::reject:
          state_ = State::busy;
          replyStarted_ = true;
          writeBytes(std::move(step.bytes), [this] { closeAfterReply(); });
          return;
      }
    }
  }

  void dispatch(const Route& route, Request req) {
    if (!route.blocks || !route.blocks(req)) {
      ResponseWriter w;
      runHandler(route, w, req);
      return sendReply(std::move(w));
    }
    // Blocking work goes to a worker; the answer comes back to this connection's thread.
    WorkerPool& pool = route.slow ? shared_.slowPool : shared_.pool;
    pipe_ = std::make_shared<BodyPipe>(weak_from_this(), socket_.get_executor(), replyFacts(),
                                       std::stop_source(), shared_.stopping, pool);
    const bool queued = pool.submit(
        [self = shared_from_this(), pipe = pipe_, &route, req = std::move(req)]() mutable {
          ResponseWriter w(pipe.get(), pipe->token());
          const bool ok = runHandler(route, w, req);
          pipe->leaveWorker();
          try {
            asio::post(self->socket_.get_executor(), [self, pipe, ok, w = std::move(w)]() mutable {
              self->guarded([&] { self->onHandled(pipe, std::move(w), ok); });
            });
          } catch (const std::exception& e) {
            logLine(std::string("reply lost: ") + e.what());
          }
        });
    if (!queued) {
      pipe_.reset();
      logLine("no worker thread could be started");
      ResponseWriter w;
      plainError(w, "503 Service Unavailable", 503);
      sendReply(std::move(w));
    }
  }

  void onHandled(const std::shared_ptr<BodyPipe>& pipe, ResponseWriter w, bool ok) {
    if (state_ == State::closed || pipe != pipe_) return;
    if (!w.streamed()) {
      pipe_.reset();
      return sendReply(std::move(w));
    }
    pipe->finish(w, ok);
    pumpImpl();
  }

  // Writes what the pipe holds; when the body is complete, goes on with the next request.
  void pumpImpl() {
    if (state_ == State::closed || !pipe_ || writing_) return;
    std::shared_ptr<BodyPipe> pipe = pipe_;
    streamOut_ = pipe->takeQueued();
    if (streamOut_.empty()) {
      if (pipe->finished()) {
        pipe_.reset();
        onReplySent(pipe->keepAlive());
      }
      return;
    }
    replyStarted_ = true;
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(streamOut_.size());
    std::size_t n = 0;
    for (const std::string& p : streamOut_) {
      bufs.push_back(asio::buffer(p));
      n += p.size();
    }
    writing_ = true;
    asio::async_write(socket_, bufs,
                      [self = shared_from_this(), pipe, n](error_code ec, std::size_t) {
                        self->guarded([&] {
                          self->writing_ = false;
                          self->streamOut_.clear();
                          if (ec) return self->gone();
                          pipe->written(n);
                          self->pumpImpl();
                        });
                      });
  }

  // While the server stops, every reply says that its connection ends with it.
  RequestFacts replyFacts() const {
    RequestFacts facts = conv_.facts();
    if (shared_.draining.load()) facts.keepAlive = false;
    return facts;
  }

  // Sends a reply whose body is whole: in memory, static, or spans of a file.
  void sendReply(ResponseWriter w) {
    ReplyHead head = serializeHead(w, replyFacts());
    replyStarted_ = true;
    const bool keep = head.keepAlive;
    auto done = [this, keep] { onReplySent(keep); };
    if (head.framing == ReplyHead::Framing::none) {
      return writeBytes(std::move(head.bytes), std::move(done));
    }
    if (w.bodyKind() == ResponseWriter::BodyKind::file) {
      file_ = w.takeFile();
      spans_ = w.fileSpans();
      suffix_ = w.fileSuffix();
      return writeBefore(std::move(head.bytes), [this, keep] { sendSpan(0, keep); });
    }
    // The head and the body go out in one gather write; a static body is not copied.
    outHead_ = std::move(head.bytes);
    if (w.bodyKind() == ResponseWriter::BodyKind::staticBytes) {
      outStatic_ = w.body();
    } else {
      outBody_ = w.takeBody();
      outStatic_ = outBody_;
    }
    writing_ = true;
    const std::array<asio::const_buffer, 2> bufs{
        asio::buffer(outHead_), asio::buffer(outStatic_.data(), outStatic_.size())};
    asio::async_write(socket_, bufs, [self = shared_from_this(), keep](error_code ec, std::size_t) {
      self->guarded([&] {
        self->writing_ = false;
        // An idle connection keeps no reply body.
        self->outBody_ = std::string();
        self->outStatic_ = {};
        if (ec) return self->gone();
        self->onReplySent(keep);
      });
    });
  }

  void sendSpan(std::size_t i, bool keep) {
    if (i == spans_.size()) {
      auto finish = [this, keep] {
        file_.reset();
        spans_.clear();
        onReplySent(keep);
      };
      if (suffix_.empty()) return finish();
      return writeBytes(std::move(suffix_), std::move(finish));
    }
    auto sendRange = [this, i, keep] {
      sendFileRange(static_cast<off_t>(spans_[i].offset), spans_[i].length,
                    [this, i, keep] { sendSpan(i + 1, keep); });
    };
    if (spans_[i].prefix.empty()) return sendRange();
    writeBefore(spans_[i].prefix, std::move(sendRange));
  }

  template <class Next>
  void sendFileRange(off_t offset, std::uint64_t left, Next next) {
    while (left > 0) {
      const ssize_t n =
          ::sendfile(socket_.native_handle(), file_.get(), &offset,
                     static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileStep)));
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        writing_ = true;
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this(), offset, left, next](error_code ec) {
                             self->guarded([&] {
                               self->writing_ = false;
                               if (ec) return self->gone();
                               self->sendFileRange(offset, left, next);
                             });
                           });
        return;
      }
      // The file shrank (n == 0) or cannot be read: the promised length cannot be kept, and
      // only ending the connection tells the client so.
      if (n == 0) logLine("file shorter than its announced length; connection ended");
      return n < 0 && (errno == EPIPE || errno == ECONNRESET) ? gone() : close();
    }
    next();
  }

  // Writes bytes that file data follows at once: marked MSG_MORE, so the kernel sends them in the
  // same packet as the file's first bytes, and without a trip through the event loop when the
  // socket takes them straight away.
  template <class Next>
  void writeBefore(std::string bytes, Next next) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(socket_.native_handle(), bytes.data() + done, bytes.size() - done,
                               MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      return gone();
    }
    if (done == bytes.size()) return next();
    writeBytes(bytes.substr(done), std::move(next));
  }

  template <class Next>
  void writeBytes(std::string bytes, Next next) {
    auto owned = std::make_shared<std::string>(std::move(bytes));
    writing_ = true;
    asio::async_write(socket_, asio::buffer(*owned),
                      [self = shared_from_this(), owned, next](error_code ec, std::size_t) {
                        self->guarded([&] {
                          self->writing_ = false;
                          if (ec) return self->gone();
                          next();
                        });
                      });
  }

  void onReplySent(bool keepAlive) {
    if (state_ == State::closed) return;
    replyStarted_ = false;
    if (!keepAlive || shared_.draining.load()) return closeAfterReply();
    state_ = State::idle;
    advance();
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
    drainTimer_->expires_after(std::chrono::milliseconds(500));
    drainTimer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->closeSocket();
    });
    // An outstanding wait drains when it fires.
    if (!reading_) drain();
  }

  void drain() {
    char* sink = readBuffer();
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), sink, kReadChunk, MSG_DONTWAIT);
      if (n > 0) {
        drained_ += static_cast<std::size_t>(n);
        if (drained_ > maxHeaderBytes) return closeSocket();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      return closeSocket();  // the client closed too, or the socket failed
    }
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->reading_ = false;
      if (ec) return;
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
    socket_.close(ignored);
    file_.reset();
  }

  tcp::socket socket_;
  SessionShared& shared_;
  std::shared_ptr<Connections> connections_;
  Conversation conv_;
  State state_ = State::idle;
  bool reading_ = false;
  bool writing_ = false;
  bool peerEof_ = false;
  bool replyStarted_ = false;
  std::shared_ptr<BodyPipe> pipe_;
  std::deque<std::string> streamOut_;  // pieces of a streamed body being written
  std::string outHead_;
  std::string outBody_;
  std::string_view outStatic_;
  UniqueFd file_;
  std::vector<FileSpan> spans_;
  std::string suffix_;
  std::optional<asio::steady_timer> drainTimer_;
  bool draining_ = false;
  std::size_t drained_ = 0;
};

bool BodyPipe::push(const ResponseWriter& reply, std::string bytes) {
  std::unique_lock lock(mu_);
  // The window bounds what waits before these bytes; they may go past it by themselves. The
  // server may stop while nobody reads: look up now and then.
  while (!goneOrStopping() && queued_ > kStreamWindow) {
    setParked(true);
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
  setParked(false);
  if (gone_) return false;
  if (!headSent_) {
    headSent_ = true;
    ReplyHead head = serializeHead(reply, facts_, true, bytes);
    framing_ = head.framing;
    keepAlive_ = head.keepAlive;
    queueRaw(std::move(head.bytes));
  }
  queue(std::move(bytes));
  if (!kickPosted_) {
    kickPosted_ = true;
    asio::post(ex_, [s = session_] {
      if (auto session = s.lock()) session->pump();
    });
  }
  // Nothing more is wanted of a HEAD reply's body.
  return framing_ != ReplyHead::Framing::none;
}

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
