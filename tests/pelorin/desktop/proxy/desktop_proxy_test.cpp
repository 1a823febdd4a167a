// The proxy password through the Desktop service: bound to the proxy it was
// typed for, kept only in the password store, never in a file or the state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/fs/fs.h"
#include "fakes/child_process.h"
#include "fakes/fake_generic_passwords.h"
#include "fakes/test_peers.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/desktop/proxy_secrets.h"
#include "support/tempdir.h"

namespace molvex::pelorin {
namespace {

// The two passwords share no long fragment with other test data, so a plain text search for them
// in files, state and logs gives no chance hits.
constexpr const char* kPassword = "Pw-unique-7fq2";
constexpr const char* kOtherPassword = "Pw-second-k81z";

// Runs a real Desktop over a temporary data folder and an in-memory password store. Both outlive
// any one Desktop, so calling open() again acts as a restart with the same files and passwords,
// and a test can look into the store directly to see what was saved.
class DesktopProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // desktop_ is still null if the first open() failed, because its ASSERT returns before the
    // assignment.
    if (desktop_) desktop_->Close();
  }

  void open(const std::string& fgisBase = "") {
    // The previous Desktop is closed before another opens the same data folder. On the first call
    // there is none.
    if (desktop_) desktop_->Close();
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    config.FGISBase = fgisBase;
    // The store wraps whatever items_ points to at this moment. A test that replaces items_ must
    // call open() afterwards, or the running Desktop goes on using the old one.
    auto d = newDesktopWithSecrets(root(), proxySecretStoreOver(items_), config, newBridge);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    desktop_ = *d;
  }
  std::string root() const { return dir_.path() + "/data"; }

  // Builds the settings as the form would submit them, with proxy and login switched on. An empty
  // password stands for "keep the stored one", which works only while the proxy's identity is
  // unchanged.
  static DesktopSettings form(const std::string& password, const std::string& port = "3128") {
    DesktopSettings s;
    s.proxyEnabled = true;
    s.proxyAuth = true;
    s.proxyProtocol = "http";
    s.proxyHost = "127.0.0.1";
    s.proxyPort = port;
    s.proxyUsername = "user";
    s.proxyPassword = password;
    return s;
  }
  json::Value state() { return desktop_->GetState(); }
  // Returns a reference into st, so with a temporary from state() it is good only until the end of
  // the full expression. Keep a copy, as settingsBefore does, to compare later. The state must
  // have "settings", since the pointer is not checked.
  const json::Value& stateSettings(const json::Value& st) { return *st.find("settings"); }
  // Reads the reference from disk rather than from the Desktop. An unreadable file gives
  // "<unreadable>", so it cannot be mistaken for "", which means that no string reference was
  // found.
  std::string fileRef() {
    auto text = fs::readFile(root() + "/settings.json");
    if (!text) return "<unreadable>";
    auto v = json::parse(*text);
    const json::Value* ref = v ? v->find("proxySecretRef") : nullptr;
    return ref && ref->isString() ? ref->asString() : std::string();
  }
  // Every file under the data folder, and the state, free of the passwords.
  void expectNoPasswordAnywhere() {
    // Walks subfolders too and searches the raw bytes of each regular file, so a password would
    // also be found in a journal or a leftover temporary. An encoded or escaped form would not
    // match.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      if (!e.is_regular_file()) continue;
      std::string data = test::readTestFile(e.path().string());
      for (const char* p : {kPassword, kOtherPassword}) EXPECT_EQ(data.find(p), std::string::npos) << e.path();
    }
    std::string st = json::write(state());
    for (const char* p : {kPassword, kOtherPassword}) EXPECT_EQ(st.find(p), std::string::npos);
  }

  test::TempDir dir_;
  // Shared with the store inside the Desktop, so the test sees each write at once and can make
  // copying or removing fail on demand.
  std::shared_ptr<FakeGenericPasswords> items_ = std::make_shared<FakeGenericPasswords>();
  std::shared_ptr<Desktop> desktop_;
};

TEST_F(DesktopProxyTest, ANewPasswordGoesToTheStoreOnly) {
  ASSERT_TRUE(desktop_->SaveSettings(form(kPassword)));
  std::string ref = fileRef();
  // The length also rules out both failure answers of fileRef(): "" has 0 characters and
  // "<unreadable>" has 12.
  ASSERT_EQ(ref.size(), 26u);
  // The item's key is recomputed from the proxy fields and the reference alone. The password is
  // left empty here, so the match shows that the key does not depend on it.
  DesktopSettings bound = form("");
  bound.secretRef = ref;
  auto items = items_->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->first, secretKey(bound));
  EXPECT_EQ(items.begin()->second, kPassword);
  json::Value st = state();
  EXPECT_EQ(*stateSettings(st).find("proxyPasswordSaved"), json::Value(true));
  // The state tells the user interface that a password exists, but the field itself must be
  // absent, not merely empty.
  EXPECT_EQ(stateSettings(st).find("proxyPassword"), nullptr);
  EXPECT_EQ(st.find("proxyBlocked"), nullptr);
  expectNoPasswordAnywhere();

  // Unchanged proxy, empty field: the same reference and item.
  ASSERT_TRUE(desktop_->SaveSettings(form("")));
  EXPECT_EQ(fileRef(), ref);
  // Compares the whole map, so neither a rewritten key nor an extra item would pass.
  EXPECT_EQ(items_->items(), items);

  // A restart reads the stored password for the bridge.
  open();
  EXPECT_EQ(state().find("proxyBlocked"), nullptr);
  EXPECT_EQ(*stateSettings(state()).find("proxyPasswordSaved"), json::Value(true));
}

TEST_F(DesktopProxyTest, ThePasswordIsBoundToItsProxy) {
  ASSERT_TRUE(desktop_->SaveSettings(form(kPassword)));
  std::string ref = fileRef();
  // Each change touches one part of the proxy's identity: port, host, protocol or login. With the
  // password field empty, any of them must be refused, so a password typed for one proxy is not
  // sent to another.
  for (auto change : std::vector<std::function<void(DesktopSettings&)>>{
           [](DesktopSettings& s) { s.proxyPort = "3129"; },
           [](DesktopSettings& s) { s.proxyHost = "127.0.0.2"; },
           [](DesktopSettings& s) { s.proxyProtocol = "https"; },
           [](DesktopSettings& s) { s.proxyUsername = "other"; },
       }) {
    DesktopSettings next = form("");
    change(next);
    auto r = desktop_->SaveSettings(next);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Введите пароль прокси");
    // A refused save leaves the old reference on disk, so each round starts from the same saved
    // proxy.
    EXPECT_EQ(fileRef(), ref);
  }
  // Off and on again: the identity ignores the switch.
  DesktopSettings off = form("");
  // Switching the proxy off keeps the reference and the item, so switching it on again with an
  // empty field needs no retyping.
  off.proxyEnabled = false;
  ASSERT_TRUE(desktop_->SaveSettings(off));
  EXPECT_EQ(fileRef(), ref);
  ASSERT_TRUE(desktop_->SaveSettings(form("")));
  EXPECT_EQ(fileRef(), ref);
  EXPECT_EQ(items_->items().size(), 1u);
}

TEST_F(DesktopProxyTest, NewPasswordsReplaceTheItemAndAuthOffRemovesIt) {
  ASSERT_TRUE(desktop_->SaveSettings(form(kPassword)));
  std::string first = fileRef();
  ASSERT_TRUE(desktop_->SaveSettings(form(kPassword)));  // the same password again
  std::string second = fileRef();
  // Every typed password gets a new reference, even when the text is the same as before. Code must
  // not take an unchanged password to mean an unchanged reference.
  EXPECT_NE(second, first);
  ASSERT_TRUE(desktop_->SaveSettings(form(kOtherPassword)));
  std::string third = fileRef();
  EXPECT_NE(third, second);
  auto items = items_->items();
  // Three saves leave one item: each replacement removes the item it supersedes, so old passwords
  // do not pile up in the store.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->second, kOtherPassword);

  DesktopSettings noAuth = form("");
  // Unlike switching the proxy off, switching its login off drops both the reference and the
  // stored item.
  noAuth.proxyAuth = false;
  ASSERT_TRUE(desktop_->SaveSettings(noAuth));
  EXPECT_EQ(fileRef(), "");
  EXPECT_TRUE(items_->items().empty());
  EXPECT_EQ(stateSettings(state()).find("proxyPasswordSaved"), nullptr);

  // A password typed while the proxy is off is not stored.
  DesktopSettings offTyped = form(kPassword);
  offTyped.proxyEnabled = false;
  ASSERT_TRUE(desktop_->SaveSettings(offTyped));
  EXPECT_TRUE(items_->items().empty());
  EXPECT_EQ(fileRef(), "");
  expectNoPasswordAnywhere();
}

TEST_F(DesktopProxyTest, CredentialRules) {
  struct Case {
    const char* name;
    std::string protocol;
    std::string login;
    std::string password;
    const char* want;  // nullptr: saved
  };
  const std::string colon = "us:er";
  // The limits are pinned from both sides: 255 bytes pass and 256 fail for SOCKS5, 2560 pass and
  // 2561 fail for an HTTP password. A login of two spaces counts as empty. The NUL row gives its
  // length, 3, because a string built from the bare literal would stop after "a".
  const Case cases[] = {
      {"colon in a SOCKS5 login", "socks5", colon, "p", nullptr},
      {"colon in an HTTP login", "http", colon, "p", "Логин HTTP-прокси не должен содержать двоеточие"},
      {"colon in an HTTPS login", "https", colon, "p", "Логин HTTP-прокси не должен содержать двоеточие"},
      {"255-byte SOCKS5 password", "socks5", "u", std::string(255, 'p'), nullptr},
      {"256-byte SOCKS5 password", "socks5", "u", std::string(256, 'p'),
       "Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля"},
      {"256-byte SOCKS5 login", "socks5", std::string(256, 'u'), "p",
       "Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля"},
      {"empty login", "http", "  ", "p", "Введите логин прокси"},
      {"line feed in the password", "http", "u", "a\nb",
       "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
      {"carriage return in the login", "http", "u\rv", "p",
       "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
      {"NUL in the password", "http", "u", std::string("a\0b", 3),
       "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
      {"2561-byte password", "http", "u", std::string(2561, 'p'),
       "Пароль прокси превышает допустимый размер 2560 байт"},
      {"2560-byte password", "http", "u", std::string(2560, 'p'), nullptr},
      {"special characters", "http", "u", "p@ss:w/rd%?#", nullptr},
  };
  for (const auto& c : cases) {
    // Each row gets an empty store, so the item counts below belong to that row alone. The data
    // folder is not reset and still holds the settings of the last row that was saved.
    items_ = std::make_shared<FakeGenericPasswords>();
    open();
    DesktopSettings s = form(c.password);
    s.proxyProtocol = c.protocol;
    s.proxyUsername = c.login;
    auto r = desktop_->SaveSettings(s);
    if (c.want == nullptr) {
      // The error is read only if the check fails, since gtest evaluates the streamed text just
      // then. That is why error() may stand here after a successful save.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      ASSERT_EQ(items_->items().size(), 1u) << c.name;
      EXPECT_EQ(items_->items().begin()->second, c.password) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
      // A refused login or password must leave nothing in the store, so the rules have to be
      // checked before the password is kept, or the item taken back.
      EXPECT_TRUE(items_->items().empty()) << c.name;
    }
  }
}

TEST_F(DesktopProxyTest, AFailedSettingsWriteTakesTheNewPasswordBack) {
  ASSERT_TRUE(desktop_->SaveSettings(form(kPassword)));
  std::string ref = fileRef();
  auto before = items_->items();
  json::Value settingsBefore = stateSettings(state());

  // "settings.json" becomes a folder, so the rename over it fails.
  ASSERT_EQ(::unlink((root() + "/settings.json").c_str()), 0);
  ASSERT_EQ(::mkdir((root() + "/settings.json").c_str(), 0700), 0);
  auto r = desktop_->SaveSettings(form(kOtherPassword));
  ASSERT_FALSE(r.has_value());
  // The whole map is as before: the new item is gone and the old one survived. The old password
  // may therefore be removed only once the settings file is written.
  EXPECT_EQ(items_->items(), before);
  EXPECT_EQ(stateSettings(state()), settingsBefore);

  // Now the clean-up fails as well as the write. This needs its own message, because the new
  // password may remain in the store, and the state must still show the old settings.
  items_->failRemove(-25293);
  auto both = desktop_->SaveSettings(form(kOtherPassword));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().text(), "Не удалось записать настройки и удалить новый пароль из системного хранилища");
  EXPECT_EQ(stateSettings(state()), settingsBefore);
  items_->failRemove(std::nullopt);
  // rmdir succeeds only on an empty folder, so this also shows that the failed saves put nothing
  // inside it.
  ASSERT_EQ(::rmdir((root() + "/settings.json").c_str()), 0);
  (void)ref;
}

TEST_F(DesktopProxyTest, AnUnreadableStoredPasswordBlocksTheBridge) {
  ASSERT_TRUE(desktop_->SaveSettings(form(kPassword)));
  // The failure is set before open() because the stored password is read at start. open() itself
  // must still succeed: the trouble is reported through the state, so the user can reach the
  // settings and mend it.
  items_->failCopy(keychain::kStatusDecode);
  open();
  json::Value st = state();
  ASSERT_NE(st.find("proxyBlocked"), nullptr);
  ASSERT_NE(st.find("error"), nullptr);
  EXPECT_EQ(*st.find("proxyBlocked"), json::Value(true));
  EXPECT_EQ(*st.find("error"),
            json::Value("Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните"));
  // Although a password was saved, the state does not claim so while it cannot be read; the user
  // has to type it again.
  EXPECT_EQ(stateSettings(st).find("proxyPasswordSaved"), nullptr);

  // A different store status gives a different message, so the cause must be carried through to
  // the state and not flattened into one text.
  items_->failCopy(keychain::kStatusNotAvailable);
  open();
  ASSERT_NE(state().find("error"), nullptr);
  EXPECT_EQ(*state().find("error"), json::Value("Системное хранилище паролей на этой платформе недоступно"));

  // Typing the password again unblocks the bridge.
  items_->failCopy(std::nullopt);
  ASSERT_TRUE(desktop_->SaveSettings(form(kOtherPassword)));
  // No open() comes between: a successful save has to lift the block in the running Desktop.
  EXPECT_EQ(state().find("proxyBlocked"), nullptr);
}

TEST_F(DesktopProxyTest, CheckProxyValidatesWithoutTheNetwork) {
  DesktopSettings off = form(kPassword);
  off.proxyEnabled = false;
  auto r = desktop_->CheckProxy(Context::background(), off);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Включите прокси для проверки");

  DesktopSettings badPort = form(kPassword, "70000");
  // This form has two faults, and the expected message is the one about the port. The bad origin
  // must not be what a proxy check reports.
  badPort.allowedOrigins = std::vector<std::string>{"not an origin"};
  auto p = desktop_->CheckProxy(Context::background(), badPort);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "Укажите порт прокси от 1 до 65535");

  // Nothing stored for this identity.
  auto none = desktop_->CheckProxy(Context::background(), form(""));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Введите пароль прокси");
  // Earlier calls passed a typed password, yet the store is empty: checking a proxy does not save
  // anything.
  EXPECT_TRUE(items_->items().empty());
}

// Through a real proxy in front of the fake FGIS, with the password typed
// and then with the stored one.
TEST_F(DesktopProxyTest, CheckProxyThroughEachProxyTypeWithTheStoredPassword) {
  test::FakeService fgis("fgis", {"head_requests"});
  // The check reaches the service as a HEAD request to this path, so the fake is given a 200 reply
  // for it.
  ASSERT_TRUE(fgis.script(R"({"method":"HEAD","path":"/lk/api/account","status":200})"));
  open(fgis.base());
  if (desktop_->bridge().httpSettings().FGISBase.empty())
    GTEST_SKIP() << "the bridge does not report its FGIS address yet";
  for (const char* kind : {"http", "https", "socks5"}) {
    SCOPED_TRACE(kind);
    // Each round starts its own proxy, which accepts only this login and password. Protocol and
    // port differ from the round before, so a password saved earlier does not fit it.
    test::Proxy proxy(kind, "user", kPassword);
    DesktopSettings s = form(kPassword, std::to_string(proxy.port()));
    s.proxyProtocol = kind;
    s.caFile = test::testCA().file("ca.pem");
    // One deadline of 60 seconds covers all the checks of a round, not each of them.
    Context ctx = Context::background().withTimeout(std::chrono::seconds(60));

    auto typed = desktop_->CheckProxy(ctx, s);
    EXPECT_TRUE(typed.has_value()) << typed.error().text();
    DesktopSettings wrong = s;
    // The refusal shows that the proxy really asks for the password; without it, the successful
    // check above could have passed unauthenticated.
    wrong.proxyPassword = "wrong-one";
    auto refused = desktop_->CheckProxy(ctx, wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), std::string(kind) == "socks5"
                                          ? "Прокси SOCKS5 отклонил логин или пароль"
                                          : "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 401)");

    // Saved only after the typed password was checked, so the first check could not have leaned on
    // the store. The next one has an empty field and can succeed only with the stored password.
    ASSERT_TRUE(desktop_->SaveSettings(s));
    DesktopSettings empty = s;
    empty.proxyPassword.clear();
    auto stored = desktop_->CheckProxy(ctx, empty);
    EXPECT_TRUE(stored.has_value()) << stored.error().text();
    DesktopSettings moved = empty;
    // Only the port changes. The answer must be the request for a password and not a connection
    // error, which shows that the identity is compared before the proxy is contacted.
    moved.proxyPort = std::to_string(test::freeLoopbackPort());
    auto unbound = desktop_->CheckProxy(ctx, moved);
    ASSERT_FALSE(unbound.has_value());
    EXPECT_EQ(unbound.error().text(), "Введите пароль прокси");
  }
  expectNoPasswordAnywhere();
  // The login is meant for the proxy alone, so the service behind it must not have logged the
  // password.
  EXPECT_EQ(fgis.log().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace molvex::pelorin
