#pragma once

#include <string>

#include "http/headers.h"

namespace tidefold::http {

// One parsed request as handlers see it.
struct Request {
  std::string method;    // as sent, case-sensitive
  std::string target;    // the raw request target
  std::string path;      // percent-decoded path of the target
  std::string rawQuery;  // undecoded text after "?", without it
  Headers headers;
  // The body, as far as the route keeps one (see Route::maxBody); bodyTruncated when more came.
  std::string body;
  bool bodyTruncated = false;
};

}  // namespace tidefold::http
