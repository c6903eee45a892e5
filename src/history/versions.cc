#include "history/versions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/constants.h"
#include "base/json.h"
#include "base/sys.h"
#include "base/url.h"
#include "history/classify.h"
#include "history/diff_runner.h"
#include "history/fs.h"

namespace tidefold {
namespace {

// Local time, whole seconds (floored, so times before 1970 do not round up).
std::string formatTimestamp(Instant t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string downloadUrl(std::string_view relPath, std::string_view snapshot) {
  std::string url = "/api/download?file=";
  url += queryEscape(relPath);
  url += "&snapshot=";
  url += queryEscape(snapshot);
  return url;
}

// False only for a path known to be something other than a regular file (a FIFO would block
// diff, a device would stream, a directory would make diff compare a different file). A path
// that cannot be examined is left to diff, whose complaint then becomes the text.
bool mayCompare(const std::string& path) {
  if (hasNul(path)) return true;  // diff is not started for it; the text is ""
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode);
}

}  // namespace

Result<std::vector<VersionInfo>> processDiffs(std::string_view realFile,
                                              std::vector<snapFile>& snaps,
                                              std::string_view relPath, std::string_view homeDir) {
  std::vector<VersionInfo> result;
  if (snaps.empty()) return result;

  // std::string compares as unsigned bytes, a proper prefix first.
  std::sort(snaps.begin(), snaps.end(),
            [](const snapFile& a, const snapFile& b) { return a.Snapshot < b.Snapshot; });

  std::vector<snapFile> versions;
  versions.reserve(snaps.size() + 1);
  for (auto& s : snaps) {
    if (!versions.empty() && s.ModTime == versions.back().ModTime &&
        s.Size == versions.back().Size) {
      continue;
    }
    versions.push_back(std::move(s));
  }

  std::vector<bool> comparable(versions.size());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    comparable[i] = mayCompare(versions[i].FullPath);
  }

  // The live file counts only while it resolves inside the home: a link must not show a file of
  // someone else.
  const auto live = statBeneath(homeDir, relPath);
  if (live.ok() && (live.value().modTime != versions.back().ModTime ||
                    live.value().size != versions.back().Size)) {
    versions.push_back(snapFile{std::string(realFile), std::string(liveSnapshotName),
                                live.value().modTime, live.value().size});
    comparable.push_back(live.value().isRegular);
  }

  // Which versions get a diff run, oldest first.
  result.resize(versions.size());
  std::vector<DiffPair> pairs;
  std::vector<std::size_t> pairOf;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const snapFile& v = versions[i];
    VersionInfo& info = result[i];
    info.Snapshot = v.Snapshot;
    info.Timestamp = formatTimestamp(v.ModTime);
    info.Size = v.Size;
    info.IsBinary = isBinary(v.FullPath);
    info.IsTooLarge = isTooLarge(v.Size);
    info.IsInitial = i == 0;
    info.DownloadUrl = downloadUrl(relPath, v.Snapshot);
    if (info.IsBinary || info.IsTooLarge) continue;
    if (i > 0 && versions[i - 1].Size > diffPredecessorLimit) {
      // diff would print the whole predecessor into the reply.
      info.IsTooLarge = true;
      continue;
    }
    if (!comparable[i] || (i > 0 && !comparable[i - 1])) continue;
    pairs.emplace_back(i == 0 ? std::string_view("/dev/null") : versions[i - 1].FullPath,
                       v.FullPath);
    pairOf.push_back(i);
  }

  std::vector<std::string> texts = runDiffs(pairs);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::size_t i = pairOf[k];
    result[i].Diff =
        i > 0 && texts[k].empty() ? std::string(metadataOnlyText) : std::move(texts[k]);
  }

  std::reverse(result.begin(), result.end());
  return result;
}

std::string encodeHistory(const std::vector<VersionInfo>& history) {
  std::size_t reserve = 3;
  for (const auto& v : history) reserve += v.Diff.size() + v.Snapshot.size() + 256;
  std::string out;
  out.reserve(reserve);
  out += '[';
  for (std::size_t i = 0; i < history.size(); ++i) {
    const VersionInfo& v = history[i];
    if (i > 0) out += ',';
    out += "{\"snapshot\":";
    appendJsonString(out, v.Snapshot);
    out += ",\"timestamp\":";
    appendJsonString(out, v.Timestamp);
    out += ",\"size\":";
    out += std::to_string(v.Size);
    if (!v.Diff.empty()) {
      out += ",\"diff\":";
      appendJsonString(out, v.Diff);
    }
    out += ",\"is_binary\":";
    out += v.IsBinary ? "true" : "false";
    out += ",\"is_too_large\":";
    out += v.IsTooLarge ? "true" : "false";
    out += ",\"is_initial\":";
    out += v.IsInitial ? "true" : "false";
    out += ",\"download_url\":";
    appendJsonString(out, v.DownloadUrl);
    out += '}';
  }
  out += "]\n";
  return out;
}

}  // namespace tidefold
