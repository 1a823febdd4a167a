/*
 * Checks how desktop settings are validated, tidied, read from disk and written back. The proxy
 * and normalization tests build a DesktopSettings in memory and call proxyURL or normalize on it,
 * while the reading test goes through a settings file in a temporary folder, including files with
 * a single "proxy" URL. Refusals in the tables are compared with the texts in msg, so a row fixes
 * the message as well as the failure. The tests share no state.
 */
#include "pelorin/desktop/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pelorin/desktop/messages.h"
#include "support/tempdir.h"

namespace molvex::pelorin {
namespace {

// Turns the proxy on because normalize passes over a bad host while it is off, as the "not valid
// but off" host below shows. Fields not named here keep their defaults.
DesktopSettings proxy(std::string protocol, std::string host, std::string port) {
  DesktopSettings s;
  s.proxyEnabled = true;
  s.proxyProtocol = std::move(protocol);
  s.proxyHost = std::move(host);
  s.proxyPort = std::move(port);
  return s;
}

// Hosts come out trimmed and in lower case with a final dot kept, IPv6 addresses get one pair of
// brackets whether or not they were typed, and "03128" loses its leading zero. Brackets around an
// IPv4 address are refused.
TEST(Settings, ProxyURLTable) {
  // An empty err marks a row that must produce want; in the other rows want is not looked at.
  struct Case {
    std::string protocol, host, port, want, err;
  } cases[] = {
      {"http", "  Proxy.Example.COM.  ", "3128", "http://proxy.example.com.:3128", ""},
      {"HTTP", "::1", "3128", "http://[::1]:3128", ""},
      {"http", "[::1]", "3128", "http://[::1]:3128", ""},
      {"socks5h", "proxy.local", "1080", "socks5://proxy.local:1080", ""},
      {"https", "10.0.0.1", "03128", "https://10.0.0.1:3128", ""},
      {"http", "fe80::1%eth0", "8080", "http://[fe80::1%eth0]:8080", ""},
      {"ftp", "proxy.local", "21", "", msg::kProxyProtocol},
      {"http", "10.0.0.300", "80", "", msg::kProxyHost},
      {"http", "[10.0.0.1]", "80", "", msg::kProxyHost},
      {"http", "", "80", "", msg::kProxyHost},
      {"http", "bad_name.example", "80", "", msg::kProxyHost},
      {"http", "-a.example", "80", "", msg::kProxyHost},
      {"http", "a..example", "80", "", msg::kProxyHost},
      {"http", "fe80::1%", "80", "", msg::kProxyHost},
      {"http", "proxy", "0", "", msg::kProxyPort},
      {"http", "proxy", "65536", "", msg::kProxyPort},
      {"http", "proxy", "", "", msg::kProxyPort},
      {"http", "proxy", "+80", "", msg::kProxyPort},
      {"http", "proxy", "65535", "http://proxy:65535", ""},
  };
  for (const auto& c : cases) {
    // No normalize call comes first, so proxyURL has to do its own trimming and lower-casing.
    auto got = proxy(c.protocol, c.host, c.port).proxyURL();
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().text(), c.err) << c.host;
    }
  }
  // 253 characters fit the limit for a whole DNS name, so just the label limit can refuse this
  // one. A refusal shows as an empty string.
  EXPECT_EQ(proxyHostname(std::string(253, 'a')), "");  // one label of 253 is over 63
  // The lone zero group joins the "::" run, so different spellings of one address compare equal.
  EXPECT_EQ(proxyHostname("2001:DB8::0:1"), "2001:db8::1");
}

// The protocol is rewritten to its canonical name, but the host is just trimmed: its capitals stay
// as typed. The password keeps its spaces, since they may belong to it.
TEST(Settings, NormalizeTrimsAndKeepsTyping) {
  DesktopSettings s = proxy(" SOCKS5H ", "  Proxy.Example.COM.  ", " 1080 ");
  s.proxyUsername = "  user  ";
  s.proxyPassword = "  pass  ";
  // Four entries become two: the first two are the same origin once trimmed, lower-cased and freed
  // of the final slash, and the empty one is dropped. Order and the explicit port survive.
  s.allowedOrigins =
      std::vector<std::string>{"  https://Lab.Example.org ", "https://lab.example.org/", "", "https://x.example:8443"};
  ASSERT_TRUE(s.normalize());
  EXPECT_EQ(s.proxyProtocol, "socks5");
  EXPECT_EQ(s.proxyHost, "Proxy.Example.COM.");
  EXPECT_EQ(s.proxyPort, "1080");
  EXPECT_EQ(s.proxyUsername, "user");
  EXPECT_EQ(s.proxyPassword, "  pass  ");
  ASSERT_TRUE(s.allowedOrigins);
  EXPECT_EQ(*s.allowedOrigins, (std::vector<std::string>{"https://lab.example.org", "https://x.example:8443"}));
}

// normalize is all or nothing: a caller that gets an error still holds exactly the values it
// passed in.
TEST(Settings, NormalizeFailuresChangeNothing) {
  test::TempDir dir;
  // The content is no certificate, yet the last row passes, so normalize does not judge what the
  // file holds.
  test::writeTestFile(dir.file("ca.pem"), "x");
  // Each origin row breaks one rule: scheme, path, query, fragment, user name or missing host. A
  // directory given as the CA file counts as missing.
  struct Case {
    std::vector<std::string> origins;
    std::string caFile, err;
  } cases[] = {
      {{"http://lab.example.org"}, "", msg::kAllowedOrigins},
      {{"https://lab.example.org/path"}, "", msg::kAllowedOrigins},
      {{"https://lab.example.org/?"}, "", msg::kAllowedOrigins},
      {{"https://lab.example.org/#x"}, "", msg::kAllowedOrigins},
      {{"https://u@lab.example.org"}, "", msg::kAllowedOrigins},
      {{"https://"}, "", msg::kAllowedOrigins},
      {{}, "relative/ca.pem", msg::kCAFileNotAbsolute},
      {{}, dir.file("missing.pem"), msg::kCAFileMissing},
      {{}, dir.path(), msg::kCAFileMissing},
      {{}, "  " + dir.file("ca.pem") + "  ", ""},
  };
  for (const auto& c : cases) {
    DesktopSettings s;
    s.proxyHost = "not valid but off";
    // Assigning an empty vector still sets the optional, and normalize must keep "set but empty"
    // apart from "not set".
    s.allowedOrigins = c.origins;
    s.caFile = c.caFile;
    DesktopSettings before = s;
    auto r = s.normalize();
    if (c.err.empty()) {
      EXPECT_TRUE(r);
      EXPECT_EQ(s.caFile, dir.file("ca.pem"));
      EXPECT_TRUE(s.allowedOrigins && s.allowedOrigins->empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_EQ(s, before);
    }
  }
}

TEST(Settings, ReadDefaultsMigrationAndSecrets) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  // Nothing has been written at this path yet; a missing file gives defaults, not an error.
  auto def = readDesktopSettings(path);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->proxyProtocol, "http");
  EXPECT_FALSE(def->proxyEnabled);
  EXPECT_EQ(def->caFile, "");
  EXPECT_FALSE(def->allowedOrigins.has_value());

  // A lone "proxy" URL is split into fields and turns the proxy on, with 1080 or 80 filled in when
  // the port is absent. Once "proxyEnabled" is present the old URL is ignored, so the host stays
  // empty. An ftp URL still loads, with no port; refusing that protocol is left to proxyURL.
  struct Case {
    std::string file;
    bool enabled;
    std::string protocol, host, port, err;
  } cases[] = {
      {R"({"proxy":"socks5h://proxy.local"})", true, "socks5", "proxy.local", "1080", ""},
      {R"({"proxy":"http://proxy.local"})", true, "http", "proxy.local", "80", ""},
      {R"({"proxy":"http://[::1]:3128/"})", true, "http", "::1", "3128", ""},
      {R"({"proxy":"ftp://proxy.local"})", true, "ftp", "proxy.local", "", ""},
      {R"({"proxyEnabled":false,"proxy":"http://proxy.local"})", false, "http", "", "", ""},
      {R"({"proxy":"http://user:pw@proxy.local"})", false, "", "", "", msg::kLegacyProxy},
      {R"({"proxy":"http://proxy.local/?"})", false, "", "", "", msg::kLegacyProxy},
      {R"({"proxy":"http://proxy.local/path"})", false, "", "", "", msg::kLegacyProxy},
      {R"({"proxy":"http://prox%8ay.local"})", false, "", "", "", msg::kLegacyProxy},
  };
  for (const auto& c : cases) {
    test::writeTestFile(path, c.file);
    auto s = readDesktopSettings(path);
    if (!c.err.empty()) {
      ASSERT_FALSE(s) << c.file;
      EXPECT_EQ(s.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << c.file << ": " << s.error().text();
    EXPECT_EQ(s->proxyEnabled, c.enabled) << c.file;
    EXPECT_EQ(s->proxyProtocol, c.protocol) << c.file;
    EXPECT_EQ(s->proxyHost, c.host) << c.file;
    EXPECT_EQ(s->proxyPort, c.port) << c.file;
  }

  // Neither a password nor a claim that one is saved is believed from the file; the saved flag
  // follows from the presence of proxySecretRef.
  test::writeTestFile(path, R"({"proxyAuth":true,"proxyPassword":"secret","proxyPasswordSaved":true})");
  auto s = readDesktopSettings(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxyPassword, "");
  EXPECT_FALSE(s->proxyPasswordSaved);
  test::writeTestFile(path, R"({"proxyAuth":true,"proxySecretRef":"REF","unknown":[1]})");
  s = readDesktopSettings(path);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->proxyPasswordSaved);
  EXPECT_EQ(s->secretRef, "REF");

  test::writeTestFile(path, R"({"proxyEnabled":"yes"})");
  EXPECT_FALSE(readDesktopSettings(path));
  // Each half is valid JSON, but text after the first value makes the whole file invalid.
  test::writeTestFile(path, "{} {}");
  EXPECT_FALSE(readDesktopSettings(path));
}

// The two forms differ in secrets: toJSON carries the password and its saved flag, fileJSON drops
// both and writes the secret reference instead. Comparing whole strings also fixes the key order
// and that "<&>" is not escaped.
TEST(Settings, FileFormRoundTrip) {
  test::TempDir dir;
  DesktopSettings s = proxy("http", "proxy.local", "3128");
  s.proxyAuth = true;
  s.proxyUsername = "u<&>";
  s.proxyPassword = "never";
  s.proxyPasswordSaved = true;
  s.secretRef = "REF";
  s.allowedOrigins = std::vector<std::string>{};
  EXPECT_EQ(json::write(s.toJSON()),
            R"({"proxyAuth":true,"proxyUsername":"u<&>","proxyPassword":"never","proxyPasswordSaved":true,)"
            R"("proxyEnabled":true,"proxyProtocol":"http","proxyHost":"proxy.local","proxyPort":"3128","caFile":"",)"
            R"("allowedOrigins":[]})");
  EXPECT_EQ(json::write(s.fileJSON()),
            R"({"proxyAuth":true,"proxyUsername":"u<&>","proxyEnabled":true,"proxyProtocol":"http",)"
            R"("proxyHost":"proxy.local","proxyPort":"3128","caFile":"","allowedOrigins":[],"proxySecretRef":"REF"})");
  DesktopSettings input;
  // Decoding accepts the password, unlike reading the settings file.
  ASSERT_TRUE(decodeDesktopSettings(json::Value(s.toJSON()), input));
  EXPECT_EQ(input.proxyPassword, "never");
  EXPECT_EQ(input.proxyUsername, "u<&>");
}

}  // namespace
}  // namespace molvex::pelorin
