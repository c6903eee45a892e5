/*
 * Stop handling in two parts: WriteGate counts passes under a mutex, and StopSignals turns signals
 * into callbacks. WriteGate's close() sets closed_ first and then waits on the condition variable
 * until the count drops to zero. For signals, start() publishes a pipe's write end in signalPipe
 * before installing the handler. The handler writes the signal number as one byte into that pipe.
 * The watcher thread reads the bytes one at a time, and the destructor ends it by sending a zero
 * byte.
 */
#include "base/stop.h"

#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "base/sys.h"

namespace tidefold {
namespace {

// Where the handler writes: one pipe per process, since signal dispositions are per process.
std::atomic<int> signalPipe{-1};

void onSignal(int sig) {
  // write may change errno, and the interrupted code may be reading it, so it is put back.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  const int fd = signalPipe.load();
  // With no pipe (-1, as the destructor leaves it), the signal is dropped; a failed write is
  // ignored.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

WriteGate::Pass WriteGate::enter() {
  const std::lock_guard lock(mu_);
  if (closed_) return Pass();
  ++writers_;
  return Pass(this);
}

void WriteGate::leave() {
  {
    const std::lock_guard lock(mu_);
    --writers_;
  }
  // Waiters are woken after the lock is dropped; close() rechecks the count itself.
  idle_.notify_all();
}

void WriteGate::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return writers_ == 0; });
}

WriteGate& liveWrites() {
  static WriteGate gate;
  return gate;
}

StopSignals::StopSignals(std::function<void()> onFirst, std::function<void()> onAgain)
    : onFirst_(std::move(onFirst)), onAgain_(std::move(onAgain)) {}

StopSignals::~StopSignals() {
  // A watcher that was never started has no thread to end.
  if (!thread_.joinable()) return;
  // A zero byte tells the thread to end.
  signalPipe.store(-1);
  const unsigned char quit = 0;
  (void)!::write(writeEnd_.get(), &quit, 1);
  thread_.join();
}

MaybeError StopSignals::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"pipe: " + errnoText(errno), errno};
  readEnd_.reset(fds[0]);
  writeEnd_.reset(fds[1]);
  // Published before sigaction, so a signal arriving right after installation finds the pipe.
  signalPipe.store(writeEnd_.get());
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return Error{"sigaction: " + errnoText(errno), errno};
  }
  thread_ = std::thread([this] { watch(); });
  return std::nullopt;
}

void StopSignals::watch() {
  bool first = true;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(readEnd_.get(), &byte, 1);
    // A read cut short by a signal is retried, not taken for the end.
    if (n < 0 && errno == EINTR) continue;
    // n == 0 means the write end is closed; a read error or the destructor's zero byte also ends
    // the thread.
    if (n <= 0 || byte == 0) return;
    if (first) {
      first = false;
      onFirst_();
    } else {
      onAgain_();
    }
  }
}

void notifyServiceManager(const char* state) { (void)sd_notify(0, state); }

}  // namespace tidefold
