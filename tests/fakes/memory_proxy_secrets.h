// The proxy password store in memory, for tests of the Pelorin service.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pelorin/desktop/desktop.h"

namespace molvex::test {

// The three lambdas share one map and one mutex through shared_ptr, which keeps both alive after
// this function returns; every call of it starts a new, empty store. A second put under a key
// replaces the first password, get fails for an unknown key, and remove succeeds for one.
inline pelorin::ProxySecretStore memoryProxySecretStore() {
  auto items = std::make_shared<std::map<std::string, std::string>>();
  auto mu = std::make_shared<std::mutex>();
  return pelorin::ProxySecretStore{
      .put = [items, mu](const std::string& a, const std::string& p) -> Result<void> {
        std::lock_guard lock(*mu);
        (*items)[a] = p;
        return {};
      },
      .get = [items, mu](const std::string& a) -> Result<std::string> {
        std::lock_guard lock(*mu);
        auto it = items->find(a);
        if (it == items->end()) return fail("нет пароля");
        return it->second;
      },
      .remove = [items, mu](const std::string& a) -> Result<void> {
        std::lock_guard lock(*mu);
        items->erase(a);
        return {};
      },
  };
}

}  // namespace molvex::test
