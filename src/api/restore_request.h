// The JSON body of a restore call.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tidefold {

struct RestoreRequest {
  std::string TargetFile;
  std::string SnapshotName;
};

// Reads the first JSON value of body into a fresh record; whatever follows that value is not
// looked at. The value must be an object or null (null leaves both fields empty). Keys match
// "target_file" and "snapshot_name" exactly or else without regard to case (ASCII, plus U+017F
// and U+212A, which fold to "s" and "k"); other keys and everything below them are skipped; a
// later duplicate wins; a null value leaves the field as it was, any other non-string is an
// error. Invalid UTF-8 and unpaired \u surrogate escapes read as U+FFFD, so the fields always hold
// valid UTF-8. The error's message is "Invalid JSON".
Result<RestoreRequest> decodeRestoreRequest(std::string_view body);

}  // namespace tidefold
