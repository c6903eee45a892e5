#include "http/tenants.h"

namespace tidefold::http {

TenantCounts::Ticket TenantCounts::enter(std::string_view tenant) {
  std::string key(tenant);
  {
    const std::lock_guard lock(mu_);
    unsigned& n = counts_[key];
    if (perTenant_ != 0 && n >= perTenant_) return nullptr;
    ++n;
  }
  // The deleter gives the place back; the pointer itself is never used.
  return Ticket(this, [key = std::move(key)](TenantCounts* self) { self->leave(key); });
}

void TenantCounts::leave(const std::string& tenant) {
  const std::lock_guard lock(mu_);
  const auto it = counts_.find(tenant);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

}  // namespace tidefold::http
