#include "http/body_pipe.h"

#include <chrono>
#include <utility>

namespace tidefold::http {

BodyPipe::BodyPipe(RequestFacts facts, std::size_t window, std::function<void()> wake,
                   WorkerPool* pool, const std::atomic<bool>& stopping)
    : facts_(facts), window_(window), wake_(std::move(wake)), pool_(pool), stopping_(stopping) {}

bool BodyPipe::push(const ResponseWriter& reply, std::string bytes) {
  bool wake = false;
  bool more = false;
  {
    std::unique_lock lock(mu_);
    // The window bounds what waits before these bytes; they may go past it by themselves. The
    // server may stop while nobody reads: look up now and then.
    while (!goneOrStopping() && queued_ > window_) {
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
    wake = !std::exchange(wakePending_, true);
    // Nothing more is wanted of a HEAD reply's body.
    more = framing_ != ReplyHead::Framing::none;
  }
  if (wake) wake_();
  return more;
}

bool BodyPipe::hasRoom() {
  const std::lock_guard lock(mu_);
  const bool room = goneOrStopping() || queued_ <= window_;
  setParked(!room);
  return room;
}

void BodyPipe::leaveWorker() {
  const std::lock_guard lock(mu_);
  setParked(false);
}

std::deque<std::string> BodyPipe::takeQueued() {
  const std::lock_guard lock(mu_);
  wakePending_ = false;
  return std::exchange(pieces_, {});
}

void BodyPipe::written(std::size_t n) {
  {
    const std::lock_guard lock(mu_);
    queued_ -= n;
  }
  cv_.notify_all();
}

void BodyPipe::markGone() {
  {
    const std::lock_guard lock(mu_);
    gone_ = true;
  }
  stop_.request_stop();
  cv_.notify_all();
}

void BodyPipe::finish(ResponseWriter& w, bool ok) {
  const std::lock_guard lock(mu_);
  if (!facts_.head && !gone_) {
    queue(w.takeBody());
    // A handler that failed midway leaves the body unterminated, so the client sees it broken.
    if (ok && framing_ == ReplyHead::Framing::chunked) queueRaw(std::string(kLastChunk));
  }
  finished_ = true;
  keepAlive_ = keepAlive_ && ok;
}

bool BodyPipe::finished() {
  const std::lock_guard lock(mu_);
  return finished_;
}

bool BodyPipe::keepAlive() {
  const std::lock_guard lock(mu_);
  return keepAlive_;
}

// Once the server stops, nobody will send what is left: the reply ends as if its client had
// gone, and its work is told to stop (a producer that waits for room would otherwise wait for
// ever, and the server's shutdown with it).
bool BodyPipe::goneOrStopping() {
  if (!gone_ && stopping_.load()) {
    gone_ = true;
    stop_.request_stop();
  }
  return gone_;
}

void BodyPipe::setParked(bool parked) {
  if (parked == parked_ || pool_ == nullptr) return;
  parked_ = parked;
  if (parked) {
    pool_->park();
  } else {
    pool_->unpark();
  }
}

// Body bytes framed for the wire; the bytes themselves are not copied.
void BodyPipe::queue(std::string bytes) {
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

void BodyPipe::queueRaw(std::string piece) {
  queued_ += piece.size();
  pieces_.push_back(std::move(piece));
}

}  // namespace tidefold::http
