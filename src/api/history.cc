#include "api/handlers.h"
#include "base/path.h"
#include "history/snapshots.h"
#include "history/versions.h"
#include "service/context.h"
#include "service/replies.h"

namespace tidefold {

void handleHistory(http::ResponseWriter& w, const http::Request& req, const Roots& roots,
                   DiffRunner& diffs) {
  // Set first: the error replies below set no type of their own.
  w.header().set("Content-Type", "application/json");
  const auto ctx = parseContext(req, roots.mountRoot);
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

  const std::string homeDir = joinPath({roots.mountRoot, "home", c.uid});
  const auto history =
      processDiffs(c.absRealFile, snapshots.value(), c.cleanRelPath, homeDir, diffs);
  if (!history.ok()) {
    jsonError(w, "Diff处理错误: " + history.error().message, 500);
    return;
  }
  w.write(encodeHistory(history.value()));
}

}  // namespace tidefold
