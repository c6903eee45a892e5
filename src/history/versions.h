// Turning found copies into the version history, and the history's JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "history/snapshots.h"

namespace tidefold {

// One entry of the history reply; fields in the order of the reply's keys.
struct VersionInfo {
  std::string Snapshot;
  std::string Timestamp;
  std::int64_t Size = 0;
  std::string Diff;  // omitted from the reply when empty
  bool IsBinary = false;
  bool IsTooLarge = false;
  bool IsInitial = false;
  std::string DownloadUrl;
};

// The history of one file, newest first. realFile is the live file's path, homeDir the user's home
// (the live file counts only while it resolves inside it). snaps is reordered in place.
Result<std::vector<VersionInfo>> processDiffs(std::string_view realFile,
                                              std::vector<snapFile>& snaps,
                                              std::string_view relPath, std::string_view homeDir);

// The reply body: a JSON array (never null) and a line feed.
std::string encodeHistory(const std::vector<VersionInfo>& history);

}  // namespace tidefold
