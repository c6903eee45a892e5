#pragma once

#include "base/roots.h"
#include "http/options.h"
#include "http/router.h"

namespace tidefold {

class DiffRunner;

// The service's route table. roots and diffs must outlive the router.
http::Router makeRouter(const Roots& roots, DiffRunner& diffs);

// The service's threads and per-connection ceilings, from the table of limits.
http::ServerOptions serverOptions();

}  // namespace tidefold
