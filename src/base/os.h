// The thin layer between the service and the kernel: opening beneath a directory, the status of
// an open file, directory listings and captured child processes. The snapshot walk, the diff
// runner and the file endpoints reach the file system and processes through these, so their rules
// (confinement, times that never overflow, children that never outlive their owner) hold
// everywhere. Every function is thread-safe; a DirListing or ChildProcess belongs to one thread
// at a time.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace tidefold {

// A modification time as the kernel keeps it: whole seconds since 1970 (negative before) and
// nanoseconds 0..999999999. Holds every value the kernel can return; compares as the instant it
// names.
struct FileTime {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  friend constexpr auto operator<=>(const FileTime&, const FileTime&) = default;
};

enum class FileKind : unsigned char { regular, directory, symlink, other };

struct FileStat {
  FileTime modTime;
  std::int64_t size = 0;
  FileKind kind = FileKind::other;
};

// The status of the file open as fd (an O_PATH descriptor is enough).
Result<FileStat> statFd(int fd);

// The status of name in the directory open as dirFd (AT_FDCWD for the working directory), the
// last element's link followed or not.
Result<FileStat> statAt(int dirFd, const std::string& name, bool followLink);

// open(2) of path with O_CLOEXEC added. A path holding a NUL byte fails with EINVAL without
// reaching the kernel (it would be cut short there).
Result<UniqueFd> openPath(std::string_view path, int flags, mode_t mode = 0);

// openat(2) of one name in the directory open as dirFd, O_CLOEXEC added. Links are resolved the
// ordinary way; add O_NOFOLLOW to refuse one in the last element.
Result<UniqueFd> openAt(int dirFd, const char* name, int flags);

// How openBeneath treats symbolic links on the way.
enum class Links {
  landInside,  // followed, absolute ones included, as long as the path ends up inside the directory
  refuse,      // none at all (ELOOP)
};

// rel as a path below a directory: cleaned, with any leading "/" dropped, so "/x" names the
// directory's x, and "." for the directory itself. Only a leading ".." can point above it, and
// openBeneath refuses that.
std::string relBeneath(std::string_view rel);

// Opens rel beneath the directory open as dirFd (relBeneath applies: "" and "/" open the
// directory itself), flags as for open(2), O_CLOEXEC added, mode used with O_CREAT. The result lies
// inside the directory: ".." above it fails with EXDEV, and so does a link that ends outside. With
// Links::landInside a link that the kernel refuses on the way (an absolute one, or one whose
// path passes outside) still counts when it finally lands inside; O_NOFOLLOW keeps its meaning
// for the last element (ELOOP on a link there). A path holding a NUL byte fails with EINVAL
// without reaching the kernel. The error's sysErrno is the failure's errno, its text
// "open <rel>: <reason>".
Result<UniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode = 0,
                             Links links = Links::landInside);

// Opens path with flags (O_CLOEXEC added) following no symbolic link at all (ELOOP at the first
// one met) and refusing a ".." element (EXDEV): the file reached lies inside every directory the
// path names. One call where openBeneath from an open directory takes two.
Result<UniqueFd> openWithoutLinks(const std::string& path, int flags);

// Opens the file that fd names once more, with flags (O_CLOEXEC added): the same file whatever
// happened to its path since, with its permissions checked again. Turns an O_PATH descriptor
// into one that can be read. Needs /proc.
Result<UniqueFd> reopen(int fd, int flags);

// Makes an O_PATH descriptor of a regular file or a directory readable: fd is replaced by one
// opened O_RDONLY through it (reopen). Anything else (FIFO, socket, device) keeps its O_PATH
// descriptor and is never opened for reading: opening a FIFO blocks, opening a device may act.
// Returns 0, or the errno of the failed open (fd is left as it was).
int openForReading(UniqueFd& fd, FileKind kind);

// The entries of one directory, read with getdents64, kinds without following links (d_type,
// or a status of the entry where the file system leaves it unknown). "." and ".." are left out.
// Reuses its buffer from one read to the next.
class DirListing {
 public:
  // directoriesOnly keeps only the entries that are directories (links not followed).
  explicit DirListing(bool directoriesOnly = false) : directoriesOnly_(directoriesOnly) {}

  struct Entry {
    std::uint32_t offset;  // of the name in the buffer
    FileKind kind;
  };

  // Reads the directory open as dirFd (O_RDONLY) from its position to its end. A failed read
  // ends the listing; the entries before it are kept and the error returned.
  MaybeError read(int dirFd);

  const std::vector<Entry>& entries() const { return entries_; }
  // The entry's name, NUL-terminated; valid until the next read.
  const char* name(const Entry& e) const { return buf_.data() + e.offset; }

 private:
  std::vector<char> buf_;
  std::vector<Entry> entries_;
  bool directoriesOnly_;
};

// A child process whose standard output and standard error share one pipe. Move-only. When its
// owner goes, a child still running is killed (SIGKILL) and reaped, and the pipe and pidfd are
// closed: no exit path of the owner leaves a child behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { kill(); }
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the output pipe (non-blocking); -1 once closed.
  int output() const { return out_.get(); }
  // Readable once the child has ended (a pidfd, opened on first use: most children have ended by
  // the time their output does and need none); -1 where the kernel offers none.
  int exitFd();

  // One read of the pipe into buf: the bytes read; 0 at the end of the output (or a read error),
  // when the pipe is closed; -1 when nothing is there yet.
  ssize_t readOnce(char* buf, std::size_t bufSize);
  // Reaps the child: true once it is reaped (block waits for it to end).
  bool reap(bool block);
  // The signal that ended the reaped child (kill() included), or 0 when it exited.
  int endSignal() const { return endSignal_; }
  // Kills the child (SIGKILL) if it is not yet reaped, and reaps it. What it wrote before can
  // still be read from the pipe.
  void kill();

 private:
  friend Result<ChildProcess> spawnCaptured(const std::vector<std::string>& argv, int passFd);
  pid_t pid_ = -1;  // -1 once reaped
  int endSignal_ = 0;
  UniqueFd out_;
  UniqueFd pidfd_;
  bool noPidfd_ = false;  // pidfd_open failed
};

// Starts argv[0], looked up on PATH as execvp does, with argv, the service's environment and
// working directory; stdin /dev/null, stdout and stderr on one pipe, every other descriptor
// closed, no signal blocked and every signal at its default action. When passFd >= 0 the child
// gets that descriptor as its fd 3. The error carries the errno of the failed start (ENOENT
// when the program is not found, EINVAL for an argument holding a NUL byte).
Result<ChildProcess> spawnCaptured(const std::vector<std::string>& argv, int passFd = -1);

// The calls whose failures a request must survive, behind one interface so that a test can make
// any of them fail on demand (EIO, ENOSPC, EMFILE, a short write, a lock held elsewhere) without
// tricks on the real system. Each returns what the call returns, or -errno (never -EINTR: an
// interrupted call is made again); nothing is left in errno to read. Os::real() is the kernel;
// it is stateless and thread-safe, as a replacement must be too.
class Os {
 public:
  virtual ~Os() = default;
  static Os& real();

  virtual ssize_t read(int fd, void* buf, std::size_t n);
  virtual ssize_t pread(int fd, void* buf, std::size_t n, off_t offset);
  // pread of what the page cache holds now, never waiting for the disk (RWF_NOWAIT): fewer bytes
  // than asked where the cache holds fewer, -EAGAIN where it holds none, -EOPNOTSUPP where the
  // file system cannot tell.
  virtual ssize_t readCached(int fd, void* buf, std::size_t n, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t offset);
  // flock(LOCK_EX | LOCK_NB): -EWOULDBLOCK while another open file holds the lock.
  virtual int lockExclusive(int fd);
  // fallocate(FALLOC_FL_KEEP_SIZE) of [0, length): room reserved, the size unchanged.
  virtual int reserve(int fd, off_t length);
  virtual int truncate(int fd, off_t length);
  virtual int sync(int fd);
  // An unnamed file (O_TMPFILE) in the directory open as dirFd, for reading and writing.
  virtual Result<UniqueFd> openUnnamed(int dirFd);
  // As the free functions of the same names above.
  virtual Result<UniqueFd> openPath(std::string_view path, int flags);
  virtual Result<UniqueFd> openAt(int dirFd, const char* name, int flags);
  virtual Result<UniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode,
                                       Links links);
  virtual Result<UniqueFd> openWithoutLinks(const std::string& path, int flags);
  virtual MaybeError readDirectory(DirListing& listing, int dirFd);
  virtual Result<ChildProcess> spawnCaptured(const std::vector<std::string>& argv, int passFd);
};

}  // namespace tidefold
