#include "platform/keychain/generic_password.h"

#include <libsecret/secret.h>

#include <cstring>

namespace molvex::keychain {

namespace {

const SecretSchema* genericSchema() {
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
int statusOf(GError* err) {
  if (!err) return kStatusOK;
  g_error_free(err);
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
    length = 0;
    std::string acc(account);
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(genericSchema(), nullptr, &err, "service", service_.c_str(),
                                                            "account", acc.c_str(), nullptr);
    if (err) {
      if (value) secret_value_unref(value);
      return statusOf(err);
    }
    if (!value) return kStatusItemNotFound;
    gsize n = 0;
    const gchar* bytes = secret_value_get(value, &n);
    int status = kStatusOK;
    if (!bytes || n > buffer.size()) {
      status = kStatusDecode;
    } else {
      if (n > 0) std::memcpy(buffer.data(), bytes, n);
      length = n;
    }
    secret_value_unref(value);  // libsecret wipes the value's memory
    return status;
  }

  int remove(std::string_view account) override {
    std::string acc(account);
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(genericSchema(), nullptr, &err, "service", service_.c_str(),
                                                  "account", acc.c_str(), nullptr);
    if (err) return statusOf(err);
    return removed ? kStatusOK : kStatusItemNotFound;
  }

 private:
  int store(std::string_view account, std::string_view password) {
    std::string acc(account);
    SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    if (!value) return kStatusMemFull;
    std::string label = service_ + " " + acc;
    GError* err = nullptr;
    gboolean ok =
        secret_password_store_binary_sync(genericSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &err, "service", service_.c_str(), "account", acc.c_str(), nullptr);
    secret_value_unref(value);
    if (err) return statusOf(err);
    return ok ? kStatusOK : kStatusNotAvailable;
  }

  const std::string service_;
};

}  // namespace

std::shared_ptr<GenericPasswords> newSecretServiceGenericPasswords(std::string service) {
  return std::make_shared<SecretServiceGenericPasswords>(std::move(service));
}

}  // namespace molvex::keychain
