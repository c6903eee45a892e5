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

// The path the kernel holds for an open descriptor; "" when /proc cannot tell.
std::string fdPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return {buf, static_cast<std::size_t>(n)};
}

// Opens dirFd/rel following links the ordinary way (absolute ones included) and keeps it only
// when where it ends up lies inside the directory. EXDEV when it lies outside.
int openResolvedInside(int dirFd, const std::string& rel) {
  const int fd = ::openat(dirFd, rel.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::string dir = fdPath(dirFd);
  const std::string target = fdPath(fd);
  const bool inside = !dir.empty() && !target.empty() &&
                      (target == dir || (target.size() > dir.size() && target.starts_with(dir) &&
                                         (dir == "/" || target[dir.size()] == '/')));
  if (!inside) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

}  // namespace

Result<FileStat> statBeneathAt(int dirFd, std::string_view rel, std::string_view dirPath) {
  if (hasNul(rel)) return sysError("stat", joinPath({dirPath, rel}), EINVAL);
  // cleanPath gives "." for the empty text, so dir/"" is dir itself.
  const std::string relClean = cleanPath(rel);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dirFd, relClean.c_str(), &how, sizeof how));
  // The kernel refuses every absolute link and every link that passes outside on its way; such a
  // path still counts when it finally lands inside.
  if (fd < 0 && errno == EXDEV) fd = openResolvedInside(dirFd, relClean);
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
