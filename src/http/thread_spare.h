// The memory a finished request or reply leaves behind (strings, field lists, buffers), kept once
// per thread for the next request that thread handles on any connection. Requests on an I/O
// thread run one after another, so one warm set serves them all, where a set kept per connection
// goes cold in the cache once there are hundreds of connections; and an idle connection holds
// none of it. Each type has one user (its comment says which), so no two kinds of use share one.
#pragma once

namespace tidefold::http {

// This thread's spare T: take it by moving from it (what a move leaves behind is at most room,
// which every user treats as such), give one back by assigning it.
template <class T>
T& threadSpare() {
  thread_local T spare;
  return spare;
}

}  // namespace tidefold::http
