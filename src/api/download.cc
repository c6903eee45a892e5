/*
 * Serves one version of a user's file as a download. It reads the "file" and "snapshot" query
 * parameters, checks the user and path, looks the version up with findSnapshotPath, sets
 * attachment headers, then sends the bytes or the open error.
 */
#include <array>

#include "api/context.h"
#include "api/handlers.h"
#include "base/constants.h"
#include "base/path.h"
#include "base/url.h"
#include "history/snapshots.h"
#include "http/file_serving.h"

namespace tidefold {

bool downloadsLiveVersion(const http::Request& req) {
  return queryValue(req.rawQuery, "snapshot") == liveSnapshotName;
}

void handleDownload(http::ResponseWriter& w, const http::Request& req, const Roots& roots) {
  static constexpr std::array<std::string_view, 2> kKeys{"file", "snapshot"};
  // The values are filled in kKeys order: index 0 is "file", index 1 is "snapshot".
  std::array<std::optional<std::string>, 2> values;
  queryValues(req.rawQuery, kKeys, values);
  const std::optional<std::string>& file = values[0];
  const auto ctx = parseUserFile(req.headers.find(userHeader),
                                 file ? std::optional<std::string_view>(*file) : std::nullopt);
  if (!ctx.ok()) {
    http::plainError(w, ctx.error().message, 400);
    return;
  }
  const RequestContext& c = ctx.value();
  // A missing snapshot parameter becomes an empty name, which the lookup receives as is.
  const std::string_view snapshotName = values[1] ? std::string_view(*values[1]) : "";

  auto opened = findSnapshotPath(roots, c.uid, c.cleanRelPath, snapshotName);
  if (!opened.ok()) {
    // The walk could not be made (the process ran short): not knowing is no "not found".
    http::plainError(w, "500 Internal Server Error", 500);
    return;
  }
  auto& version = opened.value();
  // The lookup succeeded but found no such version.
  if (!version) {
    http::plainError(w, "File not found", 404);
    return;
  }

  const std::string_view base = baseName(c.cleanRelPath);
  const std::string_view fileName = base.empty() ? std::string_view(".") : base;
  // For snapshot "s1" and file "a/b.txt" the name is "s1_b.txt".
  w.header().set("Content-Disposition",
                 {"attachment; filename=\"", snapshotName, "_", fileName, "\""});
  w.header().set("Content-Type", "application/octet-stream");

  if (version->openErr != 0) {
    http::serveOpenError(w, version->openErr);
    return;
  }
  http::serveFile(w, req, std::move(version->fd));
}

}  // namespace tidefold
