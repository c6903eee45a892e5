#include "history/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/path.h"
#include "base/sys.h"

namespace tidefold {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

FileStat toFileStat(const struct stat& st) {
  FileStat fs;
  fs.modTime = Instant(std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  fs.size = st.st_size;
  fs.isDir = S_ISDIR(st.st_mode);
  fs.isRegular = S_ISREG(st.st_mode);
  return fs;
}

}  // namespace

Result<FileStat> statBeneathAt(int dirFd, std::string_view rel, std::string_view dirPath) {
  if (hasNul(rel)) return sysError("stat", joinPath({dirPath, rel}), EINVAL);
  // cleanPath gives "." for the empty text, so dir/"" is dir itself.
  const std::string relClean = cleanPath(rel);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd =
      static_cast<int>(::syscall(SYS_openat2, dirFd, relClean.c_str(), &how, sizeof how));
  if (fd < 0) {
    const int err = errno;
    return sysError("stat", joinPath({dirPath, rel}), err);
  }
  const Fd target(fd);
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) {
    const int err = errno;
    return sysError("stat", joinPath({dirPath, rel}), err);
  }
  return toFileStat(st);
}

Result<FileStat> statBeneath(std::string_view dir, std::string_view rel) {
  const std::string full = joinPath({dir, rel});
  if (hasNul(full)) return sysError("stat", full, EINVAL);
  const std::string dirPath(dir);
  const Fd dirFd(::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return sysError("stat", full, errno);
  return statBeneathAt(dirFd.get(), rel, dir);
}

}  // namespace tidefold
