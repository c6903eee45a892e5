/*
 * Writes a JSON error reply: the status first, then the error object.
 */
#include "api/replies.h"

#include "base/json.h"

namespace tidefold {

void jsonError(http::ResponseWriter& w, std::string_view msg, int code) {
  w.writeHeader(code);
  w.write(jsonObject1("error", msg));
}

}  // namespace tidefold
