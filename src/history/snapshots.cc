#include "history/snapshots.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/constants.h"
#include "base/path.h"
#include "base/sys.h"

namespace tidefold {
namespace {

static_assert(walkKeptFdDepth >= 1);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A path element that names a user: non-empty, not "." or "..", no "/" and no NUL.
bool isPlainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos && !hasNul(s);
}

// One directory of the walk whose subdirectories are being visited. Their names wait on the
// walker's name stack, so what a level holds is the names it lists, and a deep chain of small
// directories costs little.
struct Level {
  std::size_t firstName = 0;  // its subdirectories: Walker::nameAt_[firstName, endName)
  std::size_t endName = 0;
  std::size_t next = 0;        // the next of them to visit
  std::size_t namesStart = 0;  // where its names begin in Walker::names_
  UniqueFd fd;                 // open while its children are visited (walkKeptFdDepth)
  std::size_t pathLen = 0;     // length of its path in Walker::path_
};

// The copy to keep open while the walk records it (findSnapshotPath).
struct WantedCopy {
  std::string_view name;
  std::optional<OpenedVersion> found;
};

class Walker {
 public:
  Walker(const Roots& roots, std::string_view uid, std::string_view relPath,
         std::vector<snapFile>& out, WantedCopy* keep)
      : os_(*roots.os),
        mountRoot_(roots.mountRoot),
        root_(roots.snapshotRoot),
        uid_(uid),
        relPath_(relPath),
        homeProbe_(joinPath({"home", relBeneath(relPath)})),
        out_(out),
        keep_(keep) {}

  // Why the walk could not be made: the process ran short (outOfResources), so it cannot tell
  // what the tree holds, and says so instead of passing over what it could not open.
  const MaybeError& failure() const { return failure_; }

  void run() {
    // The root is examined without following a link; a root that cannot be examined, or is not
    // a directory, yields nothing. Like every directory, it is looked at under its own name
    // before it is listed.
    path_.assign(root_);
    const std::string rootName(baseName(cleanPath(root_)));
    const Owner owner = ownerOf(rootName);
    if (owner == Owner::other) return;
    const int flags = owner == Owner::self ? O_PATH : O_RDONLY;
    auto fd = os_.openPath(root_, flags | O_DIRECTORY | O_NOFOLLOW);
    if (!fd.ok()) {
      failed(fd.error());
      return;
    }
    if (owner == Owner::self) {
      probe(fd.value().get(), rootName);
      return;
    }
    Level& lv = level(0);
    lv.fd = std::move(fd.value());
    lv.pathLen = path_.size();
    walk();
  }

 private:
  enum class Owner { self, other, none };

  Level& level(std::size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    return levels_[depth];
  }

  // Walks the tree below levels_[0] (its fd is open), depth first, each directory's
  // subdirectories in byte order of their names. A loop over the levels rather than recursion:
  // a deep tree costs a level record per directory on the way down, not a stack frame.
  void walk() {
    list(0);
    std::size_t depth = 0;
    for (;;) {
      if (failure_) return;  // the levels' descriptors close with the walker
      Level& lv = levels_[depth];
      if (lv.next == lv.endName) {
        path_.resize(lv.pathLen);
        names_.resize(lv.namesStart);
        nameAt_.resize(lv.firstName);
        lv.fd.reset();
        if (depth == 0) return;
        --depth;
        continue;
      }
      // Deeper levels add names behind this level's (which may move names_): look the name up
      // each time.
      const char* name = names_.data() + nameAt_[lv.next++];
      const std::size_t nameLen = std::strlen(name);
      path_.resize(lv.pathLen);
      path_.push_back('/');
      path_.append(name, nameLen);
      if (visit(depth, std::string_view(name, nameLen))) list(++depth);
    }
  }

  // Lists the directory of levels_[depth] (its fd is open): the names of its subdirectories go
  // onto the name stack, sorted.
  void list(std::size_t depth) {
    Level& lv = levels_[depth];
    // A listing that fails part way is walked as far as it was read (unless the process ran
    // short). One listing buffer serves the whole walk: only the subdirectories' names are kept
    // while they are visited.
    if (auto err = os_.readDirectory(listing_, lv.fd.get()); err) failed(*err);
    lv.namesStart = names_.size();
    lv.firstName = nameAt_.size();
    // Kinds come from the listing, links not followed: only directories can match or be entered.
    for (const DirListing::Entry& e : listing_.entries()) {
      if (e.kind != FileKind::directory) continue;
      const char* name = listing_.name(e);
      nameAt_.push_back(names_.size());
      names_.append(name, std::strlen(name) + 1);
    }
    lv.next = lv.firstName;
    lv.endName = nameAt_.size();
    // Names compared as unsigned bytes (strcmp does), a prefix first.
    const char* base = names_.data();
    std::sort(nameAt_.begin() + static_cast<std::ptrdiff_t>(lv.firstName), nameAt_.end(),
              [base](std::size_t a, std::size_t b) { return std::strcmp(base + a, base + b) < 0; });
    if (depth >= walkKeptFdDepth) lv.fd.reset();
  }

  // Decides about the subdirectory `name` of levels_[depth]; path_ is its path. True when it is
  // to be walked: levels_[depth + 1] holds it, open.
  bool visit(std::size_t depth, std::string_view name) {
    const Owner owner = ownerOf(name);
    // Another user's snapshot: neither matched nor entered.
    if (owner == Owner::other) return false;
    if (owner == Owner::self) {
      auto fd = openChild(depth, name, O_PATH);
      if (fd.ok()) {
        probe(fd.value().get(), name);
      } else {
        failed(fd.error());
      }
      return false;  // a matching directory is never walked into
    }
    auto fd = openChild(depth, name, O_RDONLY);
    if (!fd.ok()) {
      failed(fd.error());  // else it cannot be listed: passed over
      return false;
    }
    Level& child = level(depth + 1);
    child.fd = std::move(fd.value());
    child.pathLen = path_.size();
    return true;
  }

  // Opens the subdirectory `name` of levels_[depth] (path_ ends with it), never through a link.
  Result<UniqueFd> openChild(std::size_t depth, std::string_view name, int flags) {
    const int how = flags | O_DIRECTORY | O_NOFOLLOW;
    const Level& parent = levels_[depth];
    if (parent.fd) return os_.openAt(parent.fd.get(), name.data(), how);
    // A deep directory: resolve the path from the deepest directory kept open, link-free.
    const Level& anchor = levels_[walkKeptFdDepth - 1];
    return os_.openBeneath(anchor.fd.get(), std::string_view(path_).substr(anchor.pathLen + 1), how,
                           0, Links::refuse);
  }

  // Looks for the copy in the matching directory open as dirFd, whose path is path_. Each probe is
  // confined to the snapshot directory: a copy that resolves outside it does not count.
  void probe(int dirFd, std::string_view dirName) {
    bool home = true;
    auto opened = os_.openBeneath(dirFd, homeProbe_, O_PATH, 0, Links::landInside);
    if (!opened.ok() && opened.error().sysErrno == ENOENT) {
      home = false;
      opened = os_.openBeneath(dirFd, relPath_, O_PATH, 0, Links::landInside);
    }
    if (!opened.ok()) {
      failed(opened.error());
      return;
    }
    const auto st = statFd(opened.value().get());
    if (!st.ok()) {
      failed(st.error());
      return;
    }
    if (st.value().kind == FileKind::directory) return;
    snapFile f;
    f.FullPath = home ? joinPath({path_, "home", relPath_}) : joinPath({path_, relPath_});
    f.Snapshot.assign(dirName);
    f.ModTime = st.value().modTime;
    f.Size = st.value().size;
    f.Kind = st.value().kind;
    if (keep_ != nullptr && !keep_->found && f.Snapshot == keep_->name) {
      OpenedVersion& v = keep_->found.emplace();
      v.path = f.FullPath;
      v.fd = std::move(opened.value());
      v.openErr = openForReading(v.fd, f.Kind);
      if (v.openErr != 0) v.fd.reset();
    }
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
      if (hasLiveHome(v)) return Owner::other;
    }
    return mine ? Owner::self : Owner::none;
  }

  // Whether mountRoot/home/v exists. When that cannot be told (access denied), the answer is yes:
  // hiding a directory is safer than showing another user's files.
  bool hasLiveHome(std::string_view v) {
    if (const auto it = memo_.find(v); it != memo_.end()) return it->second;
    bool exists;
    if (homesState_ == HomesState::unopened) openHomes();
    if (homesState_ == HomesState::none) {
      exists = false;
    } else if (homesState_ == HomesState::unknown) {
      exists = true;
    } else {
      scratch_.assign(v);
      const auto st = statAt(homesFd_.get(), scratch_, false);
      const int err = st.ok() ? 0 : st.error().sysErrno;
      exists = !(err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG);
    }
    if (memo_.size() < walkOwnerMemoMax) memo_.emplace(std::string(v), exists);
    return exists;
  }

  void openHomes() {
    auto homes = os_.openPath(joinPath({mountRoot_, "home"}), O_PATH | O_DIRECTORY);
    if (homes.ok()) {
      homesFd_ = std::move(homes.value());
      homesState_ = HomesState::open;
    } else if (const int err = homes.error().sysErrno; err == ENOENT || err == ENOTDIR) {
      homesState_ = HomesState::none;  // no live homes at all
    } else {
      homesState_ = HomesState::unknown;
      failed(homes.error(), joinPath({mountRoot_, "home"}));
    }
  }

  // Notes err when the process is short of resources (the first such error is kept, named by
  // where the walk was: path, or path_), and tells whether it was; any other failure is the
  // tree's own, and the walk goes on past it.
  bool failed(const Error& err, std::string_view path = {}) {
    if (!outOfResources(err.sysErrno)) return false;
    if (!failure_) failure_ = sysError("walk", path.empty() ? path_ : path, err.sysErrno);
    return true;
  }

  enum class HomesState { unopened, open, none, unknown };

  Os& os_;
  std::string_view mountRoot_;
  std::string_view root_;
  std::string_view uid_;
  std::string_view relPath_;
  const std::string homeProbe_;  // "home" and relPath, joined beneath
  std::vector<snapFile>& out_;
  WantedCopy* keep_;

  std::string path_;          // the path of the entry being visited
  std::deque<Level> levels_;  // by depth; a deque keeps references stable as it grows
  DirListing listing_;        // the directory being listed
  // The names of the subdirectories still to visit on every level, NUL-terminated, outer levels
  // first, and where each begins.
  std::string names_;
  std::vector<std::size_t> nameAt_;
  HomesState homesState_ = HomesState::unopened;
  UniqueFd homesFd_;
  std::unordered_map<std::string, bool, StringHash, std::equal_to<>> memo_;
  std::string scratch_;
  MaybeError failure_;
};

// The walk behind scanSnapshots and findSnapshotPath.
Result<std::vector<snapFile>> scan(const Roots& roots, std::string_view uid,
                                   std::string_view relPath, WantedCopy* keep) {
  std::vector<snapFile> results;
  // A uid that is no plain path element (parseContext refuses those) or a path holding a NUL
  // byte finds nothing: no snapshot name can belong to it, no probe could succeed.
  if (!isPlainElement(uid) || hasNul(relPath)) return results;
  try {
    Walker walker(roots, uid, relPath, results, keep);
    walker.run();
    if (walker.failure()) return *walker.failure();
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  return results;
}

}  // namespace

Result<std::vector<snapFile>> scanSnapshots(const Roots& roots, std::string_view uid,
                                            std::string_view relPath) {
  return scan(roots, uid, relPath, nullptr);
}

Result<std::optional<OpenedVersion>> findSnapshotPath(const Roots& roots, std::string_view uid,
                                                      std::string_view relPath,
                                                      std::string_view snapshotName) {
  if (snapshotName != liveSnapshotName) {
    WantedCopy keep{snapshotName, std::nullopt};
    auto scanned = scan(roots, uid, relPath, &keep);
    if (!scanned.ok()) return scanned.error();
    return std::move(keep.found);
  }
  OpenedVersion v;
  v.path = joinPath({roots.mountRoot, "home", uid, relPath});
  if (!isPlainElement(uid) || hasNul(relPath)) {
    v.openErr = EINVAL;
    return std::optional(std::move(v));
  }
  auto home = roots.os->openPath(joinPath({roots.mountRoot, "home", uid}), O_PATH | O_DIRECTORY);
  if (!home.ok()) {
    v.openErr = home.error().sysErrno;
    return std::optional(std::move(v));
  }
  auto live = roots.os->openBeneath(home.value().get(), relPath, O_PATH, 0, Links::landInside);
  if (!live.ok()) {
    v.openErr = live.error().sysErrno;
    return std::optional(std::move(v));
  }
  const auto st = statFd(live.value().get());
  v.openErr = st.ok() ? openForReading(live.value(), st.value().kind) : st.error().sysErrno;
  if (v.openErr == 0) v.fd = std::move(live.value());
  return std::optional(std::move(v));
}

}  // namespace tidefold
