// The thin file-system layer of the history module.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "history/snapshots.h"

namespace tidefold {

struct FileStat {
  Instant modTime;
  std::int64_t size = 0;
  bool isDir = false;
  bool isRegular = false;
};

// Status of dir/rel, following symbolic links, but only when the path, links resolved, lands
// inside dir: one that lands outside fails with EXDEV. A path holding a NUL
// byte fails with EINVAL. The error's sysErrno tells a missing path (ENOENT) from other failures.
Result<FileStat> statBeneath(std::string_view dir, std::string_view rel);

// The same, beneath the directory open as dirFd (an O_PATH descriptor is enough); dirPath is that
// directory's path, used only to name dirPath/rel in an error message.
Result<FileStat> statBeneathAt(int dirFd, std::string_view rel, std::string_view dirPath);

}  // namespace tidefold
