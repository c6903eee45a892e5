// The page and the three API endpoints. Each endpoint takes the roots it works under so tests can
// point it at temp trees.
#pragma once

#include "base/roots.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace tidefold {

class DiffRunner;

// "/" and every path outside "/api/": the page.
void handleIndex(http::ResponseWriter& w, const http::Request& req);

// "/api/history": the file's versions as a JSON array, newest first.
void handleHistory(http::ResponseWriter& w, const http::Request& req, const Roots& roots,
                   DiffRunner& diffs);

// "/api/download": the bytes of one version as an attachment.
void handleDownload(http::ResponseWriter& w, const http::Request& req, const Roots& roots);
// Whether a download request names the live version (served without a walk).
bool downloadsLiveVersion(const http::Request& req);

// "/api/restore": puts a snapshot version back over the live file.
void handleRestore(http::ResponseWriter& w, const http::Request& req, const Roots& roots);

}  // namespace tidefold
