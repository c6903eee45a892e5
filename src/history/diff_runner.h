// Runs `diff -u --text` processes, several at once, and collects what each one writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidefold {

// One comparison: the older path first, the newer second.
using DiffPair = std::pair<std::string_view, std::string_view>;

// The text of every comparison, in the order given: stdout and stderr of `diff -u --text older
// newer` in write order, "" for a run that cannot start. Runs are multiplexed from the calling
// thread; across all callers at most one process per core runs at a time. Thread-safe.
std::vector<std::string> runDiffs(const std::vector<DiffPair>& pairs);

}  // namespace tidefold
