// The Secret Service (libsecret) implementation of Keychain. Items use the
// schema kSchemaName with the attributes "root", "member" and "profile".
// The session bus is reached lazily on the first call; thread-safe (libsecret
// synchronous calls on their own main context).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"

namespace molvex::keychain {

inline constexpr const char* kSchemaName = "ru.molvex.storage.Secret";

// The "root" attribute of a storage root: the root itself when it is valid
// UTF-8, else an escaped form that no valid root has.
std::string rootAttribute(std::string_view root);

std::shared_ptr<Keychain> newSecretServiceKeychain();

}  // namespace molvex::keychain
