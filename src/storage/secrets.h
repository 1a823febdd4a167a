// Secrets of the settings at rest: each secret member lives in the keychain
// as its own item (storage root, member, profile id); the file keeps only
// the "…Stored" flags. Called under the service's settings locks.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/keychain/keychain.h"
#include "storage/settings.h"

namespace molvex::storage {

// Fills the secret members whose flag says stored and whose value the file
// does not hold in clear. A missing item reads as no secret (flag cleared).
Result<void> fillSecrets(keychain::Keychain& kc, const std::string& keyRoot, Settings& s);

// The record as written to the file: secrets emptied, flags set from them,
// "edition" and the backup mirror's code emptied.
Settings fileForm(const Settings& s);

// One save's change of the keychain: items of `next` are written, items that
// only `stored` had are removed; rollback() puts back what was there before.
class SecretsChange {
 public:
  SecretsChange(keychain::Keychain& kc, std::string keyRoot) : kc_(kc), keyRoot_(std::move(keyRoot)) {}
  // On failure everything applied so far is undone before returning.
  Result<void> apply(const Settings& next, const Settings& stored);
  Result<void> rollback();

 private:
  struct Applied {
    keychain::ItemKey key;
    std::optional<std::string> before;
  };
  keychain::Keychain& kc_;
  std::string keyRoot_;
  std::vector<Applied> applied_;
};

}  // namespace molvex::storage
