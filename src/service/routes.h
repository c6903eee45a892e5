#pragma once

#include "base/roots.h"
#include "http/router.h"

namespace tidefold {

// The service's route table. roots must outlive the router.
http::Router makeRouter(const Roots& roots);

}  // namespace tidefold
