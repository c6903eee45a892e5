// Any restore body decodes or is refused without crashing; decoded fields are valid UTF-8 and
// survive being written back as JSON unchanged; what follows an accepted first value changes
// nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/restore_request.h"
#include "base/json.h"

namespace {

bool same(const tidefold::RestoreRequest& a, const tidefold::RestoreRequest& b) {
  return a.TargetFile == b.TargetFile && a.SnapshotName == b.SnapshotName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto got = tidefold::decodeRestoreRequest(body);
  if (!got.ok()) return 0;
  const tidefold::RestoreRequest& r = got.value();
  // Our writer replaces invalid UTF-8, so the round trip also shows the fields are valid.
  std::string again = "{\"target_file\":";
  tidefold::appendJsonString(again, r.TargetFile);
  again += ",\"SNAPSHOT_NAME\":";
  tidefold::appendJsonString(again, r.SnapshotName);
  again += "}";
  const auto back = tidefold::decodeRestoreRequest(again);
  if (!back.ok() || !same(back.value(), r)) std::abort();

  const auto tail = tidefold::decodeRestoreRequest(body + "\xFF]}\"\\ud800[");
  if (!tail.ok() || !same(tail.value(), r)) std::abort();
  return 0;
}
