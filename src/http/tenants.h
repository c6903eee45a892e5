// How many requests of each client (a tenant: the value of a header the gateway sets) run at once
// on a pool, so one tenant's many requests cannot take every worker from the others.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tidefold::http {

class TenantCounts {
 public:
  explicit TenantCounts(unsigned perTenant) : perTenant_(perTenant) {}

  // A place held for one request; given back when the last copy goes.
  using Ticket = std::shared_ptr<void>;

  // A ticket, or null when tenant already has perTenant requests in flight (0: no bound).
  Ticket enter(std::string_view tenant);

 private:
  void leave(const std::string& tenant);

  const unsigned perTenant_;
  std::mutex mu_;
  std::unordered_map<std::string, unsigned> counts_;
};

}  // namespace tidefold::http
