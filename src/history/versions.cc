#include "history/versions.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include "base/constants.h"
#include "base/json.h"
#include "base/os.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/url.h"
#include "history/classify.h"

namespace tidefold {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Local time, whole seconds.
std::string formatTimestamp(FileTime t) {
  const auto tt = static_cast<std::time_t>(t.sec);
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

// The live file, opened once beneath the home: its status, and a descriptor diff can read
// (invalid when it cannot be read; diff then gets the path and words the failure itself).
struct Live {
  FileStat stat;
  UniqueFd readable;
};

// Nothing when the file cannot be examined; an error when the process ran short, since then
// nothing can be said about the file.
Result<std::optional<Live>> openLive(std::string_view homeDir, std::string_view relPath) {
  auto none = [&](const Error& e) -> Result<std::optional<Live>> {
    if (outOfResources(e.sysErrno)) {
      return sysError("open", joinPath({homeDir, relPath}), e.sysErrno);
    }
    return std::optional<Live>();
  };
  auto home = openPath(homeDir, O_PATH | O_DIRECTORY);
  if (!home.ok()) return none(home.error());
  auto fd = openBeneath(home.value().get(), relPath, O_PATH);
  if (!fd.ok()) return none(fd.error());
  auto st = statFd(fd.value().get());
  if (!st.ok()) return none(st.error());
  Live live{st.value(), {}};
  if (live.stat.kind == FileKind::regular && openForReading(fd.value(), live.stat.kind) == 0) {
    live.readable = std::move(fd.value());
  }
  return std::optional(std::move(live));
}

}  // namespace

Result<HistoryPlan> planHistory(std::string_view realFile, std::vector<snapFile>& snaps,
                                std::string_view relPath, std::string_view homeDir) {
  HistoryPlan plan;
  if (snaps.empty()) return plan;

  // std::string compares as unsigned bytes, a proper prefix first.
  std::sort(snaps.begin(), snaps.end(),
            [](const snapFile& a, const snapFile& b) { return a.Snapshot < b.Snapshot; });

  std::vector<snapFile>& files = plan.files;
  files.reserve(snaps.size() + 1);
  for (auto& s : snaps) {
    if (!files.empty() && s.ModTime == files.back().ModTime && s.Size == files.back().Size) {
      continue;
    }
    files.push_back(std::move(s));
  }

  // The live file counts only while it resolves inside the home: a link must not show a file of
  // someone else. What diff reads is this same file, not whatever the path names later.
  auto opened = openLive(homeDir, relPath);
  if (!opened.ok()) return opened.error();
  if (auto& live = opened.value(); live && (live->stat.modTime != files.back().ModTime ||
                                            live->stat.size != files.back().Size)) {
    files.push_back(snapFile{std::string(realFile), std::string(liveSnapshotName),
                             live->stat.modTime, live->stat.size, live->stat.kind});
    if (live->readable) {
      const snapFile& prev = files[files.size() - 2];
      plan.liveFd = std::move(live->readable);
      plan.olderLabel = diffLabel(prev.FullPath, prev.ModTime);
      plan.liveLabel = diffLabel(realFile, live->stat.modTime);
    }
  }

  // Flags oldest first; which versions get a diff run.
  const std::size_t n = files.size();
  plan.versions.resize(n);
  std::vector<std::size_t> olderOf(n, kNone);
  std::vector<bool> compared(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const snapFile& v = files[i];
    VersionInfo& info = plan.versions[n - 1 - i];
    info.Snapshot = v.Snapshot;
    info.Timestamp = formatTimestamp(v.ModTime);
    info.Size = v.Size;
    info.IsBinary = isBinary(v.FullPath);
    info.IsTooLarge = isTooLarge(v.Size);
    info.IsInitial = i == 0;
    info.DownloadUrl = downloadUrl(relPath, v.Snapshot);
    if (info.IsBinary || info.IsTooLarge) continue;
    if (i > 0 && files[i - 1].Size > diffPredecessorLimit) {
      // diff would print the whole predecessor into the reply.
      info.IsTooLarge = true;
      continue;
    }
    // Only regular files are compared: a FIFO would block diff, a device would stream, a
    // directory would make diff compare a different file.
    if (v.Kind != FileKind::regular || (i > 0 && files[i - 1].Kind != FileKind::regular)) continue;
    compared[i] = true;
    olderOf[i] = i == 0 ? kNone : i - 1;
  }
  for (std::size_t i = n; i-- > 0;) {
    if (compared[i]) plan.compares.push_back({n - 1 - i, olderOf[i], i});
  }
  return plan;
}

std::vector<DiffJob> diffJobs(const HistoryPlan& plan) {
  const std::size_t liveIndex =
      !plan.files.empty() && plan.files.back().Snapshot == liveSnapshotName && plan.liveFd
          ? plan.files.size() - 1
          : kNone;
  std::vector<DiffJob> jobs;
  jobs.reserve(plan.compares.size());
  for (const HistoryPlan::Compare& c : plan.compares) {
    DiffJob job;
    job.older = c.older == kNone ? std::string_view("/dev/null") : plan.files[c.older].FullPath;
    job.newer = plan.files[c.newer].FullPath;
    if (c.newer == liveIndex) {
      job.newerFd = plan.liveFd.get();
      job.olderLabel = plan.olderLabel;
      job.newerLabel = plan.liveLabel;
    }
    jobs.push_back(job);
  }
  return jobs;
}

// The text a version shows for its diff output: none printed means only its metadata changed,
// except for the first version (compared with nothing).
void setDiff(VersionInfo& v, std::string&& text) {
  v.Diff = !v.IsInitial && text.empty() ? std::string(metadataOnlyText) : std::move(text);
}

namespace {

// The fields before and after the diff text, in the reply's order.
void appendVersionHead(std::string& out, const VersionInfo& v) {
  out += "{\"snapshot\":";
  appendJsonString(out, v.Snapshot);
  out += ",\"timestamp\":";
  appendJsonString(out, v.Timestamp);
  out += ",\"size\":";
  out += std::to_string(v.Size);
}

void appendVersionTail(std::string& out, const VersionInfo& v) {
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

// Writes the reply's elements as the texts arrive: a version without a comparison whole, a
// compared one as its head, its text escaped piece by piece, then its tail.
class ReplyStream final : public DiffReceiver {
 public:
  ReplyStream(HistoryPlan& plan, const std::function<void(std::string_view)>& write,
              const std::function<bool()>& ready, const std::function<void()>& elementDone)
      : plan_(plan), write_(write), ready_(ready), elementDone_(elementDone) {}

  // Versions up to end (exclusive) that need no text.
  void wholeUpTo(std::size_t end) {
    while (handed_ < end) {
      VersionInfo v = std::move(plan_.versions[handed_++]);
      out_.assign(separator());
      appendVersionJson(out_, v);
      flush();
      if (elementDone_) elementDone_();
    }
  }

  void piece(std::size_t j, std::string_view bytes) override {
    if (!open_) {
      open_ = true;
      out_.assign(separator());
      appendVersionHead(out_, plan_.versions[plan_.compares[j].version]);
      out_ += ",\"diff\":\"";
    }
    carry_.append(bytes);
    carry_.erase(0, appendJsonChars(out_, carry_, false));
    flush();
  }

  void end(std::size_t j) override {
    VersionInfo& v = plan_.versions[plan_.compares[j].version];
    if (open_) {
      open_ = false;
      appendJsonChars(out_, carry_, true);
      carry_.clear();
      out_ += '"';
      appendVersionTail(out_, v);
      flush();
      ++handed_;
      if (elementDone_) elementDone_();
    } else {
      setDiff(v, {});
      wholeUpTo(handed_ + 1);
    }
    wholeUpTo(j + 1 < plan_.compares.size() ? plan_.compares[j + 1].version
                                            : plan_.versions.size());
  }

  bool ready() override { return !ready_ || ready_(); }

 private:
  const char* separator() { return std::exchange(first_, false) ? "[" : ","; }
  void flush() {
    if (!out_.empty()) write_(out_);
    out_.clear();
  }

  HistoryPlan& plan_;
  const std::function<void(std::string_view)>& write_;
  const std::function<bool()>& ready_;
  const std::function<void()>& elementDone_;
  std::string out_;
  std::string carry_;  // the end of a piece whose escaping waits for the next
  std::size_t handed_ = 0;
  bool first_ = true;
  bool open_ = false;
};

}  // namespace

DiffEnd processDiffs(HistoryPlan& plan, DiffRunner& runner, std::stop_token stop,
                     const std::function<void(std::string_view)>& write,
                     const std::function<bool()>& ready, const std::function<void()>& elementDone) {
  const std::vector<DiffJob> jobs = diffJobs(plan);
  ReplyStream reply(plan, write, ready, elementDone);
  reply.wholeUpTo(jobs.empty() ? plan.versions.size() : plan.compares.front().version);
  return jobs.empty() ? DiffEnd::complete : runner.runDiff(jobs, std::move(stop), reply);
}

bool replyLongerThan(const HistoryPlan& plan, std::size_t bytes) {
  std::size_t total = 2;  // "]\n"
  std::string element;
  for (const VersionInfo& v : plan.versions) {
    element.clear();
    appendVersionHead(element, v);
    appendVersionTail(element, v);
    total += 1 + element.size();  // with its "[" or ","
    if (total > bytes) return true;
  }
  return false;
}

void appendVersionJson(std::string& out, const VersionInfo& v) {
  appendVersionHead(out, v);
  if (!v.Diff.empty()) {
    out += ",\"diff\":";
    appendJsonString(out, v.Diff);
  }
  appendVersionTail(out, v);
}

}  // namespace tidefold
