// Generic password items: one secret per (service, account) pair, with the
// status codes of the macOS keychain so that callers written against those
// (duplicate item, item not found, decode failure) run unchanged. Production
// uses the Secret Service of the desktop session. Implementations keep no
// state of their own and are safe to call from several threads; calls may
// block on the session bus. A status never carries the secret.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace molvex::keychain {

inline constexpr int kStatusOK = 0;
inline constexpr int kStatusMemFull = -108;
inline constexpr int kStatusNotAvailable = -25291;  // no password store reachable
inline constexpr int kStatusDuplicateItem = -25299;
inline constexpr int kStatusItemNotFound = -25300;
inline constexpr int kStatusDecode = -26275;

inline constexpr const char* kGenericSchemaName = "ru.molvex.GenericPassword";

class GenericPasswords {
 public:
  virtual ~GenericPasswords() = default;
  // Adds the item; kStatusDuplicateItem when one exists already (a store
  // that replaces in place may answer kStatusOK instead).
  virtual int add(std::string_view account, std::string_view password) = 0;
  // Replaces the value of an existing item.
  virtual int update(std::string_view account, std::string_view password) = 0;
  // Copies the value into buffer and sets length; kStatusDecode when it
  // does not fit, kStatusItemNotFound when there is no item.
  virtual int copy(std::string_view account, std::span<char> buffer, size_t& length) = 0;
  // Deletes the matching items; kStatusItemNotFound when there was none.
  virtual int remove(std::string_view account) = 0;
};

// Items of the Secret Service under schema kGenericSchemaName with the
// attributes "service" and "account".
std::shared_ptr<GenericPasswords> newSecretServiceGenericPasswords(std::string service);

}  // namespace molvex::keychain
