#include "history/snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/constants.h"
#include "base/path.h"
#include "base/sys.h"
#include "history/fs.h"

namespace tidefold {
namespace {

// The kernel's getdents64 record.
struct Dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};
constexpr std::size_t kNameOffset = offsetof(Dirent64, d_name);

// Directories at most this deep keep their descriptor open while their children are walked;
// deeper ones are closed after listing and their children opened from the deepest kept one, so a
// deep tree cannot use up the process's descriptors (many walks may run at once).
constexpr std::size_t kKeptFdDepth = 32;
static_assert(kKeptFdDepth >= 1);

// Room kept free in a listing buffer before each getdents64 call (a record is at most ~280 bytes).
constexpr std::size_t kInitialListing = std::size_t{32} * 1024;
constexpr std::size_t kMinFree = std::size_t{8} * 1024;

// Bound on the per-walk memo of "has a live home" answers.
constexpr std::size_t kOwnerMemoMax = 1 << 16;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A path element that names a user: non-empty, not "." or "..", no "/" and no NUL.
bool isPlainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos && !hasNul(s);
}

// One directory of the walk that is being listed or whose children are being visited.
struct Level {
  std::vector<char> buf;               // its getdents64 records, as read
  std::vector<std::uint32_t> subdirs;  // offsets in buf of the subdirectory records, in name order
  int fd = -1;                         // open while its children are visited (see kKeptFdDepth)
  std::size_t pathLen = 0;             // length of its path in Walker::path_
};

class Walker {
 public:
  Walker(const Roots& roots, std::string_view uid, std::string_view relPath,
         std::vector<snapFile>& out)
      : mountRoot_(roots.mountRoot),
        root_(roots.snapshotRoot),
        uid_(uid),
        relPath_(relPath),
        homeProbe_(joinPath({"home", relPath})),
        topProbe_(cleanPath(relPath)),
        out_(out) {}

  ~Walker() {
    for (Level& lv : levels_) {
      if (lv.fd >= 0) ::close(lv.fd);
    }
    if (homesFd_ >= 0) ::close(homesFd_);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  void run() {
    // The root is examined without following a link; a root that cannot be
    // examined, or is not a directory, yields nothing.
    if (hasNul(root_)) return;
    const std::string root(root_);
    struct stat st {};
    if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) return;
    path_ = root;

    // Like every directory, the root is looked at under its own name before it is listed.
    const std::string rootName(baseName(cleanPath(root)));
    const Owner owner = ownerOf(rootName);
    if (owner == Owner::kSelf) {
      const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        probe(fd, rootName);
        ::close(fd);
      }
      return;
    }
    if (owner == Owner::kOther) return;

    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    Level& lv = level(0);
    lv.fd = fd;
    lv.pathLen = path_.size();
    walk(0);
  }

 private:
  enum class Owner { kSelf, kOther, kNone };

  Level& level(std::size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    return levels_[depth];
  }

  // Lists the directory of levels_[depth] (its fd is open) and visits its subdirectories in
  // byte order of their names.
  void walk(std::size_t depth) {
    Level& lv = levels_[depth];
    list(lv);
    if (depth >= kKeptFdDepth) {
      ::close(lv.fd);
      lv.fd = -1;
    }
    for (std::size_t i = 0; i < lv.subdirs.size(); ++i) {
      const char* name = lv.buf.data() + lv.subdirs[i] + kNameOffset;
      const std::size_t nameLen = std::strlen(name);
      path_.resize(lv.pathLen);
      path_.push_back('/');
      path_.append(name, nameLen);
      visit(depth, std::string_view(name, nameLen));
    }
    path_.resize(lv.pathLen);
    if (lv.fd >= 0) {
      ::close(lv.fd);
      lv.fd = -1;
    }
  }

  // Reads the whole listing of lv.fd into lv.buf and collects its subdirectories, sorted. A read
  // error keeps what was read before it.
  static void list(Level& lv) {
    if (lv.buf.size() < kInitialListing) lv.buf.resize(kInitialListing);
    std::size_t used = 0;
    for (;;) {
      if (lv.buf.size() - used < kMinFree) lv.buf.resize(lv.buf.size() * 2);
      const long n = ::syscall(SYS_getdents64, lv.fd, lv.buf.data() + used, lv.buf.size() - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
      if (used > std::numeric_limits<std::uint32_t>::max() / 2) break;
    }

    // Kinds from the listing, without following links; only directories can
    // match or be entered, so the other entries need no visit.
    lv.subdirs.clear();
    for (std::size_t off = 0; off < used;) {
      const auto* d = reinterpret_cast<const Dirent64*>(lv.buf.data() + off);
      const char* name = lv.buf.data() + off + kNameOffset;
      const std::uint32_t here = static_cast<std::uint32_t>(off);
      off += d->d_reclen;
      if (d->d_reclen == 0) break;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool isDir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::fstatat(lv.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) lv.subdirs.push_back(here);
    }

    // Names compared as unsigned bytes (strcmp does), a prefix first.
    const char* base = lv.buf.data() + kNameOffset;
    std::sort(lv.subdirs.begin(), lv.subdirs.end(), [base](std::uint32_t a, std::uint32_t b) {
      return std::strcmp(base + a, base + b) < 0;
    });
  }

  // Decides about the subdirectory `name` of levels_[depth]; path_ is its path.
  void visit(std::size_t depth, std::string_view name) {
    const Owner owner = ownerOf(name);
    if (owner == Owner::kOther) return;  // another user's snapshot: neither matched nor entered
    if (owner == Owner::kSelf) {
      const int fd = openChild(depth, name, O_PATH);
      if (fd < 0) return;
      probe(fd, name);
      ::close(fd);
      return;  // a matching directory is never walked into
    }
    const int fd = openChild(depth, name, O_RDONLY);
    if (fd < 0) return;  // cannot be listed: passed over
    Level& child = level(depth + 1);
    child.fd = fd;
    child.pathLen = path_.size();
    walk(depth + 1);
  }

  // Opens the subdirectory `name` of levels_[depth] (path_ ends with it), never through a link.
  int openChild(std::size_t depth, std::string_view name, int flags) {
    const int how = flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const Level& parent = levels_[depth];
    if (parent.fd >= 0) return ::openat(parent.fd, name.data(), how);
    // A deep directory: resolve the path from the deepest directory kept open, link-free.
    const Level& anchor = levels_[kKeptFdDepth - 1];
    const char* rel = path_.c_str() + anchor.pathLen + 1;
    open_how oh{};
    oh.flags = static_cast<std::uint64_t>(how);
    oh.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, anchor.fd, rel, &oh, sizeof oh));
  }

  // Looks for the copy in the matching directory open as dirFd, whose path is path_. Each probe is
  // confined to the snapshot directory: a copy that resolves outside it does not count.
  void probe(int dirFd, std::string_view dirName) {
    bool home = true;
    Result<FileStat> st = statBeneathAt(dirFd, homeProbe_, path_);
    if (!st.ok() && st.error().sysErrno == ENOENT) {
      home = false;
      st = statBeneathAt(dirFd, topProbe_, path_);
    }
    if (!st.ok() || st.value().isDir) return;
    snapFile f;
    f.FullPath = home ? joinPath({path_, "home", relPath_}) : joinPath({path_, relPath_});
    f.Snapshot.assign(dirName);
    f.ModTime = st.value().modTime;
    f.Size = st.value().size;
    out_.push_back(std::move(f));
  }

  // The ownership rule: the owner of a directory name is the longest user id v such that the
  // name begins with v + "." and v is uid or a user with a live home.
  Owner ownerOf(std::string_view name) {
    const bool mine = name.size() > uid_.size() && name[uid_.size()] == '.' &&
                      name.compare(0, uid_.size(), uid_) == 0;
    // Only candidates longer than uid can take a name from uid.
    const std::size_t minLen = mine ? uid_.size() + 1 : 1;
    for (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot >= minLen;
         dot = name.rfind('.', dot - 1)) {
      const std::string_view v = name.substr(0, dot);
      if (v == "." || v == "..") continue;
      if (hasLiveHome(v)) return Owner::kOther;
    }
    return mine ? Owner::kSelf : Owner::kNone;
  }

  // Whether mountRoot/home/v exists. When that cannot be told (access denied), the answer is yes:
  // hiding a directory is safer than showing another user's files.
  bool hasLiveHome(std::string_view v) {
    if (const auto it = memo_.find(v); it != memo_.end()) return it->second;
    bool exists;
    if (homesState_ == HomesState::kUnopened) openHomes();
    if (homesState_ == HomesState::kNone) {
      exists = false;
    } else if (homesState_ == HomesState::kUnknown) {
      exists = true;
    } else {
      scratch_.assign(v);
      struct stat st {};
      if (::fstatat(homesFd_, scratch_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        exists = true;
      } else {
        exists = !(errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG);
      }
    }
    if (memo_.size() < kOwnerMemoMax) memo_.emplace(std::string(v), exists);
    return exists;
  }

  void openHomes() {
    const std::string homes = joinPath({mountRoot_, "home"});
    homesFd_ = hasNul(homes) ? -1 : ::open(homes.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (homesFd_ >= 0) {
      homesState_ = HomesState::kOpen;
    } else if (!hasNul(homes) && (errno == ENOENT || errno == ENOTDIR)) {
      homesState_ = HomesState::kNone;  // no live homes at all
    } else {
      homesState_ = HomesState::kUnknown;
    }
  }

  enum class HomesState { kUnopened, kOpen, kNone, kUnknown };

  std::string_view mountRoot_;
  std::string_view root_;
  std::string_view uid_;
  std::string_view relPath_;
  const std::string homeProbe_;  // "home" and relPath, cleaned
  const std::string topProbe_;   // relPath, cleaned
  std::vector<snapFile>& out_;

  std::string path_;          // the path of the entry being visited
  std::deque<Level> levels_;  // by depth; a deque keeps references stable as it grows
  HomesState homesState_ = HomesState::kUnopened;
  int homesFd_ = -1;
  std::unordered_map<std::string, bool, StringHash, std::equal_to<>> memo_;
  std::string scratch_;
};

}  // namespace

Result<std::vector<snapFile>> scanSnapshots(const Roots& roots, std::string_view uid,
                                            std::string_view relPath) {
  std::vector<snapFile> results;
  // A uid that is no plain path element (parseContext refuses those) or a path holding a NUL
  // byte finds nothing: no snapshot name can belong to it, no probe could succeed.
  if (!isPlainElement(uid) || hasNul(relPath)) return results;
  Walker walker(roots, uid, relPath, results);
  walker.run();
  return results;
}

std::string findSnapshotPath(const Roots& roots, std::string_view uid, std::string_view relPath,
                             std::string_view snapshotName) {
  // The live name maps to the live path, with no walk and no look at the disk.
  if (snapshotName == liveSnapshotName) return joinPath({roots.mountRoot, "home", uid, relPath});
  // Otherwise the whole walk first, then the first record in walk order with that name.
  auto scanned = scanSnapshots(roots, uid, relPath);
  if (!scanned.ok()) return "";
  for (const snapFile& f : scanned.value()) {
    if (f.Snapshot == snapshotName) return f.FullPath;
  }
  return "";
}

}  // namespace tidefold
