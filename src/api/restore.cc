#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

#include "api/context.h"
#include "api/handlers.h"
#include "api/replies.h"
#include "api/restore_request.h"
#include "base/constants.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/os.h"
#include "base/path.h"
#include "base/roots.h"
#include "base/stop.h"
#include "base/sys.h"
#include "history/snapshots.h"

namespace tidefold {
namespace {

// The snapshot copy's bytes, read whole before the live file is touched, so that a copy that
// fails to read cannot leave the live file half written.
struct Staged {
  std::string bytes;  // while small
  UniqueFd spill;     // once large: every byte, from offset 0
  std::uint64_t size = 0;
};

MaybeError writeAll(Os& os, int fd, const char* data, std::size_t n, off_t offset,
                    const std::string& path) {
  while (n > 0) {
    const ssize_t w = os.pwrite(fd, data, n, offset);
    if (w <= 0) return sysError("write", path, w < 0 ? static_cast<int>(-w) : EIO);
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return std::nullopt;
}

// What failures of the unnamed spill file name it by.
std::string spillLabel(const Roots& roots) { return roots.spillDir + " (restore copy)"; }

Result<Staged> stage(Os& os, int src, const std::string& srcPath, const Roots& roots) {
  const std::string spillName = spillLabel(roots);
  Staged st;
  std::string block(restoreCopyBlock, '\0');
  for (;;) {
    const ssize_t n = os.read(src, block.data(), block.size());
    if (n < 0) return sysError("read", srcPath, static_cast<int>(-n));
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (!st.spill && st.bytes.size() + got > restoreStageInMemory) {
      // Spill where the service can always write: the live file's directory may not be ours
      // to write even when the file is (room there is reserved before the first byte changes).
      auto dir = os.openPath(roots.spillDir, O_PATH | O_DIRECTORY);
      if (!dir.ok()) return sysError("open", spillName, dir.error().sysErrno);
      auto spill = os.openUnnamed(dir.value().get());
      if (!spill.ok()) return sysError("open", spillName, spill.error().sysErrno);
      st.spill = std::move(spill.value());
      if (auto err = writeAll(os, st.spill.get(), st.bytes.data(), st.bytes.size(), 0, spillName)) {
        return *err;
      }
      std::string().swap(st.bytes);
    }
    if (st.spill) {
      if (auto err = writeAll(os, st.spill.get(), block.data(), got, static_cast<off_t>(st.size),
                              spillName)) {
        return *err;
      }
    } else {
      st.bytes.append(block.data(), got);
    }
    st.size += got;
  }
  return st;
}

// Writes the staged bytes over the live file in place: the same inode, owner and mode, the
// snapshot's bytes and length, on disk before the call returns.
MaybeError overwrite(Os& os, int dst, const Staged& st, const std::string& path,
                     const std::string& spillName, const std::stop_token& stop) {
  // Concurrent restores of one file take turns, so the result is one snapshot, never a mix.
  // Another holder (a restore, or another program) is waited for a bounded time, and only while
  // the client is still there to hear the answer.
  const auto giveUp = std::chrono::steady_clock::now() + restoreLockWait;
  for (;;) {
    const int r = os.lockExclusive(dst);
    if (r == 0) break;
    if (r != -EWOULDBLOCK) return sysError("lock", path, -r);
    if (stop.stop_requested()) return Error{"lock " + path + ": client gone", ECANCELED};
    if (std::chrono::steady_clock::now() >= giveUp) {
      return Error{"lock " + path + ": file is in use", EBUSY};
    }
    std::this_thread::sleep_for(restoreLockPoll);
  }
  // A client that left while we waited would never learn of the change.
  if (stop.stop_requested()) return Error{"lock " + path + ": client gone", ECANCELED};
  // Reserve the room first: a full disk fails here, before a byte changes.
  if (st.size > 0) {
    const int r = os.reserve(dst, static_cast<off_t>(st.size));
    if (r < 0 && r != -EOPNOTSUPP && r != -ENOSYS) return sysError("write", path, -r);
  }
  if (st.spill) {
    std::string block(restoreCopyBlock, '\0');
    for (std::uint64_t off = 0; off < st.size;) {
      const ssize_t n =
          os.pread(st.spill.get(), block.data(), block.size(), static_cast<off_t>(off));
      if (n <= 0) return sysError("read", spillName, n < 0 ? static_cast<int>(-n) : EIO);
      if (auto err = writeAll(os, dst, block.data(), static_cast<std::size_t>(n),
                              static_cast<off_t>(off), path)) {
        return err;
      }
      off += static_cast<std::uint64_t>(n);
    }
  } else if (auto err = writeAll(os, dst, st.bytes.data(), st.bytes.size(), 0, path)) {
    return err;
  }
  if (const int r = os.truncate(dst, static_cast<off_t>(st.size)); r < 0) {
    return sysError("truncate", path, -r);
  }
  if (const int r = os.sync(dst); r < 0) return sysError("sync", path, -r);
  return std::nullopt;
}

// The directory part of a cleaned relative path ("." for a name at the top).
std::string parentOf(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
}

// A file that restore creates belongs to whoever owns the directory it lands in, as if its
// owner had made it; when it cannot be given away, it is taken back out.
MaybeError giveToDirOwner(int dir, int file, const std::string& name, const std::string& path) {
  struct stat ds {};
  struct stat fs {};
  if (::fstat(dir, &ds) != 0 || ::fstat(file, &fs) != 0) return sysError("stat", path, errno);
  if (fs.st_uid == ds.st_uid && fs.st_gid == ds.st_gid) return std::nullopt;
  if (::fchown(file, ds.st_uid, ds.st_gid) == 0) return std::nullopt;
  const int err = errno;
  (void)::unlinkat(dir, name.c_str(), 0);
  return sysError("chown", path, err);
}

// The last element of a cleaned relative path.
std::string baseName(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

bool sameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// Puts the bytes of src (the snapshot copy, open for reading) in place of the request's live
// file. Nothing of the live file changes until the copy has been read whole and room for it
// reserved; the live file keeps its inode, owner and mode.
MaybeError copyFile(int src, const std::string& srcPath, const Roots& roots,
                    const RequestContext& ctx, Os& os, const std::stop_token& stop) {
  const std::string& livePath = ctx.absRealFile;
  auto named = [&](const Error& e) { return sysError("open", livePath, e.sysErrno); };
  auto srcStat = statFd(src);
  if (!srcStat.ok()) return srcStat.error();
  if (srcStat.value().kind != FileKind::regular) {
    return Error{"open " + srcPath + ": not a regular file", 0};
  }

  auto home = openPath(joinPath({roots.mountRoot, "home", ctx.uid}), O_PATH | O_DIRECTORY);
  if (!home.ok()) return named(home.error());
  // The live file is opened beneath the home, never through a link in its last element, and
  // without blocking on a FIFO.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  auto dst = os.openBeneath(home.value().get(), ctx.cleanRelPath, kFlags, 0, Links::landInside);
  if (!dst.ok() && dst.error().sysErrno != ENOENT) return named(dst.error());
  if (dst.ok() && sameFile(src, dst.value().get())) return std::nullopt;  // nothing to copy

  auto dir = os.openBeneath(home.value().get(), parentOf(relBeneath(ctx.cleanRelPath)),
                            O_PATH | O_DIRECTORY, 0, Links::landInside);
  if (!dir.ok()) return named(dir.error());
  auto staged = stage(os, src, srcPath, roots);
  if (!staged.ok()) return staged.error();
  // From here until the bytes are on disk the process does not end on a stop request.
  const WriteGate::Pass pass = liveWrites().enter();
  if (!pass) return Error{"write " + livePath + ": the service is stopping", 0};
  if (!dst.ok()) {
    // Gone since the snapshot was taken: made again, with the usual mode for new files.
    dst = os.openBeneath(home.value().get(), ctx.cleanRelPath, kFlags | O_CREAT | O_EXCL, 0666,
                         Links::landInside);
    if (dst.ok()) {
      const std::string name = baseName(relBeneath(ctx.cleanRelPath));
      if (auto err = giveToDirOwner(dir.value().get(), dst.value().get(), name, livePath)) {
        return err;
      }
    } else if (dst.error().sysErrno == EEXIST) {
      // Made by someone else meanwhile: written in place like any live file.
      dst = os.openBeneath(home.value().get(), ctx.cleanRelPath, kFlags, 0, Links::landInside);
    }
    if (!dst.ok()) return named(dst.error());
  }
  auto dstStat = statFd(dst.value().get());
  if (!dstStat.ok()) return sysError("stat", livePath, dstStat.error().sysErrno);
  if (dstStat.value().kind != FileKind::regular) {
    return Error{"open " + livePath + ": not a regular file", 0};
  }
  return overwrite(os, dst.value().get(), staged.value(), livePath, spillLabel(roots), stop);
}

void handleRestore(http::ResponseWriter& w, const http::Request& req, const Roots& roots) {
  if (req.method != "POST") {
    jsonError(w, "Method not allowed", 405);
    return;
  }
  // The one call that changes a file must come from the page itself when a browser sends it: the
  // gateway's login may be a cookie that any other site's form would carry along.
  if (const std::string* site = req.headers.find("Sec-Fetch-Site");
      site != nullptr && *site != "same-origin") {
    jsonError(w, "Cross-site request refused", 403);
    return;
  }
  auto body = req.bodyTruncated ? Result<RestoreRequest>(Error{"Invalid JSON"})
                                : decodeRestoreRequest(req.body);
  if (!body.ok()) {
    jsonError(w, "Invalid JSON", 400);
    return;
  }
  const RestoreRequest& r = body.value();

  // The target is a file name as it stands, not query text.
  const auto ctx = parseContext(req.headers.find(userHeader), r.TargetFile, roots.mountRoot);
  if (!ctx.ok()) {
    jsonError(w, ctx.error().message, 400);
    return;
  }

  auto opened = findSnapshotPath(roots, ctx.value().uid, ctx.value().cleanRelPath, r.SnapshotName);
  if (!opened.ok()) {
    jsonError(w, "Restore failed: " + opened.error().message, 500);
    return;
  }
  auto& source = opened.value();
  if (!source) {
    jsonError(w, "Source snapshot not found", 404);
    return;
  }
  MaybeError err;
  if (source->openErr != 0) {
    err = sysError("open", source->path, source->openErr);
  } else if (r.SnapshotName != liveSnapshotName) {
    err = copyFile(source->fd.get(), source->path, roots, ctx.value(), *roots.os, w.stopToken());
  }
  if (err && err->sysErrno == ECANCELED) return;  // nobody is left to answer
  if (err && err->sysErrno == EBUSY) {
    // Another program holds the file: the page shows this text, and the file is as it was.
    jsonError(w, "Restore failed: " + err->message, 409);
    return;
  }
  // The live version restored over itself: it is already what was asked for, and is left alone.
  if (err) {
    jsonError(w, "Restore failed: " + err->message, 500);
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.write(jsonObject1("status", "success"));
}

}  // namespace tidefold
