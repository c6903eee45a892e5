// A streamed reply body on its way from a worker thread (the producer: the handler writing through
// its ResponseWriter) to the connection's thread (the consumer: the session writing to the
// socket). The producer waits while the connection holds a window of unsent bytes; once the client
// is gone, or the server stops, every push answers false and the work's stop token is requested.
// While the producer waits for its client, its worker is parked in its pool, so clients that do not
// read cannot take every worker.
//
// Thread-safety: push/hasRoom/leaveWorker on the producer's thread; the rest on the consumer's.
// wake is called on the producer's thread without the pipe's lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "http/response_writer.h"
#include "http/serializer.h"
#include "http/worker_pool.h"

namespace tidefold::http {

class BodyPipe final : public BodySink {
 public:
  // wake: tells the consumer that pieces wait (once until it takes them). pool: where the producer
  // parks while it waits, or null. stopping: set when the server stops.
  BodyPipe(RequestFacts facts, std::size_t window, std::function<void()> wake, WorkerPool* pool,
           const std::atomic<bool>& stopping);

  // Producer side.
  bool push(const ResponseWriter& reply, std::string bytes) override;
  bool hasRoom() override;
  // The handler has returned: its worker no longer waits.
  void leaveWorker();

  // Consumer side: the framed bytes queued so far (the head first), then how many were written.
  std::deque<std::string> takeQueued();
  void written(std::size_t n);
  // The client cannot be reached: the producer stops.
  void markGone();
  // After the handler returned (ok: it did not fail midway): the rest of the body and its end.
  void finish(ResponseWriter& w, bool ok);
  bool finished();
  bool keepAlive();

  std::stop_token token() const { return stop_.get_token(); }

 private:
  // The helpers below are called with mu_ held.
  bool goneOrStopping();
  void setParked(bool parked);
  void queue(std::string bytes);
  void queueRaw(std::string piece);

  const RequestFacts facts_;
  const std::size_t window_;
  const std::function<void()> wake_;
  WorkerPool* const pool_;
  const std::atomic<bool>& stopping_;
  std::stop_source stop_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::size_t queued_ = 0;
  bool headSent_ = false;
  bool gone_ = false;
  bool finished_ = false;
  bool wakePending_ = false;
  bool keepAlive_ = true;
  bool parked_ = false;
  ReplyHead::Framing framing_ = ReplyHead::Framing::none;
};

}  // namespace tidefold::http
