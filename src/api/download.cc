#include "api/handlers.h"
#include "base/path.h"
#include "base/url.h"
#include "history/snapshots.h"
#include "http/file_serving.h"
#include "service/context.h"

namespace tidefold {

void handleDownload(http::ResponseWriter& w, const http::Request& req, const Roots& roots) {
  const auto ctx = parseContext(req, roots.mountRoot);
  if (!ctx.ok()) {
    http::plainError(w, ctx.error().message, 400);
    return;
  }
  const RequestContext& c = ctx.value();
  const std::string snapshotName(QueryValues(req.rawQuery).first("snapshot").value_or(""));

  auto version = openVersion(roots, c.uid, c.cleanRelPath, snapshotName);
  if (!version) {
    http::plainError(w, "File not found", 404);
    return;
  }

  const std::string_view base = baseName(c.cleanRelPath);
  const std::string_view fileName = base.empty() ? std::string_view(".") : base;
  std::string disposition = "attachment; filename=\"";
  disposition.append(snapshotName).append("_").append(fileName).append("\"");
  w.header().set("Content-Disposition", disposition);
  w.header().set("Content-Type", "application/octet-stream");

  if (version->openErr != 0) {
    http::serveOpenError(w, version->openErr);
    return;
  }
  http::serveFile(w, req, std::move(version->fd));
}

}  // namespace tidefold
