#pragma once

#include <string>

#include "base/constants.h"
#include "base/os.h"
#include "base/thread_budget.h"

namespace tidefold {

// Where the live homes and the snapshot tree are, and the OS that reaches them. main() uses the
// platform's paths, the kernel and the process's helper budget; tests point these at temp trees and
// may swap in an OS that fails on demand.
struct Roots {
  std::string mountRoot{tidefold::mountRoot};
  std::string snapshotRoot{tidefold::snapshotRoot};
  std::string spillDir{tidefold::restoreSpillDir};
  Os* os = &Os::real();
  // Where a walk takes its helper threads from.
  ThreadBudget* walkHelpers = &ThreadBudget::walkHelpers();
};

}  // namespace tidefold
