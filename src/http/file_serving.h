// Serving an opened file: validators, conditional requests and byte ranges, with the body handed
// to the server as spans of the descriptor (never read into memory).
#pragma once

#include <cstddef>

#include "base/fd.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace tidefold::http {

// Answers req from fd, which the caller opened read-only on the object it found; only that
// descriptor is looked at. Headers set before (Content-Type, Content-Disposition) stay on the
// reply; the content type is never guessed.
//   directory      301 to the last path element plus "/" (and "?" raw query)
//   not a file     403 "403 Forbidden"
//   regular file   Last-Modified, Accept-Ranges: bytes; 200, 206, 304, 412 or 416 by the
//                  conditional and Range headers
// Preconditions follow RFC 7232 section 6 for a resource without an entity tag: If-Match (only
// "*" holds), else If-Unmodified-Since; then If-None-Match ("*" gives 304 on GET/HEAD, 412
// otherwise), else If-Modified-Since on GET/HEAD. Dates compare in whole seconds.
// Range (RFC 7233, "bytes" unit, any method): a header that breaks the grammar (another unit, a
// missing "=", no range, a non-digit, a last position before the first) is ignored and the whole
// file served; a valid set with no satisfiable range gives 416; an If-Range that does not match,
// an empty file, ranges adding up to more than the file, or more than maxByteRanges satisfiable
// ranges give the whole file as well.
void serveFile(ResponseWriter& w, const Request& req, UniqueFd fd);

// The reply for a failed open (or fstat) with errno err: 404 "404 page not found" for a missing
// path (ENOENT, ENOTDIR), 403 "403 Forbidden" for a refused one (EACCES, EPERM, EXDEV), else 500
// "500 Internal Server Error".
void serveOpenError(ResponseWriter& w, int err);

}  // namespace tidefold::http
