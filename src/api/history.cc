#include <exception>

#include "api/context.h"
#include "api/handlers.h"
#include "api/replies.h"
#include "base/constants.h"
#include "base/log.h"
#include "base/path.h"
#include "history/snapshots.h"
#include "history/versions.h"

namespace tidefold {

void handleHistory(http::ResponseWriter& w, const http::Request& req, const Roots& roots,
                   DiffRunner& diffs) {
  // Set first: the error replies below set no type of their own.
  w.header().set("Content-Type", "application/json");
  const auto ctx = contextOf(req, roots.mountRoot);
  if (!ctx.ok()) {
    jsonError(w, ctx.error().message, 400);
    return;
  }
  const RequestContext& c = ctx.value();

  auto snapshots = scanSnapshots(roots, c.uid, c.cleanRelPath);
  if (!snapshots.ok()) {
    jsonError(w, "快照扫描错误: " + snapshots.error().message, 500);
    return;
  }

  // Each version goes out as soon as its diff is done, so a long history never sits in memory
  // whole; the diffs wait while the client does not keep up.
  const std::string homeDir = joinPath({roots.mountRoot, "home", c.uid});
  std::size_t sent = 0;
  try {
    auto planned = planHistory(c.absRealFile, snapshots.value(), c.cleanRelPath, homeDir);
    if (!planned.ok()) {
      jsonError(w, "Diff处理错误: " + planned.error().message, 500);
      return;
    }
    HistoryPlan& plan = planned.value();
    if (req.method == "HEAD" && !plan.compares.empty()) {
      // The head alone, announced as sent while written (its length would take every diff):
      // nobody reads the texts, so no diff runs.
      w.flush();
      return;
    }
    // A reply sure to be streamed anyway sends each of its first elements as soon as it is
    // complete, so the page draws its first screen without waiting for the reply's first
    // streamAfterBytes; after those, pieces of that size as before.
    const bool longReply = replyLongerThan(plan, streamAfterBytes);
    std::size_t written = 0;
    const DiffEnd end = processDiffs(
        plan, diffs, w.stopToken(),
        [&](std::string_view bytes) {
          ++sent;
          written += bytes.size();
          w.write(bytes);
        },
        [&w] { return w.ready(); },
        [&] {
          if (longReply && written <= streamAfterBytes) w.flush();
        });
    if (end == DiffEnd::stopped) return;  // the client has gone
    if (end == DiffEnd::broken) {
      // The reply so far holds one version's text; the rest would be another's.
      logLine(
          "history: " + c.absRealFile +
          " changed while a diff was run again, or the diff could not be run again; reply ended");
      w.abandon();
      return;
    }
  } catch (const std::exception& e) {
    // Before the first byte the failure still gets its own reply; after it, only a broken body
    // can tell the client.
    if (sent > 0) throw;
    jsonError(w, std::string("Diff处理错误: ") + e.what(), 500);
    return;
  }
  w.write(sent == 0 ? "[]\n" : "]\n");
}

}  // namespace tidefold
