#include "platform/keychain/secret_service.h"

#include "base/text.h"
#include "platform/keychain/detail/libsecret.h"

namespace molvex::keychain {

const Error ErrUnavailable("системное хранилище паролей недоступно", ErrorKind::IO);

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {kSchemaName,
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"root", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"member", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

}  // namespace

std::string rootAttribute(std::string_view root) {
  if (isValidUTF8(root)) return std::string(root);
  // Attributes are UTF-8 strings. A root is absolute, so the leading "%"
  // keeps this form apart from every valid one; "%" itself, blanks and every
  // byte beyond ASCII are escaped, so two roots never share an item.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "%";
  for (unsigned char c : root) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

namespace {

// The GError text may name bus details, never the secret; still it is kept
// out of user texts, which get the fixed sentence.
Result<void> check(const detail::LibSecret& lib, GError* err) {
  if (!err) return {};
  lib.errorFree(err);
  return std::unexpected(ErrUnavailable);
}

Result<const detail::LibSecret*> library() {
  if (const detail::LibSecret* lib = detail::libSecret()) return lib;
  return std::unexpected(ErrUnavailable);
}

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>> get(const ItemKey& key) override {
    const detail::LibSecret* lib = MX_TRY(library());
    GError* err = nullptr;
    gchar* value = lib->passwordLookup(schema(), nullptr, &err, "root", rootAttribute(key.root).c_str(), "member",
                                       key.member.c_str(), "profile", key.profile.c_str(), nullptr);
    if (err) {
      if (value) lib->passwordFree(value);
      MX_CHECK(check(*lib, err));
    }
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    lib->passwordFree(value);  // wipes the memory
    return std::optional<std::string>(std::move(out));
  }

  Result<void> set(const ItemKey& key, const std::string& secret) override {
    const detail::LibSecret* lib = MX_TRY(library());
    GError* err = nullptr;
    std::string label = "Molvex: " + key.member + (key.profile.empty() ? "" : " (" + key.profile + ")");
    gboolean ok = lib->passwordStore(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &err,
                                     "root", rootAttribute(key.root).c_str(), "member", key.member.c_str(), "profile",
                                     key.profile.c_str(), nullptr);
    MX_CHECK(check(*lib, err));
    if (!ok) return std::unexpected(ErrUnavailable);
    return {};
  }

  Result<void> remove(const ItemKey& key) override {
    const detail::LibSecret* lib = MX_TRY(library());
    GError* err = nullptr;
    lib->passwordClear(schema(), nullptr, &err, "root", rootAttribute(key.root).c_str(), "member", key.member.c_str(),
                       "profile", key.profile.c_str(), nullptr);
    return check(*lib, err);  // FALSE without an error only means there was no item
  }
};

}  // namespace

std::shared_ptr<Keychain> newSecretServiceKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace molvex::keychain
