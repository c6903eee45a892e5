// How the process ends on a stop request without tearing a file it is writing in place.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/result.h"

namespace tidefold {

// Lets in-place writes of live files finish before the process ends. A writer holds a Pass from
// its first change of the file to its last; close() waits for every pass to be given back and
// refuses new ones.
class WriteGate {
 public:
  class Pass {
   public:
    Pass() = default;
    explicit Pass(WriteGate* gate) : gate_(gate) {}
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    WriteGate* gate_ = nullptr;
  };

  // An empty pass once the gate is closed: the caller must not begin writing.
  Pass enter();
  void close();

 private:
  void leave();

  std::mutex mu_;
  std::condition_variable idle_;
  int writers_ = 0;
  bool closed_ = false;
};

// The one gate of the process, which every restore passes.
WriteGate& liveWrites();

// Turns SIGTERM and SIGINT into calls on a thread of its own (a signal handler may do almost
// nothing itself): the first signal calls onFirst, every later one onAgain.
class StopSignals {
 public:
  StopSignals(std::function<void()> onFirst, std::function<void()> onAgain);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Installs the handlers and starts the thread; an error names the failing call.
  MaybeError start();

 private:
  void watch();

  std::function<void()> onFirst_;
  std::function<void()> onAgain_;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  std::thread thread_;
};

// Tells the service manager, when one started us, that we serve (READY=1) or are stopping
// (STOPPING=1). Does nothing otherwise.
void notifyServiceManager(const char* state);

}  // namespace tidefold
