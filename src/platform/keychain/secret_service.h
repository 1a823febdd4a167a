// The Secret Service (libsecret) implementation of Keychain. Items use the
// schema kSchemaName with the attributes "root", "member" and "profile".
// The session bus is reached lazily on the first call; thread-safe (libsecret
// synchronous calls on their own main context).
#pragma once

#include <memory>

#include "platform/keychain/keychain.h"

namespace molvex::keychain {

inline constexpr const char* kSchemaName = "ru.molvex.storage.Secret";

std::shared_ptr<Keychain> newSecretServiceKeychain();

}  // namespace molvex::keychain
