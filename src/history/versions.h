// Turning found copies into the version history, and the history's JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "history/diff_runner.h"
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

// A history before its diffs have run: every version in reply order (newest first) with all but
// its diff text, and the comparisons that give those texts. Made by planHistory, consumed by
// processDiffs; it owns the live file's descriptor meanwhile.
struct HistoryPlan {
  struct Compare {
    std::size_t version;  // in versions
    std::size_t older;    // in files; npos for /dev/null
    std::size_t newer;    // in files
  };
  std::vector<VersionInfo> versions;  // newest first
  std::vector<snapFile> files;        // the versions' copies, oldest first
  std::vector<Compare> compares;      // in reply order
  // The live file, open for reading, and the header lines diff would print for the comparison
  // that reads it, when it is compared.
  UniqueFd liveFd;
  std::string olderLabel;
  std::string liveLabel;
};

// Orders and de-duplicates the copies, adds the live file (realFile, the path of relPath beneath
// homeDir) when it differs from the last copy, and decides every version's flags and which
// versions are compared. snaps is reordered in place. The live file counts only while it
// resolves inside homeDir, and is opened once: diff reads that descriptor. A live file that
// cannot be examined is left out; the error comes when the process ran short (of descriptors or
// memory) while looking at it.
Result<HistoryPlan> planHistory(std::string_view realFile, std::vector<snapFile>& snaps,
                                std::string_view relPath, std::string_view homeDir);

// Runs the plan's comparisons through runner and hands each version to onVersion, in reply
// order, as soon as its diff text (and every earlier one) is done. False when stop was requested
// first (the remaining versions are not handed over). Exceptions, onVersion's included, pass
// through after every diff process is reaped and every slot given back.
// ready tells whether onVersion would take a version without waiting (see DiffRunner::Ready).
bool processDiffs(HistoryPlan& plan, DiffRunner& runner, std::stop_token stop,
                  const std::function<void(VersionInfo&&)>& onVersion,
                  const DiffRunner::Ready& ready = {});

// The reply's elements, "[" or "," before each (nothing when there are none), as processDiffs
// would hand the versions over, through write; but each diff text goes out in pieces as diff writes
// it, so no text is held whole. ready as for processDiffs; stop and the result too.
bool streamHistory(HistoryPlan& plan, DiffRunner& runner, std::stop_token stop,
                   const std::function<void(std::string_view)>& write,
                   const std::function<bool()>& ready = {});

// One element of the reply's JSON array, appended to out.
void appendVersionJson(std::string& out, const VersionInfo& v);

}  // namespace tidefold
