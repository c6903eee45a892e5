// Finding one user's copies of a file in the snapshot tree, and mapping a snapshot name back to a
// copy. Stateless: every call looks at the disk again; calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/roots.h"

namespace tidefold {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One found copy of the requested file.
struct snapFile {  // NOLINT(readability-identifier-naming): the record's established name
  std::string FullPath;
  std::string Snapshot;  // the snapshot directory's own name, or liveSnapshotName
  Instant ModTime;
  std::int64_t Size = 0;
};

// Every copy of uid's file relPath below roots.snapshotRoot, in walk order.
Result<std::vector<snapFile>> scanSnapshots(const Roots& roots, std::string_view uid,
                                            std::string_view relPath);

// The path of the copy named snapshotName (the live path for liveSnapshotName), or "" when no
// copy carries that name.
std::string findSnapshotPath(const Roots& roots, std::string_view uid, std::string_view relPath,
                             std::string_view snapshotName);

}  // namespace tidefold
