#include "storage/secrets.h"

#include <map>

#include "storage/messages.h"

namespace molvex::storage {

namespace {

// Visits every secret member with its flag: f(member, profile, value, flag).
template <class S, class F>
void eachSecret(S& s, F&& f) {
  f("archiveAccessCode", std::string(), s.ArchiveAccessCode, s.ArchiveKeyStored);
  f("archiveCryptoServerAccessCode", std::string(), s.ArchiveCryptoServerAccessCode, s.ArchiveCryptoServerKeyStored);
  for (auto& p : s.BackupProfiles) {
    f("accessCode", p.ID, p.AccessCode, p.KeyStored);
    f("networkSecret", p.ID, p.NetworkSecret, p.NetworkPasswordStored);
  }
}

}  // namespace

Result<void> fillSecrets(keychain::Keychain& kc, const std::string& keyRoot, Settings& s) {
  std::optional<Error> failure;
  eachSecret(s, [&](const char* member, const std::string& profile, std::string& value, bool& flag) {
    if (failure || !value.empty()) {
      if (!value.empty()) flag = true;  // still in clear: moved on the next save
      return;
    }
    if (!flag) return;
    auto got = kc.get({keyRoot, member, profile});
    if (!got) {
      failure = got.error();
      return;
    }
    if (*got && !(*got)->empty()) {
      value = **got;
    } else {
      flag = false;
    }
  });
  if (failure) return fail(*failure);
  return {};
}

Settings fileForm(const Settings& s) {
  Settings f = s;
  f.Edition.clear();
  f.BackupAccessCode.clear();
  eachSecret(f, [](const char*, const std::string&, std::string& value, bool& flag) {
    flag = !value.empty();
    value.clear();
  });
  for (BackupProfile& p : f.BackupProfiles) {
    p.NetworkPassword.clear();  // input only, never stored
    p.ClearNetworkPassword = false;
  }
  return f;
}

Result<void> SecretsChange::apply(const Settings& next, const Settings& stored) {
  // Wanted values, and every item the stored record may have in the keychain.
  std::map<keychain::ItemKey, std::string> wanted;
  eachSecret(stored, [&](const char* member, const std::string& profile, const std::string& value, bool flag) {
    if (!value.empty() || flag) wanted[{keyRoot_, member, profile}];
  });
  eachSecret(next, [&](const char* member, const std::string& profile, const std::string& value, bool) {
    if (!value.empty()) wanted[{keyRoot_, member, profile}] = value;
  });
  // Without any secret, old or new, the keychain is not needed at all.
  for (auto& [key, value] : wanted) {
    auto before = kc_.get(key);
    if (!before) {
      auto undo = rollback();
      if (!undo) return fail(Error::join({before.error(), undo.error()}));
      return fail(before.error());
    }
    bool had = before->has_value();
    if (value.empty() ? !had : (had && **before == value)) continue;
    Result<void> r = value.empty() ? kc_.remove(key) : kc_.set(key, value);
    // Recorded even on failure: a half-done write is undone too.
    applied_.push_back({key, *before});
    if (!r) {
      auto undo = rollback();
      if (!undo) return fail(Error::join({r.error(), undo.error()}));
      return fail(r.error());
    }
  }
  return {};
}

Result<void> SecretsChange::rollback() {
  std::vector<Error> errors;
  for (auto it = applied_.rbegin(); it != applied_.rend(); ++it) {
    Result<void> r = it->before ? kc_.set(it->key, *it->before) : kc_.remove(it->key);
    if (!r) errors.push_back(r.error());
  }
  applied_.clear();
  if (!errors.empty()) return fail(Error::join(std::move(errors)).wrap(msg::kSecretsRestorePrefix));
  return {};
}

}  // namespace molvex::storage
