// An in-memory keychain with fault injection: the whole store can be made
// unreachable, and the n-th write (set or remove) from now can be made to
// fail, so tests can check that a failed save leaves the old secrets.
// Safe to use from several threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/keychain.h"

namespace molvex {

class FakeKeychain final : public keychain::Keychain {
 public:
  Result<std::optional<std::string>> get(const keychain::ItemKey& key) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (unavailable_) return std::unexpected(keychain::ErrUnavailable);
    auto it = items_.find(key);
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  Result<void> set(const keychain::ItemKey& key, const std::string& secret) override {
    std::lock_guard lock(mu_);
    MX_CHECK(writeAllowed());
    items_[key] = secret;
    return {};
  }

  Result<void> remove(const keychain::ItemKey& key) override {
    std::lock_guard lock(mu_);
    MX_CHECK(writeAllowed());
    items_.erase(key);
    return {};
  }

  void setUnavailable(bool v) {
    std::lock_guard lock(mu_);
    unavailable_ = v;
  }
  // The write after n successful ones fails (0: the next); nothing: none fails.
  void failWriteAfter(std::optional<int> n) {
    std::lock_guard lock(mu_);
    failAfter_ = n;
  }
  std::map<keychain::ItemKey, std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  void put(const keychain::ItemKey& key, const std::string& secret) {
    std::lock_guard lock(mu_);
    items_[key] = secret;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  Result<void> writeAllowed() {
    if (unavailable_) return std::unexpected(keychain::ErrUnavailable);
    if (failAfter_) {
      if (*failAfter_ == 0) {
        failAfter_.reset();
        return std::unexpected(keychain::ErrUnavailable);
      }
      --*failAfter_;
    }
    ++writes_;
    return {};
  }

  mutable std::mutex mu_;
  std::map<keychain::ItemKey, std::string> items_;
  bool unavailable_ = false;
  std::optional<int> failAfter_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace molvex
