/*
 * Checks how setup keys decode into a server address and an access code, and how that pair is
 * tried against a server. Keys are built from JSON or from deliberately damaged text, then decoded
 * with the build's own secret or one the test picks. Failures are compared by exact text, so
 * rewording a message means changing it here too. The connection test sets each fault on a test
 * server before the call it should affect.
 */
#include "backup/setup_key.h"

#include <gtest/gtest.h>

#include "backup/detail/setup_key_secret.h"
#include "base/encoding.h"
#include "base/json.h"
#include "fakes/setup_keys.h"
#include "fakes/test_peers.h"
#include "rendix_server.h"

namespace molvex::backup {
namespace {

using molvex::test::kSetupKeyIV;

// These three are stages of one path: cipher encrypts a plain text, keyOf packs an encrypted text
// as a key, keyFor goes all the way from JSON. The pad cases pass raw with text they have padded
// themselves.
std::string cipher(const std::string& plain, bool raw = false) { return molvex::test::encipherSetupKey(plain, raw); }
std::string keyOf(const std::string& cipherText) { return molvex::test::setupKeyOf(cipherText); }
std::string keyFor(const json::Value& plain) { return molvex::test::setupKeyFor(plain); }

TEST(SetupKey, Decodes) {
  std::string one = keyFor(json::Object{{"domain", "127.0.0.1:8443"}, {"key", "code-1"}, {"other", 1}});
  // Line breaks after every 20 characters and blanks at both ends must not change the result.
  std::string wrapped = "  \n";
  for (size_t i = 0; i < one.size(); i += 20) wrapped += one.substr(i, 20) + "\r\n";
  wrapped += "  ";
  for (const std::string& text : {one, wrapped}) {
    auto got = decodeConfigKey(text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->server, "https://127.0.0.1:8443");
    EXPECT_EQ(got->accessCode, "code-1");
  }
  // A scheme already present is kept and the trailing slash dropped. The code keeps its outer
  // spaces, though one made only of spaces is refused in the next test.
  auto slash = decodeConfigKey(keyFor(json::Object{{"domain", "https://lab.example.com/"}, {"key", " c "}}));
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->server, "https://lab.example.com");
  EXPECT_EQ(slash->accessCode, " c ");
}

TEST(SetupKey, RefusesWithOneText) {
  // Pads to a 16-byte boundary but with a chosen last byte. The 38 bytes of good need a fill of
  // 10, so nine bytes of 10 are followed by last: 0 and 17 lie outside 1 to 16, and 2 disagrees
  // with the 10 before it.
  auto padded = [](std::string s, unsigned char last) {
    size_t fill = 16 - s.size() % 16;
    s.append(fill - 1, static_cast<char>(fill));
    s.push_back(static_cast<char>(last));
    return s;
  };
  const std::string good = json::compact(json::Object{{"domain", "lab.example.com"}, {"key", "k"}});
  // Neither 17 nor 15 bytes makes whole 16-byte blocks. This inner base64 is put after the raw IV
  // bytes, and the two together are encoded once more.
  std::string innerOf17 = base64Encode(std::string(17, 'x'));
  std::string innerOf15 = base64Encode(std::string(15, 'x'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"16 bytes", base64Encode(std::string(16, 'i'))},
      {"inner 15", base64Encode(hexDecode(kSetupKeyIV).value() + innerOf15)},
      {"inner 17", base64Encode(hexDecode(kSetupKeyIV).value() + innerOf17)},
      {"pad 0", keyOf(cipher(padded(good, 0), true))},
      {"pad 17", keyOf(cipher(padded(good, 17), true))},
      {"pad differs", keyOf(cipher(padded(good, 2), true))},
      {"empty key", keyFor(json::Object{{"domain", "lab.example.com"}, {"key", ""}})},
      {"spaces key", keyFor(json::Object{{"domain", "lab.example.com"}, {"key", "   "}})},
      {"CR in key", keyFor(json::Object{{"domain", "lab.example.com"}, {"key", "co\rde"}})},
      {"DEL in key", keyFor(json::Object{{"domain", "lab.example.com"},
                                         {"key",
                                          "co\x7f"
                                          "de"}})},
      {"http", keyFor(json::Object{{"domain", "http://lab.example.com"}, {"key", "k"}})},
      {"not JSON", keyOf(cipher("not json"))},
      {"no domain", keyFor(json::Object{{"key", "k"}})},
      {"too long", std::string(16'385, 'A')},
      {"not base64", "@@@@"},
  };
  for (const auto& [name, text] : cases) {
    auto got = decodeConfigKey(text);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), "некорректный ключ конфигурации Rendix Sync") << name;
  }
}

// A build made without the decryption key says so for every text, a good
// key included, instead of calling the key damaged.
TEST(SetupKey, ABuildWithoutTheKeySaysSo) {
  const std::string good = keyFor(json::Object{{"domain", "lab.example.com"}, {"key", "k"}});
  struct Case {
    const char* name;
    std::string secret;
    std::string text;
    std::string error;
  };
  // A missing secret outranks any fault in the text, so even "@@@@" gets that message, while a
  // wrong secret reads the same as a damaged key.
  const std::vector<Case> cases = {
      {"good key, no secret", "", good, "в этой сборке не задан ключ расшифровки ключей установки Rendix"},
      {"garbage, no secret", "", "@@@@", "в этой сборке не задан ключ расшифровки ключей установки Rendix"},
      {"empty, no secret", "", "", "в этой сборке не задан ключ расшифровки ключей установки Rendix"},
      {"good key, short secret", "short", good, "некорректный ключ конфигурации Rendix Sync"},
      {"good key, another secret", std::string(32, 'Q'), good, "некорректный ключ конфигурации Rendix Sync"},
  };
  for (const Case& c : cases) {
    auto got = detail::decodeConfigKeyWith(c.secret, c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  // The same key opens with the right secret, so the last two refusals above come from the secret
  // and not from the key.
  auto decoded = detail::decodeConfigKeyWith(molvex::test::setupKeySecret(), good);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->server, "https://lab.example.com");
}

TEST(SetupKey, CheckConnection) {
  molvex::test::trustTestCA();
  test::RendixServer server;
  EXPECT_TRUE(checkConnection(Context::background(), server.server(), "code-1"));
  // The fault makes the server answer with version 1, while the call insists on 2.
  server.setup(json::Object{{"faults", json::Array{json::Object{{"action", "check"}, {"syncV", 1}}}}});
  EXPECT_EQ(checkConnection(Context::background(), server.server(), "code-1").error().text(),
            "сервер не подтвердил доступ к Rendix Sync версии 2");
  EXPECT_EQ(checkConnection(Context::background(), server.server(), " ").error().text(),
            "укажите код доступа Rendix Sync");
  EXPECT_EQ(checkConnection(Context::background(), "http://x", "c").error().text(),
            "укажите адрес сервера Molvex по HTTPS");
  server.setup(json::Object{{"faults", json::Array{json::Object{{"action", "check"}, {"delay", 20}}}}});
  // The context passed in is given no timeout, so the deadline comes from inside the call, and its
  // error must arrive with nothing added to the text.
  auto stalled = checkConnection(Context::background(), server.server(), "code-1");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(stalled.error().text(), ErrDeadlineExceeded.text());
  EXPECT_TRUE(server.state().find("errors")->asArray().empty());
}

}  // namespace
}  // namespace molvex::backup
