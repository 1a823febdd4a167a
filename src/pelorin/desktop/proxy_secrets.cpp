/*
 * Keeps the proxy password in the system password store under an account name that depends on the
 * proxy it belongs to. secretKey hashes the random reference together with proxyIdentity, and the
 * result serves as the account for the put, get and remove closures built by proxySecretStoreOver.
 * Each operation checks the account name before touching the store and maps store statuses to the
 * fixed errors or to a text from messages.h.
 */
#include "pelorin/desktop/proxy_secrets.h"

#include <openssl/crypto.h>

#include <array>

#include "base/encoding.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "pelorin/desktop/messages.h"

#ifndef MOLVEX_KEYCHAIN_SERVICE
#error "MOLVEX_KEYCHAIN_SERVICE must be set by the build"
#endif

namespace molvex::pelorin {

const Error errProxySecretMissing("Сохранённый пароль прокси не найден", ErrorKind::NotFound);
const Error errProxySecretUnavailable("Системное хранилище паролей на этой платформе недоступно",
                                      ErrorKind::Unsupported);
const Error errProxySecretInvalidID("Некорректный идентификатор сохранённого пароля прокси", ErrorKind::Invalid);
const Error errProxySecretTooLong("Пароль прокси превышает допустимый размер 2560 байт", ErrorKind::Invalid);

namespace {

Error statusError(int status, const char* text) {
  if (status == keychain::kStatusNotAvailable) return errProxySecretUnavailable;
  return Error(text, ErrorKind::IO);
}

Result<void> putSecret(keychain::GenericPasswords& items, const std::string& account, const std::string& password) {
  if (!validProxySecretAccount(account)) return fail(errProxySecretInvalidID);
  if (password.size() > kProxyPasswordLimit) return fail(errProxySecretTooLong);
  int status = items.add(account, password);
  // An account that already exists has its password replaced, so put serves both the first save
  // and later changes.
  if (status == keychain::kStatusDuplicateItem) status = items.update(account, password);
  if (status != keychain::kStatusOK) return fail(statusError(status, msg::kSecretPutFailed));
  return {};
}

Result<std::string> getSecret(keychain::GenericPasswords& items, const std::string& account) {
  if (!validProxySecretAccount(account)) return fail(errProxySecretInvalidID);
  std::array<char, kProxyPasswordLimit> buffer{};
  // Wipes the stack copy of the password on each way out, failures included; the returned string
  // is a separate copy that the caller owns.
  struct Wipe {
    std::array<char, kProxyPasswordLimit>& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{buffer};
  size_t length = 0;
  int status = items.copy(account, buffer, length);
  if (status == keychain::kStatusItemNotFound) return fail(errProxySecretMissing);
  if (status != keychain::kStatusOK || length > buffer.size()) return fail(statusError(status, msg::kSecretGetFailed));
  return std::string(buffer.data(), length);
}

Result<void> removeSecret(keychain::GenericPasswords& items, const std::string& account) {
  if (!validProxySecretAccount(account)) return fail(errProxySecretInvalidID);
  int status = items.remove(account);
  // An item that is already gone counts as removed, so a repeated removal succeeds.
  if (status != keychain::kStatusOK && status != keychain::kStatusItemNotFound)
    return fail(statusError(status, msg::kSecretDeleteFailed));
  return {};
}

}  // namespace

bool validProxySecretAccount(std::string_view account) {
  // The lower bound fits newProxySecretRef: 16 bytes are 128 bits, which take 26 base32
  // characters. A secretKey of 256 bits takes 52.
  if (account.size() < 26 || account.size() > 128) return false;
  for (char c : account)
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

std::string proxyIdentity(const DesktopSettings& settings) {
  DesktopSettings enabled = settings;
  // proxyURL gives an empty string for a disabled proxy, so the copy is switched on; turning the
  // proxy off therefore leaves the identity, and the account name made from it, unchanged.
  enabled.proxyEnabled = true;
  auto address = enabled.proxyURL();
  if (!address || address->empty()) return std::string();
  std::string id = *address;
  // The NUL keeps address and login apart: without it, port 80 with login "80" and port 8080 with
  // no login would give the same text.
  id.push_back('\0');
  id += trimSpace(settings.proxyUsername);
  return id;
}

std::string secretKey(const DesktopSettings& settings) {
  std::string input = settings.secretRef;
  input.push_back('\0');
  input += proxyIdentity(settings);
  auto digest = sha256(input);
  return base32Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> newProxySecretRef() { return randomBase32(16); }

ProxySecretStore proxySecretStoreOver(std::shared_ptr<keychain::GenericPasswords> items) {
  ProxySecretStore store;
  // Each closure holds its own shared_ptr, so items lives as long as any copy of the store's
  // functions.
  store.put = [items](const std::string& account, const std::string& password) {
    return putSecret(*items, account, password);
  };
  store.get = [items](const std::string& account) { return getSecret(*items, account); };
  store.remove = [items](const std::string& account) { return removeSecret(*items, account); };
  return store;
}

ProxySecretStore systemProxySecretStore() {
  return proxySecretStoreOver(keychain::newSecretServiceGenericPasswords(MOLVEX_KEYCHAIN_SERVICE));
}

}  // namespace molvex::pelorin
