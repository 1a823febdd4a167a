// The secret store of the storage settings: one item per storage root,
// settings member and (for a backup profile member) profile id. Production
// uses the Secret Service of the desktop session; tests use the in-memory
// fake of tests/fakes. Implementations must be safe to call from several
// threads; calls may block on the session bus for a few seconds.
// No secret value may ever appear in an error text.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace molvex::keychain {

// "системное хранилище паролей недоступно": the store cannot be reached or
// refused the request. Matched by identity.
extern const Error ErrUnavailable;

struct ItemKey {
  std::string root;     // cleaned absolute storage root
  std::string member;   // settings member, e.g. "archiveAccessCode"
  std::string profile;  // backup profile id, empty for top-level members
  bool operator==(const ItemKey&) const = default;
  auto operator<=>(const ItemKey&) const = default;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored secret, or nothing when there is no item.
  virtual Result<std::optional<std::string>> get(const ItemKey& key) = 0;
  // Creates or replaces the item.
  virtual Result<void> set(const ItemKey& key, const std::string& secret) = 0;
  // Removes the item; a missing item is success.
  virtual Result<void> remove(const ItemKey& key) = 0;
};

}  // namespace molvex::keychain
