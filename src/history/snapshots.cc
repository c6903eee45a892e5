#include "history/snapshots.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/constants.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/thread_budget.h"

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
// A level's path is not kept: it is the walker's base path and the names that lead to it (each
// level's current name, nameAt_[next - 1]), joined only where a path is needed (a match, a
// hand-over, an error, a level beyond the kept descriptors).
struct Level {
  std::size_t firstName = 0;  // its subdirectories: Walker::nameAt_[firstName, endName)
  std::size_t endName = 0;
  std::size_t next = 0;        // the next of them to visit
  std::size_t namesStart = 0;  // where its names begin in Walker::names_
  UniqueFd fd;                 // open while its children are visited (walkKeptFdDepth)
};

// Directories are visited in the order the file system lists them (the kernel does less work
// that way than in sorted order), yet the records come in the order of a walk that visits each
// directory's subdirectories in byte order of their names. A record's place in that order is
// its matching directory's path below the root, each name preceded by a NUL: compared as bytes,
// those keys order exactly as that walk (a name before the longer names it begins; no record
// lies below another, since a matching directory is never entered).
struct Keyed {
  std::string key;
  snapFile file;
};

// The subdirectories a walker handed over, still to be visited: the rest of one directory's
// listing. The directory is opened again by its path beneath the root by whoever takes the task:
// helpers have descriptor tables of their own.
struct Task {
  std::string path;   // the directory's path
  std::string key;    // and its key
  std::string names;  // NUL-terminated
  std::vector<std::size_t> nameAt;
};

// What the threads of one walk share: the tasks waiting, the records, the first shortage.
struct Shared {
  // Read by every walker at every directory, written only when a helper waits or the walk
  // stops: a cache line of their own, which nothing else written writes to.
  alignas(64) std::atomic<unsigned> idle{0};  // helpers waiting for a task
  std::atomic<bool> stop{false};              // a shortage ended the walk
  const std::string_view wanted;              // the name whose copy to keep open (findSnapshotPath)
  const bool keep;
  alignas(64) std::mutex mu;
  std::condition_variable wake;
  std::deque<Task> tasks;      // guarded by mu
  std::vector<Keyed> records;  // guarded by mu
  // A copy to keep open must be opened in the request's thread's descriptor table: the
  // directories carrying the wanted name that helpers met, with their keys, are probed there
  // once the helpers are done. Guarded by mu.
  std::vector<std::pair<std::string, std::string>> unprobed;
  unsigned running = 0;  // threads with a task; guarded by mu
  MaybeError failure;    // guarded by mu

  Shared(bool keepCopy, std::string_view name) : wanted(name), keep(keepCopy) {}

  void fail(Error err) {
    const std::lock_guard lock(mu);
    if (!failure) failure = std::move(err);
    stop.store(true, std::memory_order_relaxed);
    tasks.clear();
    wake.notify_all();
  }

  // Runs tasks on this thread until the walk is done.
  template <typename Fn>
  void serve(Fn&& run) {
    std::unique_lock lock(mu);
    for (;;) {
      // After a shortage the threads still running stop by themselves; none waits for them.
      if (stop.load(std::memory_order_relaxed) || (running == 0 && tasks.empty())) {
        wake.notify_all();
        return;
      }
      if (tasks.empty()) {
        idle.fetch_add(1, std::memory_order_relaxed);
        wake.wait(lock);
        idle.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      Task task = std::move(tasks.front());
      tasks.pop_front();
      ++running;
      lock.unlock();
      run(task);
      lock.lock();
      --running;
    }
  }
};

// Walks one stretch of the tree at a time on one thread: from the root, or a task another walker
// handed over. While helpers wait idle it hands over the rest of its shallowest unfinished
// directory, the largest part of the walk it has not begun.
class Walker {
 public:
  // A helper (not the request's thread) leaves the copy to keep open to the request's thread.
  Walker(const Roots& roots, std::string_view uid, std::string_view relPath, Shared& shared,
         bool helper)
      : helper_(helper),
        os_(*roots.os),
        mountRoot_(roots.mountRoot),
        root_(roots.snapshotRoot),
        uid_(uid),
        relPath_(relPath),
        homeProbe_(joinPath({"home", relBeneath(relPath)})),
        shared_(shared) {}

  // Walks from the root; calls startHelpers once it has listed walkHelpersAfter directories.
  void runRoot(std::function<void()> startHelpers) {
    startHelpers_ = std::move(startHelpers);
    // The root is examined without following a link; a root that cannot be examined, or is not
    // a directory, yields nothing. Like every directory, it is looked at under its own name
    // before it is listed.
    base_.assign(root_);
    const std::string rootName(baseName(cleanPath(root_)));
    const Owner owner = ownerOf(rootName);
    if (owner == Owner::other) return;
    const int flags = owner == Owner::self ? O_PATH : O_RDONLY;
    auto fd = os_.openPath(root_, flags | O_DIRECTORY | O_NOFOLLOW);
    if (!fd.ok()) {
      failedAt(fd.error(), root_);
      return;
    }
    if (owner == Owner::self) {
      probe(fd.value().get(), root_, rootName, {});
      return;
    }
    Level& lv = level(0);
    lv.fd = std::move(fd.value());
    list(0);
    walk();
  }

  // Walks the rest of a directory another walker handed over.
  void runTask(Task& task) {
    base_ = std::move(task.path);
    baseKey_ = std::move(task.key);
    auto fd = openBelowRoot(base_, O_RDONLY);
    if (!fd.ok()) {
      reopenFailed(fd.error(), base_);
      return;
    }
    names_ = std::move(task.names);
    nameAt_ = std::move(task.nameAt);
    Level& lv = level(0);
    lv = Level{};
    lv.fd = std::move(fd.value());
    lv.endName = nameAt_.size();
    walk();
  }

  // Probes the directories helpers left (the request's thread, once they are done).
  void probeUnprobed() {
    for (const auto& [key, path] : shared_.unprobed) {
      auto fd = openBelowRoot(path, O_PATH);
      if (!fd.ok()) {
        reopenFailed(fd.error(), path);
        return;
      }
      probe(fd.value().get(), path, baseName(path), key);
      if (shared_.stop.load(std::memory_order_relaxed)) return;
    }
  }

  // The copy of the wanted name first in walk order (the request's thread's walker).
  std::optional<OpenedVersion>& found() { return found_; }

 private:
  enum class Owner { self, other, none };

  // A directory the walk had reached, opened again by its path, did not open (gone or renamed
  // since, a path too long, no openat2): the walk ends, and is made again by the request's thread
  // alone, which opens nothing by path. A shortage that stays is that walk's error.
  void reopenFailed(const Error& err, std::string_view path) {
    shared_.fail(sysError("walk", path, err.sysErrno));
  }

  // Opens the directory at path (the root or below it) from the root, link-free, as the walk
  // would have reached it.
  Result<UniqueFd> openBelowRoot(std::string_view path, int flags) {
    if (!rootFd_) {
      auto root = os_.openPath(root_, O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (!root.ok()) return root.error();
      rootFd_ = std::move(root.value());
    }
    const std::string_view rel = path.size() > root_.size() ? path.substr(root_.size() + 1) : ".";
    return os_.openBeneath(rootFd_.get(), rel, flags | O_DIRECTORY | O_NOFOLLOW, 0, Links::refuse);
  }

  // May move every level: references to levels do not live across a call.
  Level& level(std::size_t depth) {
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    return levels_[depth];
  }

  // The name by which levels_[depth] (depth >= 1) was entered.
  const char* nameOf(std::size_t depth) const {
    return names_.data() + nameAt_[levels_[depth - 1].next - 1];
  }

  // The key of levels_[depth], child appended.
  std::string keyOf(std::size_t depth, std::string_view child) const {
    std::string key = baseKey_;
    for (std::size_t d = 1; d <= depth; ++d) key.append(1, '\0').append(nameOf(d));
    if (!child.empty()) key.append(1, '\0').append(child);
    return key;
  }

  // The path of levels_[depth], child appended when given.
  const std::string& pathOf(std::size_t depth, std::string_view child = {}) {
    path_.assign(base_);
    for (std::size_t d = 1; d <= depth; ++d) path_.append("/").append(nameOf(d));
    if (!child.empty()) path_.append("/").append(child);
    return path_;
  }

  // Walks the tree below levels_[0] (its fd is open, its subdirectories listed), depth first,
  // each directory's subdirectories in the order they were listed. A loop over the levels rather
  // than recursion: a deep tree costs a level record per directory on the way down, not a stack
  // frame.
  void walk() {
    std::size_t depth = 0;
    for (;;) {
      if (shared_.stop.load(std::memory_order_relaxed)) break;
      if (shared_.idle.load(std::memory_order_relaxed) != 0) handOver(depth);
      Level& lv = levels_[depth];
      if (lv.next == lv.endName) {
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
      if (visit(depth, std::string_view(name))) list(++depth);
    }
    // Stopped by a shortage: the levels' descriptors close now, not with the walker.
    for (Level& lv : levels_) lv.fd.reset();
  }

  // Hands the later half of the unvisited subdirectories of the shallowest level that has some
  // (the largest part of the walk it has not begun) to an idle helper, when none is queued for it
  // yet. On the level it is about to visit from, the walker keeps at least the next one.
  void handOver(std::size_t depth) {
    std::size_t at = 0;
    while (at <= depth && levels_[at].next == levels_[at].endName) ++at;
    if (at > depth) return;
    const std::size_t left = levels_[at].endName - levels_[at].next;
    const std::size_t keep = std::max<std::size_t>(left / 2, at == depth ? 1 : 0);
    if (keep == left) return;
    {
      const std::lock_guard lock(shared_.mu);
      if (shared_.tasks.size() >= shared_.idle.load(std::memory_order_relaxed)) return;
    }
    Level& lv = levels_[at];
    Task task;
    task.path = pathOf(at);
    if (task.path.size() - root_.size() >= PATH_MAX) return;  // too long to open again
    task.key = keyOf(at, {});
    const std::size_t from = lv.next + keep;
    for (std::size_t i = from; i < lv.endName; ++i) {
      const char* name = names_.data() + nameAt_[i];
      task.nameAt.push_back(task.names.size());
      task.names.append(name, std::strlen(name) + 1);
    }
    const std::lock_guard lock(shared_.mu);
    if (shared_.stop.load(std::memory_order_relaxed)) return;
    shared_.tasks.push_back(std::move(task));
    lv.endName = from;
    shared_.wake.notify_one();
  }

  // Lists the directory of levels_[depth] (its fd is open): the names of its subdirectories go
  // onto the name stack.
  void list(std::size_t depth) {
    Level& lv = levels_[depth];
    // A listing that fails part way is walked as far as it was read (unless the process ran
    // short). One listing buffer serves the whole walk: only the subdirectories' names are kept
    // while they are visited.
    if (auto err = os_.readDirectory(listing_, lv.fd.get()); err) failed(*err, depth);
    if (startHelpers_ && ++listed_ == walkHelpersAfter) startHelpers_();
    lv.namesStart = names_.size();
    lv.firstName = nameAt_.size();
    // Kinds come from the listing, links not followed: only directories can match or be entered.
    for (const DirListing::Entry& e : listing_.entries()) {
      const char* name = listing_.name(e);
      nameAt_.push_back(names_.size());
      names_.append(name, std::strlen(name) + 1);
    }
    lv.next = lv.firstName;
    lv.endName = nameAt_.size();
    if (depth >= walkKeptFdDepth) lv.fd.reset();
  }

  // Decides about the subdirectory `name` (NUL-terminated) of levels_[depth]. True when it is to
  // be walked: levels_[depth + 1] holds it, open.
  bool visit(std::size_t depth, std::string_view name) {
    const Owner owner = ownerOf(name);
    // Another user's snapshot: neither matched nor entered.
    if (owner == Owner::other) return false;
    if (owner == Owner::self) {
      if (helper_ && shared_.keep && name == shared_.wanted) {
        std::string key = keyOf(depth, name);
        const std::lock_guard lock(shared_.mu);
        shared_.unprobed.emplace_back(std::move(key), pathOf(depth, name));
        return false;
      }
      auto fd = openChild(depth, name, O_PATH);
      if (fd.ok()) {
        probe(fd.value().get(), pathOf(depth, name), name, keyOf(depth, name));
      } else {
        failed(fd.error(), depth, name);
      }
      return false;  // a matching directory is never walked into
    }
    auto fd = openChild(depth, name, O_RDONLY);
    if (!fd.ok()) {
      failed(fd.error(), depth, name);  // else it cannot be listed: passed over
      return false;
    }
    level(depth + 1).fd = std::move(fd.value());
    return true;
  }

  // Opens the subdirectory `name` of levels_[depth], never through a link.
  Result<UniqueFd> openChild(std::size_t depth, std::string_view name, int flags) {
    const Level& parent = levels_[depth];
    if (!parent.fd) return openDeep(depth, name, flags);
    return os_.openAt(parent.fd.get(), name.data(), flags | O_DIRECTORY | O_NOFOLLOW);
  }

  // Opens levels_[depth] (below the deepest level kept open), child appended when given, from
  // the deepest kept level, link-free.
  Result<UniqueFd> openDeep(std::size_t depth, std::string_view child, int flags) {
    constexpr std::size_t anchor = walkKeptFdDepth - 1;
    scratch_.clear();
    for (std::size_t d = anchor + 1; d <= depth; ++d) {
      scratch_.append(nameOf(d)).append("/");
    }
    if (child.empty()) {
      scratch_.pop_back();
    } else {
      scratch_.append(child);
    }
    return os_.openBeneath(levels_[anchor].fd.get(), scratch_, flags | O_DIRECTORY | O_NOFOLLOW, 0,
                           Links::refuse);
  }

  // Looks for the copy in the matching directory open as dirFd, whose path is dirPath and key key.
  // Each probe is confined to the snapshot directory: a copy that resolves outside it does not
  // count.
  void probe(int dirFd, std::string_view dirPath, std::string_view dirName, std::string key) {
    bool home = true;
    auto opened = os_.openBeneath(dirFd, homeProbe_, O_PATH, 0, Links::landInside);
    if (!opened.ok() && opened.error().sysErrno == ENOENT) {
      home = false;
      opened = os_.openBeneath(dirFd, relPath_, O_PATH, 0, Links::landInside);
    }
    if (!opened.ok()) {
      failedAt(opened.error(), dirPath);
      return;
    }
    const auto st = statFd(opened.value().get());
    if (!st.ok()) {
      failedAt(st.error(), dirPath);
      return;
    }
    if (st.value().kind == FileKind::directory) return;
    snapFile f;
    f.FullPath = home ? joinPath({dirPath, "home", relPath_}) : joinPath({dirPath, relPath_});
    f.Snapshot.assign(dirName);
    f.ModTime = st.value().modTime;
    f.Size = st.value().size;
    f.Kind = st.value().kind;
    // Only the request's thread gets here with the wanted name. It keeps the copy first in walk
    // order so far, and no other open.
    if (shared_.keep && f.Snapshot == shared_.wanted && (!found_ || key < foundKey_)) {
      found_.reset();
      OpenedVersion v;
      v.path = f.FullPath;
      v.fd = std::move(opened.value());
      v.openErr = openForReading(v.fd, f.Kind);
      if (v.openErr != 0) v.fd.reset();
      found_ = std::move(v);
      foundKey_ = key;
    }
    const std::lock_guard lock(shared_.mu);
    shared_.records.push_back(Keyed{std::move(key), std::move(f)});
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
      failedAt(homes.error(), joinPath({mountRoot_, "home"}));
    }
  }

  // Ends the whole walk when err is a shortage of the process (the first such error is kept,
  // named by where the walk was: path, or levels_[depth] and child); any other failure is the
  // tree's own, and the walk goes on past it.
  void failedAt(const Error& err, std::string_view path) {
    if (!outOfResources(err.sysErrno)) return;
    shared_.fail(sysError("walk", path, err.sysErrno));
  }
  void failed(const Error& err, std::size_t depth, std::string_view child = {}) {
    if (outOfResources(err.sysErrno)) failedAt(err, pathOf(depth, child));
  }

  enum class HomesState { unopened, open, none, unknown };

  const bool helper_;
  Os& os_;
  std::string_view mountRoot_;
  std::string_view root_;
  std::string_view uid_;
  std::string_view relPath_;
  const std::string homeProbe_;  // "home" and relPath, joined beneath
  Shared& shared_;
  std::function<void()> startHelpers_;
  std::size_t listed_ = 0;  // directories listed, while startHelpers_ waits for walkHelpersAfter

  std::string base_;           // the path of levels_[0]
  std::string baseKey_;        // and its key
  std::string path_;           // a path joined by pathOf
  std::vector<Level> levels_;  // by depth
  DirListing listing_{true};   // the directory being listed: its subdirectories
  // The names of the subdirectories still to visit on every level, NUL-terminated, outer levels
  // first, and where each begins.
  std::string names_;
  std::vector<std::size_t> nameAt_;
  HomesState homesState_ = HomesState::unopened;
  UniqueFd homesFd_;
  std::unordered_map<std::string, bool, StringHash, std::equal_to<>> memo_;
  std::string scratch_;
  UniqueFd rootFd_;  // the root, for the directories of tasks and of probes left by helpers
  std::optional<OpenedVersion> found_;
  std::string foundKey_;
};

// Gives the calling thread a descriptor table of its own holding only 0-2: two threads opening
// and closing in one table contend on the kernel's lock of it. Before Linux 5.9 the table stays
// shared. ThreadSanitizer tracks descriptors by their numbers alone, so there it stays shared too.
void ownDescriptorTable() {
#if !defined(__SANITIZE_THREAD__)
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE);
#endif
}

// Helper threads of one walk: started from the budget's free share, stopped and joined (their
// budget given back) however the walk ends.
class Helpers {
 public:
  Helpers(ThreadBudget* budget, Shared& shared) : budget_(budget), shared_(shared) {}
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    {
      const std::lock_guard lock(shared_.mu);
      shared_.stop.store(true, std::memory_order_relaxed);
      shared_.tasks.clear();
      shared_.wake.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    if (budget_ != nullptr) budget_->give(taken_);
  }

  bool started() const { return !threads_.empty(); }

  // Starts as many helpers as the budget has free, each running body.
  template <typename Body>
  void start(Body body) {
    if (budget_ == nullptr) return;
    taken_ = budget_->take(walkHelperThreads);
    try {
      while (threads_.size() < taken_) threads_.emplace_back(body);
    } catch (const std::system_error&) {
      // No more threads now: the walk goes on with those it has.
    }
  }

 private:
  ThreadBudget* budget_;
  Shared& shared_;
  unsigned taken_ = 0;
  std::vector<std::thread> threads_;
};

// One walk: the calling thread walks from the root and hands parts to the helpers it could take
// from budget (helped tells whether it took any); the records come in the order of a walk by one
// thread.
Result<std::vector<snapFile>> walkOnce(const Roots& roots, std::string_view uid,
                                       std::string_view relPath, ThreadBudget* budget, bool& helped,
                                       std::optional<OpenedVersion>* keep,
                                       std::string_view wanted) {
  std::vector<snapFile> results;
  try {
    Shared shared(keep != nullptr, wanted);
    Walker walker(roots, uid, relPath, shared, false);
    {
      Helpers helpers(budget, shared);
      // A helper that runs short of memory ends the walk with that, as the caller's thread would.
      const auto serve = [&](Walker& w) {
        shared.serve([&](Task& t) {
          try {
            w.runTask(t);
          } catch (const std::exception& e) {
            shared.fail(Error{e.what()});
          }
        });
      };
      {
        const std::lock_guard lock(shared.mu);
        ++shared.running;  // the root's walk, before any helper can find nothing to do
      }
      walker.runRoot([&] {
        helpers.start([&] {
          try {
            ownDescriptorTable();
            Walker w(roots, uid, relPath, shared, true);
            serve(w);
          } catch (const std::exception& e) {
            shared.fail(Error{e.what()});
          }
        });
      });
      {
        const std::lock_guard lock(shared.mu);
        --shared.running;
      }
      serve(walker);
      helped = helpers.started();
    }
    if (shared.failure) return *shared.failure;
    // The helpers are gone (which stopped the walk); what they left to probe is probed here.
    shared.stop.store(false, std::memory_order_relaxed);
    walker.probeUnprobed();
    if (shared.failure) return *shared.failure;
    std::sort(shared.records.begin(), shared.records.end(),
              [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    results.reserve(shared.records.size());
    for (Keyed& r : shared.records) results.push_back(std::move(r.file));
    if (keep != nullptr) *keep = std::move(walker.found());
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  return results;
}

// The walk behind scanSnapshots and findSnapshotPath. A walk with helpers holds more descriptors
// and memory than one without; when it runs short, the walk is made again by this thread alone,
// so helpers never turn a walk that would succeed into an error, and a shortage that stays is
// still the error.
Result<std::vector<snapFile>> scan(const Roots& roots, std::string_view uid,
                                   std::string_view relPath,
                                   std::optional<OpenedVersion>* keep = nullptr,
                                   std::string_view wanted = {}) {
  // A uid that is no plain path element (parseContext refuses those) or a path holding a NUL
  // byte finds nothing: no snapshot name can belong to it, no probe could succeed.
  if (!isPlainElement(uid) || hasNul(relPath)) return std::vector<snapFile>{};
  bool helped = false;
  auto r = walkOnce(roots, uid, relPath, roots.walkHelpers, helped, keep, wanted);
  if (r.ok() || !helped) return r;
  return walkOnce(roots, uid, relPath, nullptr, helped, keep, wanted);
}

}  // namespace

Result<std::vector<snapFile>> scanSnapshots(const Roots& roots, std::string_view uid,
                                            std::string_view relPath) {
  return scan(roots, uid, relPath);
}

Result<std::optional<OpenedVersion>> findSnapshotPath(const Roots& roots, std::string_view uid,
                                                      std::string_view relPath,
                                                      std::string_view snapshotName) {
  if (snapshotName != liveSnapshotName) {
    std::optional<OpenedVersion> found;
    auto scanned = scan(roots, uid, relPath, &found, snapshotName);
    if (!scanned.ok()) return scanned.error();
    return found;
  }
  OpenedVersion v;
  v.path = joinPath({roots.mountRoot, "home", uid, relPath});
  if (!isPlainElement(uid) || hasNul(relPath)) {
    v.openErr = EINVAL;
    return std::optional(std::move(v));
  }
  // A clean relative path (what a request's context holds) loses nothing to cleaning when it is
  // joined: the home is what comes before it, and the path lies inside it. Any other path was
  // cleaned when joined: it names a place inside the home only if it still begins with it.
  std::string homeDir;
  std::string_view home;
  bool inside = true;
  if (isCleanRelative(relPath)) {
    home = std::string_view(v.path).substr(0, v.path.size() - relPath.size() - 1);
  } else {
    homeDir = joinPath({roots.mountRoot, "home", uid});
    home = homeDir;
    inside =
        v.path.starts_with(home) && (v.path.size() == home.size() || v.path[home.size()] == '/');
  }
  // Most live paths hold no link: then one open that only descends from the home is confined,
  // and readable at once. It may meet a special file without a link to it: a socket fails to
  // open (ENXIO), and a FIFO opens at once with O_NONBLOCK, unread and without a writer being
  // needed. A device cannot be there: making one takes CAP_MKNOD, a hard link to one must be on
  // the same file system and, with protected hard links, be the user's own or writable by them,
  // and a mount takes privilege. O_NOCTTY keeps a terminal from becoming ours all the same.
  // serveFile refuses all of these by their status.
  if (inside) {
    auto direct = roots.os->openWithoutLinks(v.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    const int err = direct.ok() ? 0 : direct.error().sysErrno;
    // A link on the way, or a file that is no file to read: the careful way below decides.
    if (err != ELOOP && err != EXDEV && err != ENXIO && err != ENODEV && err != EAGAIN) {
      if (err == 0) v.fd = std::move(direct.value());
      v.openErr = err;
      return std::optional(std::move(v));
    }
  }
  auto homeFd = roots.os->openPath(home, O_PATH | O_DIRECTORY);
  if (!homeFd.ok()) {
    v.openErr = homeFd.error().sysErrno;
    return std::optional(std::move(v));
  }
  auto live = roots.os->openBeneath(homeFd.value().get(), relPath, O_PATH, 0, Links::landInside);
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
