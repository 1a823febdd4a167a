#include "storage/addresses.h"

#include <gtest/gtest.h>

#include "backup/messages.h"
#include "base/server_domain.h"
#include "fakes/setup_keys.h"
#include "storage/messages.h"

namespace molvex::storage {
namespace {

TEST(ServerOriginTest, Table) {
  const std::string suffix(defaultServerDomain());
  struct Case {
    std::string in;
    std::string want;  // empty with ok=false: refused
    bool ok = true;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"lab", "https://lab." + suffix},
      {" lab\u00a0", "https://lab." + suffix},
      {"localhost:8443", "https://localhost:8443"},
      {"localhost", "https://localhost"},
      {"HtTp://Lab.Example.COM/path/x?q=1#frag", "https://lab.example.com"},
      {"//lab.example.com/x", "https://lab.example.com"},
      {"https://lab.example.com:443", "https://lab.example.com:443"},
      {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443"},
      {"https://[::1]", "https://[::1]"},
      {"10.0.0.5:9000", "https://10.0.0.5:9000"},
      {"lab.example.com.", "https://lab.example.com."},
      {"https://user:pass@lab.example.com", "", false},
      {"user@lab.example.com", "", false},
      {"ftp://lab.example.com", "", false},
      {"file:///etc/passwd", "", false},
      {"lab.example.com:0", "", false},
      {"lab.example.com:65536", "", false},
      {"lab.example.com:65535", "https://lab.example.com:65535"},
      {"lab.example.com:", "", false},
      {"lab.example.com:8x", "", false},
      {std::string(64, 'a') + ".example.com", "", false},
      {std::string(63, 'a') + ".example.com", "https://" + std::string(63, 'a') + ".example.com"},
      {"-lab.example.com", "", false},
      {"lab-.example.com", "", false},
      {"лаборатория.рф", "", false},
      {"lab..example.com", "", false},
      {"lab_1.example.com", "", false},
      {"https://[2001:db8::1", "", false},
      {"lab example.com", "", false},
      {"https://", "", false},
      {std::string(3000, 'a'), "", false},
  };
  for (const Case& c : cases) {
    auto got = serverOrigin(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().text(), msg::kServerOrigin);
    }
  }
}

TEST(SignatureAddressTest, TimeStampService) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"  HTTP://tsa.example.com/tsp?x=1 ", "http://tsa.example.com/tsp?x=1"},
      {"https://tsa.example.com", "https://tsa.example.com"},
      {"https://tsa.example.com:8777/a b", nullptr},
      {"https://tsa.example.com/путь", "https://tsa.example.com/%D0%BF%D1%83%D1%82%D1%8C"},
      {"https://user@tsa.example.com", nullptr},
      {"https://tsa.example.com/#x", nullptr},
      {"ftp://tsa.example.com", nullptr},
      {"mailto:tsa@example.com", nullptr},
      {"https:///path", nullptr},
      {"tsa.example.com", nullptr},
      {"https://tsa.example.com/%zz", nullptr},
  };
  for (const Case& c : cases) {
    auto got = normalizeTSAURL(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().text(), msg::kTSAURL);
    }
  }
}

TEST(SignatureAddressTest, EnhancementService) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" https://crypto.example.com/enhance ", "https://crypto.example.com/enhance"},
      {"HTTPS://crypto.example.com:9443", "https://crypto.example.com:9443"},
      {"http://crypto.example.com", nullptr},
      {"https://crypto.example.com/?", nullptr},
      {"https://crypto.example.com/?a=1", nullptr},
      {"https://a:b@crypto.example.com", nullptr},
      {"https://crypto.example.com/#", nullptr},
      {"https://crypto.example.com/a\tb", nullptr},
      {"https://crypto.example.com/" + std::string(2030, 'a'), nullptr},
  };
  for (const Case& c : cases) {
    auto got = normalizeEnhanceURL(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), msg::kEnhanceURL);
    }
  }
}

TEST(SignatureAddressTest, AccessCode) {
  EXPECT_EQ(*normalizeAccessCode("  abc!~  ", 256), "abc!~");
  EXPECT_EQ(*normalizeAccessCode("", 256), "");
  EXPECT_TRUE(normalizeAccessCode(std::string(256, 'x'), 256).has_value());
  for (std::string bad : {std::string(257, 'x'), std::string("a b"), std::string("ключ"), std::string("a\tb")}) {
    auto r = normalizeAccessCode(bad, 256);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), msg::kEnhanceAccessCode);
  }
}

TEST(BackupAccessCodeTest, HexKeyAndConfigKeys) {
  std::string hex(64, 'a');
  EXPECT_EQ(*backupAccessCode("https://b.example.com", "  " + hex + " "), hex);
  EXPECT_EQ(backupAccessCode("https://b.example.com", "  ").error().text(), msg::kBackupKeyMissing);
  EXPECT_EQ(backupAccessCode("https://b.example.com", "not-a-key").error().text(), backup::msg::kBadConfigKey);
  // A setup key gives its code for its own server only, whatever the case.
  std::string key = molvex::test::setupKeyFor(json::Object{{"domain", "B.example.com"}, {"key", "code-7"}});
  EXPECT_EQ(*backupAccessCode("https://b.example.com", " " + key + "\n"), "code-7");
  auto other = backupAccessCode("https://c.example.com", key);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), msg::kConfigKeyOtherServer);
}

}  // namespace
}  // namespace molvex::storage
