#pragma once

#include <string>

#include "base/constants.h"
#include "base/os.h"

namespace tidefold {

// Where the live homes and the snapshot tree are, and the OS that reaches them. main() uses the
// platform's paths and the kernel; tests point these at temp trees and may swap in an OS that
// fails on demand.
struct Roots {
  std::string mountRoot{tidefold::mountRoot};
  std::string snapshotRoot{tidefold::snapshotRoot};
  std::string spillDir{tidefold::restoreSpillDir};
  Os* os = &Os::real();
};

}  // namespace tidefold
