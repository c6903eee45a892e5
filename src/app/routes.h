#pragma once

#include "base/roots.h"
#include "http/router.h"

namespace tidefold {

class DiffRunner;

// The service's route table. roots and diffs must outlive the router.
http::Router makeRouter(const Roots& roots, DiffRunner& diffs);

}  // namespace tidefold
