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

// Runs the plan's comparisons through runner and writes the reply's elements, "[" or "," before
// each (nothing when there are none), in reply order, each as soon as it and every earlier one can
// go; a diff text goes out in pieces as diff writes it, so no text is held whole. Not complete when
// stop was requested first, or when a diff run again wrote something else (see
// DiffRunner::runDiff): the rest is not written. Exceptions, write's included, pass through after
// every diff process is reaped and every slot given back. ready tells whether write would take
// bytes now without waiting (a reply whose client keeps up); while it does not, the runs wait
// within their share of the runner's budget. elementDone is called after each element's last
// write.
DiffEnd processDiffs(HistoryPlan& plan, DiffRunner& runner, std::stop_token stop,
                     const std::function<void(std::string_view)>& write,
                     const std::function<bool()>& ready = {},
                     const std::function<void()>& elementDone = {});

// Whether the plan's reply is sure to be longer than bytes: its elements without their diff
// texts already are.
bool replyLongerThan(const HistoryPlan& plan, std::size_t bytes);

// The comparisons of a plan as diff runs, in reply order.
std::vector<DiffJob> diffJobs(const HistoryPlan& plan);
// Gives v the text diff printed for it: none means only its metadata changed, except for the
// first version (compared with nothing).
void setDiff(VersionInfo& v, std::string&& text);

// One element of the reply's JSON array, appended to out.
void appendVersionJson(std::string& out, const VersionInfo& v);

}  // namespace tidefold
