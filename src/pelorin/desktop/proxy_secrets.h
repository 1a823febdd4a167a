// The proxy password in the system password store: the proxy identity the
// password is bound to, the account name derived from it and the secret
// reference, and the store operations with their fixed errors. The password
// never leaves memory except into the store; no error text carries it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pelorin/desktop/settings.h"
#include "platform/keychain/generic_password.h"

namespace molvex::pelorin {

// The keychain operations the proxy password goes through.
struct ProxySecretStore {
  std::function<Result<void>(const std::string& account, const std::string& password)> put;
  std::function<Result<std::string>(const std::string& account)> get;
  std::function<Result<void>(const std::string& account)> remove;
};

// Longest password put accepts; get reads into a buffer of exactly this size.
inline constexpr size_t kProxyPasswordLimit = 2560;

// Fixed errors, matched by identity.
extern const Error errProxySecretMissing;      // get: no such item
extern const Error errProxySecretUnavailable;  // no password store reachable
extern const Error errProxySecretInvalidID;    // the account name fails validProxySecretAccount
extern const Error errProxySecretTooLong;      // put: password over kProxyPasswordLimit

// 26 to 128 characters, each A-Z or 2-7.
bool validProxySecretAccount(std::string_view account);

// The proxy address without credentials (taken as enabled), NUL, the
// trimmed login; empty when the address is invalid.
std::string proxyIdentity(const DesktopSettings& settings);
// Base32 (no padding) SHA-256 of secretRef, NUL, proxyIdentity: 52 characters.
std::string secretKey(const DesktopSettings& settings);
// A new secret reference: 26 random base32 characters.
Result<std::string> newProxySecretRef();

// The store over generic password items (the Secret Service in production,
// a fake in tests).
ProxySecretStore proxySecretStoreOver(std::shared_ptr<keychain::GenericPasswords> items);
// The store of this computer, under the product's keychain service name.
ProxySecretStore systemProxySecretStore();

}  // namespace molvex::pelorin
