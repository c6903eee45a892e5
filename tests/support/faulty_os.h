// An OS that passes every call to the kernel but one kind, which fails as asked: the fault tests
// of the walk, the endpoints and the diff runner inject EIO, ENOSPC, EMFILE, short writes and
// failed starts with it directly.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/os.h"
#include "base/sys.h"

namespace tidefold::test {

// Passes every call to the kernel but one kind: once `after` calls of that kind went through, each
// later one fails with err. A write with err 0 comes up short instead (half of what was asked, or
// nothing at all with `nothing`). Thread-safe, as the OS must be.
class FaultyOs : public Os {
 public:
  enum class Call {
    read,
    pread,
    pwrite,
    lock,
    reserve,
    truncate,
    sync,
    openUnnamed,
    openPath,
    openAt,
    openBeneath,
    openWithoutLinks,
    readDirectory,
    spawn,
  };
  FaultyOs(Call call, int err, int after = 0, bool nothing = false)
      : call_(call), err_(err), after_(after), nothing_(nothing) {}

  ssize_t read(int fd, void* buf, std::size_t n) override {
    return hit(Call::read) ? -err_ : Os::read(fd, buf, n);
  }
  ssize_t pread(int fd, void* buf, std::size_t n, off_t off) override {
    return hit(Call::pread) ? -err_ : Os::pread(fd, buf, n, off);
  }
  ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t off) override {
    if (!hit(Call::pwrite)) return Os::pwrite(fd, buf, n, off);
    if (err_ != 0) return -err_;
    return nothing_ ? 0 : Os::pwrite(fd, buf, std::max<std::size_t>(n / 2, 1), off);
  }
  int lockExclusive(int fd) override { return hit(Call::lock) ? -err_ : Os::lockExclusive(fd); }
  int reserve(int fd, off_t n) override { return hit(Call::reserve) ? -err_ : Os::reserve(fd, n); }
  int truncate(int fd, off_t n) override {
    return hit(Call::truncate) ? -err_ : Os::truncate(fd, n);
  }
  int sync(int fd) override { return hit(Call::sync) ? -err_ : Os::sync(fd); }
  Result<UniqueFd> openUnnamed(int dirFd) override {
    if (hit(Call::openUnnamed)) return sysError("open", "", err_);
    return Os::openUnnamed(dirFd);
  }
  Result<UniqueFd> openPath(std::string_view path, int flags) override {
    if (hit(Call::openPath)) return sysError("open", path, err_);
    return Os::openPath(path, flags);
  }
  Result<UniqueFd> openAt(int dirFd, const char* name, int flags) override {
    if (hit(Call::openAt)) return sysError("open", name, err_);
    return Os::openAt(dirFd, name, flags);
  }
  Result<UniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode,
                               Links links) override {
    if (hit(Call::openBeneath)) return sysError("open", rel, err_);
    return Os::openBeneath(dirFd, rel, flags, mode, links);
  }
  Result<UniqueFd> openWithoutLinks(const std::string& path, int flags) override {
    if (hit(Call::openWithoutLinks)) return sysError("open", path, err_);
    return Os::openWithoutLinks(path, flags);
  }
  MaybeError readDirectory(DirListing& listing, int dirFd) override {
    if (hit(Call::readDirectory)) return sysError("read directory", "", err_);
    return Os::readDirectory(listing, dirFd);
  }
  Result<ChildProcess> spawnCaptured(const std::vector<std::string>& argv, int passFd) override {
    if (hit(Call::spawn)) return sysError("spawn", argv.front(), err_);
    return Os::spawnCaptured(argv, passFd);
  }

 protected:
  // Whether this call, of kind c, fails; a subclass may narrow which calls count.
  virtual bool hit(Call c) { return c == call_ && calls_.fetch_add(1) >= after_; }

 private:
  const Call call_;
  const int err_;
  const int after_;
  const bool nothing_;
  std::atomic<int> calls_{0};
};

}  // namespace tidefold::test
