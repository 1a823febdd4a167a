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
