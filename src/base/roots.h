#pragma once

#include <string>

#include "base/constants.h"

namespace tidefold {

// Where the live homes and the snapshot tree are. main() uses the platform's paths; tests point
// these at temp trees.
struct Roots {
  std::string mountRoot{tidefold::mountRoot};
  std::string snapshotRoot{tidefold::snapshotRoot};
};

}  // namespace tidefold
