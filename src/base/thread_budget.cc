#include "base/thread_budget.h"

#include <sched.h>

#include <algorithm>

#include "base/constants.h"

namespace tidefold {

ThreadBudget& ThreadBudget::walkHelpers() {
  static ThreadBudget budget([] {
    // The cores this process may use (taskset narrows them), not the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::min(static_cast<unsigned>(std::max(cores, 1) - 1), walkHelperThreads);
  }());
  return budget;
}

}  // namespace tidefold
