#pragma once

#include "http/router.h"
#include "base/roots.h"

namespace tidefold {

// The service's route table. roots must outlive the router.
http::Router makeRouter(const Roots& roots);

}  // namespace tidefold
