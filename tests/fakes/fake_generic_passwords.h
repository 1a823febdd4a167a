// In-memory generic password items with the keychain's status codes and
// fault injection: add, copy and remove can be made to answer a status of
// the test's choosing, and add can report duplicates the way the macOS
// keychain does. Safe to use from several threads.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/generic_password.h"

namespace molvex {

// A forced status is answered before the items are looked at, so the stored passwords stay
// untouched. A forced kStatusOK therefore reports success without doing the work.
class FakeGenericPasswords final : public keychain::GenericPasswords {
 public:
  int add(std::string_view account, std::string_view password) override {
    std::lock_guard lock(mu_);
    // Counted before the outcome is known, so failed attempts and duplicates are included.
    ++adds_;
    if (addStatus_) return *addStatus_;
    // try_emplace leaves an existing password alone: adding "a" with "1" and then with "2" answers
    // duplicate and keeps "1". Replacing it takes update.
    auto [it, fresh] = items_.try_emplace(std::string(account), password);
    return fresh ? keychain::kStatusOK : keychain::kStatusDuplicateItem;
  }
  int update(std::string_view account, std::string_view password) override {
    std::lock_guard lock(mu_);
    ++updates_;
    auto it = items_.find(std::string(account));
    // An update never creates an item.
    if (it == items_.end()) return keychain::kStatusItemNotFound;
    it->second = password;
    return keychain::kStatusOK;
  }
  int copy(std::string_view account, std::span<char> buffer, size_t& length) override {
    std::lock_guard lock(mu_);
    // Cleared first so that each failure below reports no bytes.
    length = 0;
    if (copyStatus_) return *copyStatus_;
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return keychain::kStatusItemNotFound;
    // Nothing is copied in part: a 5-byte password and a 4-byte buffer give kStatusDecode with
    // length 0. On success no terminator is written.
    if (it->second.size() > buffer.size()) return keychain::kStatusDecode;
    std::memcpy(buffer.data(), it->second.data(), it->second.size());
    length = it->second.size();
    return keychain::kStatusOK;
  }
  int remove(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (removeStatus_) return *removeStatus_;
    return items_.erase(std::string(account)) ? keychain::kStatusOK : keychain::kStatusItemNotFound;
  }

  // The status holds for every later call until it is replaced; nullopt restores normal behaviour.
  void failAdd(std::optional<int> status) { set(addStatus_, status); }
  void failCopy(std::optional<int> status) { set(copyStatus_, status); }
  void failRemove(std::optional<int> status) { set(removeStatus_, status); }
  // Sets up an item directly, past the counters and forced statuses, overwriting an old password.
  void put(const std::string& account, const std::string& password) {
    std::lock_guard lock(mu_);
    items_[account] = password;
  }
  std::map<std::string, std::string> items() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can inspect it without the lock.
    return items_;
  }
  int adds() const {
    std::lock_guard lock(mu_);
    return adds_;
  }
  int updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  void set(std::optional<int>& slot, std::optional<int> v) {
    std::lock_guard lock(mu_);
    slot = v;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::optional<int> addStatus_, copyStatus_, removeStatus_;
  int adds_ = 0;
  int updates_ = 0;
};

}  // namespace molvex
