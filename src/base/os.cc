#include "base/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/path.h"
#include "base/sys.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): the children's environment
// glibc's clone under its own name: ThreadSanitizer wraps clone() to model a fork, which corrupts
// its state for a child that shares our memory; this child runs no instrumented code at all.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg,  // NOLINT
                       ...);

namespace tidefold {
namespace {

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

FileStat toFileStat(const struct stat& st) {
  FileStat fs;
  fs.modTime = FileTime{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  fs.size = st.st_size;
  fs.kind = kindOf(st.st_mode);
  return fs;
}

Error openError(std::string_view rel, int err) { return sysError("open", rel, err); }

// The calling thread's own table: a thread may have one of its own (the walk's helpers do).
std::string procFdPath(int fd) { return "/proc/thread-self/fd/" + std::to_string(fd); }

// The path the kernel holds for an open descriptor; "" when /proc cannot tell.
std::string fdPath(int fd) {
  const std::string link = procFdPath(fd);
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return {buf, static_cast<std::size_t>(n)};
}

// Whether what fd names lies inside the directory open as dirFd (or is that directory).
bool landsInside(int dirFd, int fd) {
  const std::string dir = fdPath(dirFd);
  const std::string target = fdPath(fd);
  if (dir.empty() || target.empty()) return false;
  if (dir == "/") return true;
  return target.starts_with(dir) && (target.size() == dir.size() || target[dir.size()] == '/');
}

int openat2(int dirFd, const std::string& rel, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  // The kernel refuses a mode without a file to create.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how));
}

// The kernel refused rel beneath dirFd because a link on the way is absolute or passes outside.
// Resolves it the ordinary way and keeps it only when it ends up inside.
Result<UniqueFd> openLandingInside(int dirFd, const std::string& rel, int flags, mode_t mode) {
  const int pathFlags = O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY));
  UniqueFd target(::openat(dirFd, rel.c_str(), pathFlags));
  if (!target) {
    const int err = errno;
    if (err != ENOENT || (flags & O_CREAT) == 0) return openError(rel, err);
    // To be created: its directory must land inside, and the new name is made there.
    const std::size_t slash = rel.rfind('/');
    const std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (last == "." || last == "..") return openError(rel, err);
    auto parent = openBeneath(dirFd, slash == std::string::npos ? "." : rel.substr(0, slash),
                              O_PATH | O_DIRECTORY);
    if (!parent.ok()) return openError(rel, parent.error().sysErrno);
    const int fd =
        openat2(parent.value().get(), last, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) return openError(rel, errno);
    return UniqueFd(fd);
  }
  if (!landsInside(dirFd, target.get())) return openError(rel, EXDEV);
  if ((flags & O_PATH) != 0) return target;
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return openError(rel, errno);
  if (S_ISLNK(st.st_mode)) return openError(rel, ELOOP);  // O_NOFOLLOW met a link
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return openError(rel, EEXIST);
  auto opened = reopen(target.get(), flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
  if (!opened.ok()) return openError(rel, opened.error().sysErrno);
  return opened;
}

// A descriptor numbered 4 or above that stands for fd: the child's dup3 calls onto 0..3 must
// not overwrite a descriptor that a later one still reads. holder owns a copy when one is made.
int aboveStdio(int fd, UniqueFd& holder) {
  if (fd >= 4) return fd;
  holder.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 4));
  return holder.get();
}

// Pairs of low descriptors, each holding /dev/null while free, through which a starting child gets
// its output pipe and the descriptor handed to it. Such a child shares our descriptor table and
// first takes a table of its own holding only the descriptors below the pairs (see startChild):
// a child given a copy of the whole table pays for every descriptor twice, copying it and closing
// it at exec, which made starting a diff cost four times as much with 10,000 connections open.
class SpawnLanes {
 public:
  static SpawnLanes& get() {
    static SpawnLanes lanes;
    return lanes;
  }

  // A lane lent out: out and pass are the child's descriptors there, and the child keeps only
  // the descriptors below keepBelow. Emptied (back to /dev/null) and given back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(SpawnLanes* owner, std::size_t lane) : owner_(owner), lane_(lane) {}
    ~Lease() {
      if (owner_ != nullptr) owner_->giveBack(lane_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&&) = delete;
    Lease& operator=(Lease&&) = delete;

    explicit operator bool() const { return owner_ != nullptr; }
    int out() const { return owner_->fds_[2 * lane_]; }
    int pass() const { return owner_->fds_[2 * lane_ + 1]; }
    int keepBelow() const { return owner_->keepBelow_; }

   private:
    SpawnLanes* owner_ = nullptr;
    std::size_t lane_ = 0;
  };

  // A free lane; an empty lease when every lane is lent.
  Lease lend() {
    const std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    const std::size_t lane = free_.back();
    free_.pop_back();
    return {this, lane};
  }

 private:
  // Each descriptor numbered 4 or above, so the child's dup3 calls onto 0..3 overwrite none.
  SpawnLanes() : null_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    if (null_) null_.reset(::fcntl(null_.get(), F_DUPFD_CLOEXEC, 4));
    fds_.fill(-1);
    if (!null_) return;
    int top = null_.get();
    for (int& fd : fds_) {
      fd = ::fcntl(null_.get(), F_DUPFD_CLOEXEC, 4);
      if (fd < 0) {
        for (const int taken : fds_) {
          if (taken >= 0) ::close(taken);
        }
        fds_.fill(-1);
        return;
      }
      top = std::max(top, fd);
    }
    keepBelow_ = top + 1;
    for (std::size_t lane = 0; lane < spawnLanes; ++lane) free_.push_back(lane);
  }

  // The pipe's write end must not stay open here, or its reader never sees the end.
  void giveBack(std::size_t lane) {
    bool emptied = true;
    for (const int fd : {fds_[2 * lane], fds_[2 * lane + 1]}) {
      if (::dup3(null_.get(), fd, O_CLOEXEC) != fd) {
        ::close(fd);  // the number may now go to any open: the lane is not lent again
        emptied = false;
      }
    }
    const std::lock_guard lock(mu_);
    if (emptied) free_.push_back(lane);
  }

  UniqueFd null_;
  std::array<int, 2 * spawnLanes> fds_;
  int keepBelow_ = 0;
  std::mutex mu_;
  std::vector<std::size_t> free_;
};

// Made before main, while the numbers are low: no connection is open yet.
[[maybe_unused]] const SpawnLanes& madeAtStart = SpawnLanes::get();

// The paths a search for program tries, in order (as execvp: PATH, or "/bin:/usr/bin" when it is
// unset; an empty element is the working directory; a name holding "/" is used as it is). Each
// thread keeps the last list it made: splitting PATH cost a dozen allocations per child, and
// PATH is read again every time, so a change is seen as execvp would see it.
class ProgramPaths {
 public:
  const std::vector<const char*>& of(const std::string& program) {
    // A name holding "/" is its own list, as is any name when PATH is set but empty.
    const bool named = program.find('/') != std::string::npos;
    const char* path = named ? nullptr : std::getenv("PATH");
    const std::string_view dirs = named             ? std::string_view()
                                  : path != nullptr ? std::string_view(path)
                                                    : kDefault;
    if (!ptrs_.empty() && program == program_ && dirs == dirs_) return ptrs_;
    program_ = program;
    dirs_ = dirs;
    paths_.clear();
    for (std::size_t at = 0;;) {
      const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
      const std::string_view dir = dirs.substr(at, colon - at);
      paths_.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
      if (colon == dirs.size()) break;
      at = colon + 1;
    }
    ptrs_.clear();
    for (const std::string& p : paths_) ptrs_.push_back(p.c_str());
    return ptrs_;
  }

 private:
  static constexpr std::string_view kDefault = "/bin:/usr/bin";
  std::string program_;
  std::string dirs_;
  std::vector<std::string> paths_;
  std::vector<const char*> ptrs_;  // into paths_
};

// What the child needs, prepared by the parent: the child only makes system calls with it.
struct ChildSetup {
  const char* const* paths;
  std::size_t pathCount;
  char* const* argv;
  char* const* envp;
  int out;
  int pass;
  // When > 0 the child shares our descriptor table and keeps only the descriptors below this.
  int keepBelow;
  volatile int err;  // why the program did not start; read by the parent after the child exits
};

// The child's side of spawnCaptured. It runs on the parent's memory while the parent waits, so it
// makes raw system calls only: nothing that allocates, locks, or that a sanitizer intercepts.
__attribute__((no_sanitize("address", "thread", "undefined"))) int startChild(void* arg) {
  auto* c = static_cast<ChildSetup*>(arg);
  // All signals are blocked here. None of our handlers may run in the child, and none of our
  // ignored signals may stay ignored in the program; then nothing may stay blocked.
  struct {
    void* handler = nullptr;  // SIG_DFL
    unsigned long flags = 0;
    void* restorer = nullptr;
    std::uint64_t mask = 0;
  } dfl;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  // Nothing below may touch a table we share: first a table of the child's own, with the
  // descriptors below the lanes only.
  if (c->keepBelow > 0 && ::syscall(SYS_close_range, static_cast<unsigned>(c->keepBelow), ~0U,
                                    CLOSE_RANGE_UNSHARE) != 0) {
    c->err = errno;
    ::syscall(SYS_exit_group, 127);
  }
  // stdin /dev/null, stdout and stderr the pipe, fd 3 the one handed over; descriptors opened
  // elsewhere without O_CLOEXEC must not reach the program either.
  const long in = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  const bool fdsSet =
      in >= 0 &&
      (in == 0 || (::syscall(SYS_dup3, in, 0, 0) == 0 && ::syscall(SYS_close, in) == 0)) &&
      ::syscall(SYS_dup3, c->out, 1, 0) == 1 && ::syscall(SYS_dup3, c->out, 2, 0) == 2 &&
      (c->pass < 0 || ::syscall(SYS_dup3, c->pass, 3, 0) == 3) &&
      ::syscall(SYS_close_range, c->pass >= 0 ? 4U : 3U, ~0U, 0U) == 0;
  int err = fdsSet ? ENOENT : errno;
  const std::uint64_t none = 0;
  if (fdsSet) ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  bool denied = false;
  bool searched = fdsSet;
  for (std::size_t i = 0; searched && i < c->pathCount; ++i) {
    ::syscall(SYS_execve, c->paths[i], c->argv, c->envp);
    err = errno;
    // As execvp: a file that is missing, or not ours to run, sends the search on.
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      searched = false;
    }
  }
  c->err = searched && denied ? EACCES : err;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

Result<FileStat> statFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", "fd " + std::to_string(fd), errno);
  return toFileStat(st);
}

Result<FileStat> statAt(int dirFd, const std::string& name, bool followLink) {
  if (hasNul(name)) return sysError("stat", name, EINVAL);
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return sysError("stat", name, errno);
  }
  return toFileStat(st);
}

Result<UniqueFd> openPath(std::string_view path, int flags, mode_t mode) {
  if (hasNul(path)) return openError(path, EINVAL);
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return openError(path, errno);
  return fd;
}

Result<UniqueFd> openAt(int dirFd, const char* name, int flags) {
  UniqueFd fd(::openat(dirFd, name, flags | O_CLOEXEC));
  if (!fd) return openError(name, errno);
  return fd;
}

std::string relBeneath(std::string_view rel) {
  std::string r = cleanPath(rel);
  if (r == "/") return ".";
  if (r.front() == '/') r.erase(0, 1);  // cleaning leaves at most one
  return r;
}

Result<UniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode, Links links) {
  const std::string r = relBeneath(rel);
  if (hasNul(r)) return openError(r, EINVAL);
  std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::refuse) resolve |= RESOLVE_NO_SYMLINKS;
  const int fd = openat2(dirFd, r, flags, mode, resolve);
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  // The kernel refuses every absolute link and every link that passes outside on its way; such
  // a path still counts when it finally lands inside.
  if (err == EXDEV && links == Links::landInside) return openLandingInside(dirFd, r, flags, mode);
  return openError(r, err);
}

Result<UniqueFd> openWithoutLinks(const std::string& path, int flags) {
  const std::string_view p = path;
  if (hasNul(p)) return openError(p, EINVAL);
  // Looked for where ".." occurs at all: most paths hold it nowhere.
  for (std::size_t at = p.find(".."); at != std::string_view::npos; at = p.find("..", at + 1)) {
    if ((at == 0 || p[at - 1] == '/') && (at + 2 == p.size() || p[at + 2] == '/')) {
      return openError(p, EXDEV);
    }
  }
  const int fd = openat2(AT_FDCWD, path, flags, 0, RESOLVE_NO_SYMLINKS);
  if (fd < 0) return openError(path, errno);
  return UniqueFd(fd);
}

Result<UniqueFd> reopen(int fd, int flags) {
  const std::string self = procFdPath(fd);
  UniqueFd again(::open(self.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC));
  if (!again) return sysError("open", self, errno);
  return again;
}

int openForReading(UniqueFd& fd, FileKind kind) {
  if (kind != FileKind::regular && kind != FileKind::directory) return 0;
  auto readable = reopen(fd.get(), O_RDONLY);
  if (!readable.ok()) return readable.error().sysErrno;
  fd = std::move(readable.value());
  return 0;
}

MaybeError DirListing::read(int dirFd) {
  // Room kept free before each getdents64 call (a record is at most ~280 bytes).
  constexpr std::size_t kInitial = std::size_t{32} * 1024;
  constexpr std::size_t kMinFree = std::size_t{8} * 1024;
  // The kernel's getdents64 record.
  struct Dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  constexpr std::size_t kNameOffset = offsetof(Dirent64, d_name);

  if (buf_.size() < kInitial) buf_.resize(kInitial);
  std::size_t used = 0;
  MaybeError failure;
  for (;;) {
    if (buf_.size() - used < kMinFree) buf_.resize(buf_.size() * 2);
    const long n = ::syscall(SYS_getdents64, dirFd, buf_.data() + used, buf_.size() - used);
    if (n == 0) break;
    if (n < 0) {
      failure = sysError("list", "fd " + std::to_string(dirFd), errno);
      break;
    }
    used += static_cast<std::size_t>(n);
    if (used > std::numeric_limits<std::uint32_t>::max() / 2) break;
  }

  entries_.clear();
  // Copies the compiler cannot assume unchanged across the stores below.
  const char* const buf = buf_.data();
  const bool directoriesOnly = directoriesOnly_;
  for (std::size_t off = 0; off < used;) {
    const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
    const std::uint32_t name = static_cast<std::uint32_t>(off + kNameOffset);
    const char* n = buf + name;
    if (d->d_reclen == 0) break;
    off += d->d_reclen;
    // Most entries of a big tree are files: passed over before anything else is looked at.
    if (directoriesOnly && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    FileKind kind = FileKind::other;
    switch (d->d_type) {
      case DT_REG:
        kind = FileKind::regular;
        break;
      case DT_DIR:
        kind = FileKind::directory;
        break;
      case DT_LNK:
        kind = FileKind::symlink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dirFd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kindOf(st.st_mode);
        break;
      }
      default:
        break;
    }
    if (directoriesOnly && kind != FileKind::directory) continue;
    entries_.push_back(Entry{name, kind});
  }
  return failure;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      endSignal_(o.endSignal_),
      out_(std::move(o.out_)),
      pidfd_(std::move(o.pidfd_)),
      noPidfd_(o.noPidfd_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
    endSignal_ = o.endSignal_;
    out_ = std::move(o.out_);
    pidfd_ = std::move(o.pidfd_);
    noPidfd_ = o.noPidfd_;
  }
  return *this;
}

ssize_t ChildProcess::readOnce(char* buf, std::size_t bufSize) {
  while (out_) {
    const ssize_t n = ::read(out_.get(), buf, bufSize);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    out_.reset();
  }
  return 0;
}

int ChildProcess::exitFd() {
  if (!pidfd_ && !noPidfd_ && pid_ >= 0) {
    // Not reaped, so the pid is still this child's.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U)));
    // Only a kernel without it is final; a passing shortage (EMFILE, ENOMEM) is tried again.
    noPidfd_ = !pidfd_ && errno == ENOSYS;
  }
  return pidfd_.get();
}

bool ChildProcess::reap(bool block) {
  while (pid_ >= 0) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && WIFSIGNALED(status)) endSignal_ = WTERMSIG(status);
    pid_ = -1;  // reaped, or ECHILD: nothing left to reap
  }
  return true;
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

Result<ChildProcess> spawnCaptured(const std::vector<std::string>& argv, int passFd) {
  const std::string program = argv.empty() ? std::string() : argv.front();
  auto fail = [&](int err) { return sysError("spawn", program, err); };
  if (argv.empty()) return fail(EINVAL);
  if (program.empty()) return fail(ENOENT);
  for (const std::string& a : argv) {
    if (hasNul(a)) return fail(EINVAL);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return fail(errno);
  const SpawnLanes::Lease lane = SpawnLanes::get().lend();
  if (lane && (::dup3(writeEnd.get(), lane.out(), O_CLOEXEC) != lane.out() ||
               (passFd >= 0 && ::dup3(passFd, lane.pass(), O_CLOEXEC) != lane.pass()))) {
    return fail(errno);
  }
  UniqueFd writeCopy;
  UniqueFd passCopy;
  const int out = lane ? lane.out() : aboveStdio(writeEnd.get(), writeCopy);
  const int pass = passFd < 0 ? -1 : lane ? lane.pass() : aboveStdio(passFd, passCopy);
  if (out < 0 || (passFd >= 0 && pass < 0)) return fail(errno);

  thread_local ProgramPaths search;
  const std::vector<const char*>& paths = search.of(program);
  thread_local std::vector<char*> args;
  args.clear();
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildSetup setup{
      paths.data(), paths.size(), args.data(), environ, out, pass, lane ? lane.keepBelow() : 0, 0};

  // Hand-written rather than posix_spawnp, which maps and unmaps a fresh stack for every child
  // (the unmap interrupts every core running one of our threads) and asks for the descriptor limit
  // once per file action. The child shares our memory until it execs and we wait meanwhile
  // (CLONE_VFORK), so one stack per thread serves every child that thread starts.
  thread_local std::unique_ptr<char[]> stack;
  if (!stack) stack = std::make_unique<char[]>(spawnStackBytes);
  void* top = stack.get() + spawnStackBytes;  // the stack grows down; new[] aligns it for any type
  sigset_t all;
  sigfillset(&all);
  std::uint64_t old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old, 8);
  const pid_t pid =
      __clone(startChild, top, CLONE_VM | CLONE_VFORK | SIGCHLD | (lane ? CLONE_FILES : 0), &setup);
  const int cloneErr = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, 8);
  if (pid < 0) return fail(cloneErr);

  ChildProcess child;
  child.pid_ = pid;
  if (setup.err != 0) {
    child.reap(true);  // it has exited already
    return fail(setup.err);
  }
  child.out_ = std::move(readEnd);
  return child;
}

namespace {

template <class Call>
auto retried(Call call) {
  for (;;) {
    const auto r = call();
    if (r >= 0) return r;
    if (errno != EINTR) return static_cast<decltype(r)>(-errno);
  }
}

}  // namespace

Os& Os::real() {
  static Os os;
  return os;
}

ssize_t Os::read(int fd, void* buf, std::size_t n) {
  return retried([&] { return ::read(fd, buf, n); });
}

ssize_t Os::pread(int fd, void* buf, std::size_t n, off_t offset) {
  return retried([&] { return ::pread(fd, buf, n, offset); });
}

ssize_t Os::readCached(int fd, void* buf, std::size_t n, off_t offset) {
  iovec iov{buf, n};
  return retried([&] { return ::preadv2(fd, &iov, 1, offset, RWF_NOWAIT); });
}

ssize_t Os::pwrite(int fd, const void* buf, std::size_t n, off_t offset) {
  return retried([&] { return ::pwrite(fd, buf, n, offset); });
}

int Os::lockExclusive(int fd) {
  return retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
}

int Os::reserve(int fd, off_t length) {
  return retried([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); });
}

int Os::truncate(int fd, off_t length) {
  return retried([&] { return ::ftruncate(fd, length); });
}

int Os::sync(int fd) {
  return retried([&] { return ::fsync(fd); });
}

Result<UniqueFd> Os::openUnnamed(int dirFd) {
  const int fd =
      retried([&] { return ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd < 0) return Error{"open: " + errnoText(-fd), -fd};
  return UniqueFd(fd);
}

Result<UniqueFd> Os::openPath(std::string_view path, int flags) {
  return tidefold::openPath(path, flags);
}

Result<UniqueFd> Os::openAt(int dirFd, const char* name, int flags) {
  return tidefold::openAt(dirFd, name, flags);
}

Result<UniqueFd> Os::openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode,
                                 Links links) {
  return tidefold::openBeneath(dirFd, rel, flags, mode, links);
}

Result<UniqueFd> Os::openWithoutLinks(const std::string& path, int flags) {
  return tidefold::openWithoutLinks(path, flags);
}

MaybeError Os::readDirectory(DirListing& listing, int dirFd) { return listing.read(dirFd); }

Result<ChildProcess> Os::spawnCaptured(const std::vector<std::string>& argv, int passFd) {
  return tidefold::spawnCaptured(argv, passFd);
}

}  // namespace tidefold
