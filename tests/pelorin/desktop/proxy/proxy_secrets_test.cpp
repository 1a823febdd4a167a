// The proxy identity, the account name derived from it and the store over
// generic password items with the keychain's status codes.
#include "pelorin/desktop/proxy_secrets.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "fakes/fake_generic_passwords.h"

namespace molvex::pelorin {
namespace {

// Follows a proxy password from the settings to the keychain item that holds it. proxyIdentity
// reduces the settings to an address and a login, secretKey hashes that together with the stored
// reference, and the result is the account name that the store accepts. The store tests run over a
// fake set of password items, which can be told to fail an operation with a chosen status and
// which counts adds and updates. This helper returns settings with the proxy and its
// authentication both on, and the tests vary them from there.
DesktopSettings proxy(const std::string& protocol, const std::string& host, const std::string& port,
                      const std::string& login) {
  DesktopSettings s;
  s.proxyEnabled = true;
  s.proxyAuth = true;
  s.proxyProtocol = protocol;
  s.proxyHost = host;
  s.proxyPort = port;
  s.proxyUsername = login;
  return s;
}

TEST(ProxyIdentityTest, AddressAndTrimmedLogin) {
  // Each argument needs normalising: upper case in the protocol, spaces around host and login, a
  // leading zero in the port.
  DesktopSettings s = proxy("HTTP", " proxy.example ", "03128", "  user ");
  // The length is given because the text holds a NUL, where a C string would end: 25 characters of
  // address, the NUL and 4 of login make 30.
  EXPECT_EQ(proxyIdentity(s), std::string("http://proxy.example:3128\0user", 30));
  s.proxyEnabled = false;
  EXPECT_EQ(proxyIdentity(s), std::string("http://proxy.example:3128\0user", 30));  // on or off alike
  s.proxyPort = "0";
  // A port of zero is no usable address, so the identity is empty and not a partial one.
  EXPECT_EQ(proxyIdentity(s), "");
}

TEST(ProxyIdentityTest, SecretKeyBindsReferenceAndIdentity) {
  DesktopSettings base = proxy("http", "proxy.example", "3128", "user");
  base.secretRef = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string key = secretKey(base);
  // SHA-256 gives 256 bits and base32 carries 5 in a character, so 51.2 rounds up to 52.
  EXPECT_EQ(key.size(), 52u);
  EXPECT_TRUE(validProxySecretAccount(key));
  // sha256("ABCDEFGHIJKLMNOPQRSTUVWXYZ\0http://proxy.example:3128\0user"), base32 without padding.
  EXPECT_EQ(key, "UY4XHYJWA7DLT3EVD7W4T5Y3TIPIZAPTETXYP5JQBYMDJHTCAA2A");

  // insert reports false for a key already in the set, so each changed field must give a key that
  // differs from the base and from the other changes.
  std::set<std::string> keys{key};
  for (auto change : std::vector<std::function<void(DesktopSettings&)>>{
           [](DesktopSettings& s) { s.proxyProtocol = "https"; },
           [](DesktopSettings& s) { s.proxyHost = "other.example"; },
           [](DesktopSettings& s) { s.proxyPort = "3129"; },
           [](DesktopSettings& s) { s.proxyUsername = "user2"; },
           [](DesktopSettings& s) { s.secretRef = "ABCDEFGHIJKLMNOPQRSTUVWXY2"; },
       }) {
    DesktopSettings s = base;
    change(s);
    EXPECT_TRUE(keys.insert(secretKey(s)).second);
  }
  // Switching the proxy off or adding spaces to the login must not change the key, or the saved
  // password would no longer be found.
  DesktopSettings off = base;
  off.proxyEnabled = false;
  off.proxyUsername = " user ";
  EXPECT_EQ(secretKey(off), key);
}

TEST(ProxyIdentityTest, NewReferences) {
  auto a = newProxySecretRef();
  auto b = newProxySecretRef();
  ASSERT_TRUE(a && b);
  // 26 is also the shortest length that the account check accepts.
  EXPECT_EQ(a->size(), 26u);
  EXPECT_TRUE(validProxySecretAccount(*a));
  EXPECT_NE(*a, *b);
}

TEST(ProxySecretAccountTest, Names) {
  EXPECT_TRUE(validProxySecretAccount(std::string(26, 'A')));
  EXPECT_TRUE(validProxySecretAccount(std::string(128, '7')));
  // The whole accepted alphabet, A to Z and 2 to 7; the lengths around it fix the range at 26 to
  // 128.
  EXPECT_TRUE(validProxySecretAccount("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
  EXPECT_FALSE(validProxySecretAccount(std::string(25, 'A')));
  EXPECT_FALSE(validProxySecretAccount(std::string(129, 'A')));
  for (char bad : {'a', '0', '1', '8', '9', '=', ' ', '\0'}) {
    // The length of 30 is valid, so only the replaced character can cause the refusal.
    std::string s(30, 'A');
    s[10] = bad;
    EXPECT_FALSE(validProxySecretAccount(s)) << static_cast<int>(bad);
  }
}

class ProxySecretStoreTest : public ::testing::Test {
 protected:
  // Shared with the store, so a test can inspect items or inject failures behind it. It must be
  // declared before store_, because members are initialised in the order of declaration.
  std::shared_ptr<FakeGenericPasswords> items_ = std::make_shared<FakeGenericPasswords>();
  ProxySecretStore store_ = proxySecretStoreOver(items_);
  // The length of a real secretKey result, in valid characters.
  const std::string account_ = std::string(52, 'Q');
};

TEST_F(ProxySecretStoreTest, PutGetRemove) {
  ASSERT_TRUE(store_.put(account_, "пароль"));
  auto got = store_.get(account_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "пароль");
  ASSERT_TRUE(store_.remove(account_));
  auto gone = store_.get(account_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(errProxySecretMissing));
  EXPECT_EQ(gone.error().text(), "Сохранённый пароль прокси не найден");
  EXPECT_TRUE(store_.remove(account_));  // a missing item is no error
}

TEST_F(ProxySecretStoreTest, DuplicateIsUpdatedInPlace) {
  ASSERT_TRUE(store_.put(account_, "first"));
  ASSERT_TRUE(store_.put(account_, "second"));
  // One update and a single item show that the second put changed the existing entry and did not
  // delete it and add another.
  EXPECT_EQ(items_->updates(), 1);
  EXPECT_EQ(items_->items().size(), 1u);
  EXPECT_EQ(*store_.get(account_), "second");
}

TEST_F(ProxySecretStoreTest, PasswordLimit) {
  std::string exact(kProxyPasswordLimit, 'p');
  exact[0] = '\0';  // bytes, not a C string
  ASSERT_TRUE(store_.put(account_, exact));
  EXPECT_EQ(*store_.get(account_), exact);
  // An empty password is a stored value, distinct from a missing item.
  EXPECT_TRUE(store_.put(account_, ""));
  EXPECT_EQ(*store_.get(account_), "");

  auto r = store_.put(account_, std::string(kProxyPasswordLimit + 1, 'p'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errProxySecretTooLong));
  EXPECT_EQ(r.error().text(), "Пароль прокси превышает допустимый размер 2560 байт");
  EXPECT_EQ(*store_.get(account_), "");  // nothing stored
}

TEST_F(ProxySecretStoreTest, InvalidAccountNeverReachesTheStore) {
  // One name is too short, one has the right length but lower case letters, and one is a character
  // too long.
  for (const std::string& bad : {std::string("short"), std::string(52, 'q'), std::string(129, 'A')}) {
    auto p = store_.put(bad, "x");
    auto g = store_.get(bad);
    auto d = store_.remove(bad);
    ASSERT_FALSE(p || g || d);
    EXPECT_TRUE(p.error().is(errProxySecretInvalidID));
    EXPECT_TRUE(g.error().is(errProxySecretInvalidID));
    EXPECT_TRUE(d.error().is(errProxySecretInvalidID));
  }
  EXPECT_EQ(items_->adds(), 0);
  EXPECT_EQ(errProxySecretInvalidID.text(), "Некорректный идентификатор сохранённого пароля прокси");
}

TEST_F(ProxySecretStoreTest, StoreFailures) {
  // Written straight into the fake, so the item exists and the failures below cannot be explained
  // by its absence.
  items_->put(account_, "secret-value");
  items_->failCopy(keychain::kStatusDecode);
  auto g = store_.get(account_);
  ASSERT_FALSE(g);
  // An unreadable item must not pass for a missing one, which would wrongly say that no password
  // was saved.
  EXPECT_FALSE(g.error().is(errProxySecretMissing));
  EXPECT_EQ(g.error().text(), "Не удалось прочитать пароль прокси из системного хранилища паролей");

  // A status with no sentence of its own falls back to the general one for the operation; the
  // removal below uses the same number and gets different words.
  items_->failAdd(-25293);
  auto p = store_.put(account_, "new");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "Не удалось сохранить пароль прокси в системном хранилище паролей");

  items_->failRemove(-25293);
  auto d = store_.remove(account_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "Не удалось удалить пароль прокси из системного хранилища паролей");

  // No password store on the session bus.
  items_->failCopy(keychain::kStatusNotAvailable);
  items_->failAdd(keychain::kStatusNotAvailable);
  items_->failRemove(keychain::kStatusNotAvailable);
  EXPECT_TRUE(store_.get(account_).error().is(errProxySecretUnavailable));
  EXPECT_TRUE(store_.put(account_, "x").error().is(errProxySecretUnavailable));
  EXPECT_TRUE(store_.remove(account_).error().is(errProxySecretUnavailable));
  EXPECT_EQ(errProxySecretUnavailable.text(), "Системное хранилище паролей на этой платформе недоступно");

  for (const auto& e : {g.error(), p.error(), d.error()}) EXPECT_EQ(e.text().find("secret-value"), std::string::npos);
}

}  // namespace
}  // namespace molvex::pelorin
