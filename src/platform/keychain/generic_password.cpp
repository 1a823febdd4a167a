/*
 * Stores, reads and deletes secrets through libsecret and turns its results into keychain status
 * codes. Adding and updating share one path, store. Each operation first gets the function table
 * and answers kStatusNotAvailable without it, then makes a blocking call with the service and
 * account as attributes. The service name, fixed at construction, is the only state.
 */
#include "platform/keychain/generic_password.h"

#include <cstring>

#include "platform/keychain/detail/libsecret.h"

namespace molvex::keychain {

namespace {

const SecretSchema* genericSchema() {
  // The attribute names must equal those passed in the calls below, and the null name ends the
  // list. With SECRET_SCHEMA_NONE the schema's name is matched too, so items stored under another
  // name are not found.
  static const SecretSchema s = {kGenericSchemaName,
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The GError text may name bus details; callers only ever see a status.
int statusOf(const detail::LibSecret& lib, GError* err) {
  if (!err) return kStatusOK;
  // Frees the error, so the caller must not use it afterwards.
  lib.errorFree(err);
  return kStatusNotAvailable;
}

class SecretServiceGenericPasswords final : public GenericPasswords {
 public:
  explicit SecretServiceGenericPasswords(std::string service) : service_(std::move(service)) {}

  // The Secret Service replaces an item with the same attributes in place,
  // so add never reports a duplicate.
  int add(std::string_view account, std::string_view password) override { return store(account, password); }
  int update(std::string_view account, std::string_view password) override { return store(account, password); }

  int copy(std::string_view account, std::span<char> buffer, size_t& length) override {
    // Set first, so every failure leaves a length of 0.
    length = 0;
    const detail::LibSecret* lib = detail::libSecret();
    if (!lib) return kStatusNotAvailable;
    // A string_view need not end in a zero byte, which the C call requires.
    std::string acc(account);
    GError* err = nullptr;
    SecretValue* value = lib->passwordLookupBinary(genericSchema(), nullptr, &err, "service", service_.c_str(),
                                                   "account", acc.c_str(), nullptr);
    if (err) {
      if (value) lib->valueUnref(value);
      return statusOf(*lib, err);
    }
    // No value and no error means that no item matched.
    if (!value) return kStatusItemNotFound;
    gsize n = 0;
    const gchar* bytes = lib->valueGet(value, &n);
    int status = kStatusOK;
    // Nothing is copied in part: 8 bytes fill a buffer of 8, while 9 give kStatusDecode. No final
    // zero is added, so the caller must go by length.
    if (!bytes || n > buffer.size()) {
      status = kStatusDecode;
    } else {
      // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
      if (n > 0) std::memcpy(buffer.data(), bytes, n);
      length = n;
    }
    lib->valueUnref(value);  // libsecret wipes the value's memory
    return status;
  }

  int remove(std::string_view account) override {
    const detail::LibSecret* lib = detail::libSecret();
    if (!lib) return kStatusNotAvailable;
    std::string acc(account);
    GError* err = nullptr;
    gboolean removed = lib->passwordClear(genericSchema(), nullptr, &err, "service", service_.c_str(), "account",
                                          acc.c_str(), nullptr);
    // The call returns false both on an error and when nothing matched, so the error has to be
    // looked at first.
    if (err) return statusOf(*lib, err);
    return removed ? kStatusOK : kStatusItemNotFound;
  }

 private:
  int store(std::string_view account, std::string_view password) {
    const detail::LibSecret* lib = detail::libSecret();
    if (!lib) return kStatusNotAvailable;
    std::string acc(account);
    // The length is passed explicitly, so zero bytes inside the password are kept.
    SecretValue* value = lib->valueNew(password.data(), static_cast<gssize>(password.size()), "text/plain");
    if (!value) return kStatusMemFull;
    // Only a title for keyring programs to show, such as "mail ann" for service "mail" and account
    // "ann"; lookups go by the attributes.
    std::string label = service_ + " " + acc;
    GError* err = nullptr;
    gboolean ok = lib->passwordStoreBinary(genericSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                           &err, "service", service_.c_str(), "account", acc.c_str(), nullptr);
    // Our reference is dropped before the result is examined, so every path below releases it.
    lib->valueUnref(value);
    if (err) return statusOf(*lib, err);
    return ok ? kStatusOK : kStatusNotAvailable;
  }

  const std::string service_;
};

}  // namespace

std::shared_ptr<GenericPasswords> newSecretServiceGenericPasswords(std::string service) {
  return std::make_shared<SecretServiceGenericPasswords>(std::move(service));
}

}  // namespace molvex::keychain
