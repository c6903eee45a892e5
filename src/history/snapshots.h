// Finding one user's copies of a file in the snapshot tree, and mapping a snapshot name back to a
// copy. Stateless: every call looks at the disk again; calls may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/os.h"
#include "base/result.h"
#include "base/roots.h"

namespace tidefold {

// One found copy of the requested file.
struct snapFile {  // NOLINT(readability-identifier-naming): the record's established name
  std::string FullPath;
  std::string Snapshot;  // the snapshot directory's own name, or liveSnapshotName
  FileTime ModTime;
  std::int64_t Size = 0;
  FileKind Kind = FileKind::other;  // as the probe found it, links followed
};

// Every copy of uid's file relPath below roots.snapshotRoot, in walk order. relPath is joined
// beneath each snapshot directory (and its "home"), whatever its first character. Parts of the
// tree that cannot be opened or listed are passed over; an error comes only when the process
// itself runs short (of descriptors, EMFILE or ENFILE, or of memory), since then nothing can be
// said about what the tree holds.
Result<std::vector<snapFile>> scanSnapshots(const Roots& roots, std::string_view uid,
                                            std::string_view relPath);

// One version opened for serving: path is the copy's path (the live path for liveSnapshotName).
// fd is open for reading
// (O_RDONLY) when the object is a regular file or a directory; anything else (FIFO, socket,
// device) is never opened for reading and comes as an O_PATH descriptor, for the caller to fstat
// and refuse. openErr is the errno of a failed open; fd is invalid then.
struct OpenedVersion {
  std::string path;
  UniqueFd fd;
  int openErr = 0;
};

// Maps snapshotName to the copy carrying that name and opens it; nullopt when no copy carries it
// (a failed walk is the error scanSnapshots gives). A snapshot version is the
// descriptor the walk's probe opened for the first record in walk order with that name (the walk
// still runs to its end); nothing is opened again by path. The live version (liveSnapshotName) is
// opened without a walk, beneath the user's home (mountRoot/home/uid): a link that lands outside
// gives EXDEV, a path holding a NUL byte EINVAL.
Result<std::optional<OpenedVersion>> findSnapshotPath(const Roots& roots, std::string_view uid,
                                                      std::string_view relPath,
                                                      std::string_view snapshotName);

}  // namespace tidefold
