// The proxy check against real proxies (tinyproxy, stunnel in front of it,
// microsocks) in front of the fake FGIS, and its status mapping.
#include "pelorin/desktop/proxy_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "fakes/child_process.h"
#include "fakes/test_peers.h"

namespace molvex::pelorin {
namespace {

// Pins down the sentence the user sees for each outcome of probing the FGIS through a proxy, first
// on the mapping functions alone and then over real connections. The two table tests pass statuses
// and failure kinds straight in, with no network. The fixture's tests share one fake FGIS,
// describe a proxy with through() and hand it to runProxyCheck under a context that carries the
// deadline or the cancellation. The fake answers from a script, so a test that changes the script
// puts the 401 answer back for those that follow. The last test needs no peers at all.
TEST(ProxyCheckHTTPStatusTest, Table) {
  struct Case {
    int status;
    // True when the status answers the request for a tunnel and not the request to the FGIS: 403
    // is then the proxy's refusal, while with false it shows an FGIS that can be reached.
    bool tunnel;
    // Picks between the two 407 sentences: with credentials the user is told to check them,
    // without them to switch authorization on.
    bool withAuth;
    const char* want;  // nullptr: success
  };
  // The rows fix a precedence. 407 and 502 to 504 have sentences of their own, tunnel or not;
  // other tunnel statuses, even 200, read as a refusal by the proxy. Without a tunnel, 200 to 399
  // pass, and so do 401, 403 and 405, because an FGIS that refuses has still answered.
  const Case cases[] = {
      {407, true, true, "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль"},
      {407, false, true, "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль"},
      {407, true, false,
       "Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите логин и пароль"},
      {502, true, true, "ФГИС недоступна через прокси (HTTP 502)"},
      {503, false, false, "ФГИС недоступна через прокси (HTTP 503)"},
      {504, true, false, "ФГИС недоступна через прокси (HTTP 504)"},
      {403, true, false, "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 403)"},
      {200, true, false, "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 200)"},
      {200, false, false, nullptr},
      {204, false, false, nullptr},
      {302, false, true, nullptr},
      {399, false, true, nullptr},
      {401, false, true, nullptr},
      {403, false, true, nullptr},
      {405, false, true, nullptr},
      {404, false, true, "ФГИС вернула HTTP 404 при проверке через прокси"},
      {400, false, false, "ФГИС вернула HTTP 400 при проверке через прокси"},
      {500, false, false, "ФГИС вернула HTTP 500 при проверке через прокси"},
      {199, false, false, "ФГИС вернула HTTP 199 при проверке через прокси"},
  };
  for (const auto& c : cases) {
    auto r = proxyCheckHTTPStatus(c.status, c.tunnel, c.withAuth);
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r.has_value()) << c.status << " " << r.error().text();
    } else {
      // ASSERT and not EXPECT, because the next line reads error(), which only a failed result
      // has.
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error().text(), c.want) << c.status;
    }
  }
}

TEST(ProxyCheckSOCKSTest, AuthenticationFailures) {
  http::FailureInfo none;
  none.kind = http::FailureKind::ProxyAuthMethods;
  // The same failure kind means two things: with credentials the proxy turned down the offered
  // methods, without them it wanted a login that was never offered.
  EXPECT_EQ(proxyCheckSOCKSAuthError(none, true)->text(), "Прокси SOCKS5 отклонил предложенные способы авторизации");
  EXPECT_EQ(proxyCheckSOCKSAuthError(none, false)->text(),
            "Прокси SOCKS5 требует авторизацию. Включите «Требуется авторизация» и введите логин и пароль");
  http::FailureInfo rejected;
  rejected.kind = http::FailureKind::ProxyAuthRefused;
  // A refused login reads the same whatever the flag says.
  EXPECT_EQ(proxyCheckSOCKSAuthError(rejected, true)->text(), "Прокси SOCKS5 отклонил логин или пароль");
  EXPECT_EQ(proxyCheckSOCKSAuthError(rejected, false)->text(), "Прокси SOCKS5 отклонил логин или пароль");
  http::FailureInfo other;
  other.kind = http::FailureKind::ProxyRefused;
  // Other kinds, and a FailureInfo left at its defaults, give an empty optional and not a general
  // sentence.
  EXPECT_FALSE(proxyCheckSOCKSAuthError(other, true).has_value());
  EXPECT_FALSE(proxyCheckSOCKSAuthError(http::FailureInfo{}, true).has_value());
}

constexpr const char* kUser = "checker";
constexpr const char* kPassword = "Vx9-proxy-secret";

class ProxyCheckPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fgis_ = new test::FakeService("fgis", {"head_requests"});
    // 401 counts as success in the status table above, so this script makes the FGIS look
    // reachable without any login to it.
    ASSERT_TRUE(fgis_->script(R"({"method":"HEAD","path":"/lk/api/account","status":401})"));
  }
  static void TearDownTestSuite() {
    delete fgis_;
    fgis_ = nullptr;
  }

  static ProxyCheck through(const std::string& protocol, int port, const std::string& credentials) {
    ProxyCheck c;
    c.protocol = protocol;
    c.withAuth = !credentials.empty();
    c.proxy = protocol + "://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port);
    // Lets the check verify the certificates of the test peers; the certificate test clears it to
    // provoke a refusal.
    c.caFile = test::testCA().file("ca.pem");
    c.fgisBase = fgis_->base();
    return c;
  }
  static std::string right() { return std::string(kUser) + ":" + kPassword; }

  // Owned by the suite and not by a test: SetUpTestSuite creates it and TearDownTestSuite deletes
  // it, so its state passes from one test to the next.
  static test::FakeService* fgis_;
};
test::FakeService* ProxyCheckPeersTest::fgis_ = nullptr;

// Long enough that a slow machine does not turn an expected answer into the timeout sentence.
Context checkContext() { return Context::background().withTimeout(std::chrono::seconds(60)); }

TEST_F(ProxyCheckPeersTest, EachProxyTypeWithTheRightAndAWrongPassword) {
  struct Case {
    const char* kind;
    const char* wrongText;
    const char* noAuthText;
  };
  // tinyproxy refuses a wrong password with 401 to CONNECT (and asks for a
  // missing one with 407); 401 is no proxy authentication status, so it
  // reads as a refused tunnel.
  const Case cases[] = {
      {"http", "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 401)",
       "Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите логин и пароль"},
      {"https", "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 401)",
       "Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите логин и пароль"},
      {"socks5", "Прокси SOCKS5 отклонил логин или пароль",
       "Прокси SOCKS5 требует авторизацию. Включите «Требуется авторизация» и введите логин и пароль"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    test::Proxy proxy(c.kind, kUser, kPassword);
    fgis_->clear();
    ASSERT_TRUE(fgis_->script(R"({"method":"HEAD","path":"/lk/api/account","status":401})"));

    auto ok = runProxyCheck(checkContext(), through(c.kind, proxy.port(), right()));
    EXPECT_TRUE(ok.has_value()) << ok.error().text() << "\n" << proxy.output();
    // Success alone would not show that the request got past the proxy; the HEAD in the fake's log
    // does.
    EXPECT_NE(fgis_->log().find("\"HEAD\""), std::string::npos);

    // The user name stays right, so the password alone causes the refusal.
    auto wrong = runProxyCheck(checkContext(), through(c.kind, proxy.port(), std::string(kUser) + ":wrong-one"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), c.wrongText);

    auto noAuth = runProxyCheck(checkContext(), through(c.kind, proxy.port(), ""));
    ASSERT_FALSE(noAuth.has_value());
    EXPECT_EQ(noAuth.error().text(), c.noAuthText);

    for (const auto& r : {wrong, noAuth}) EXPECT_EQ(r.error().text().find(kPassword), std::string::npos);
  }
}

TEST_F(ProxyCheckPeersTest, WrongProtocolAndProxyDown) {
  // Both proxies take the same credentials, so in the mismatched cases only the protocol can be at
  // fault.
  test::Proxy http("http", kUser, kPassword);
  test::Proxy socks("socks5", kUser, kPassword);
  const std::string general = "Не удалось установить HTTPS-соединение с ФГИС через прокси";
  // tinyproxy waits for the end of a request line that a SOCKS5 greeting or
  // a TLS hello never sends: the check runs out of time.
  const std::string late = "Истекло время проверки ФГИС через прокси";
  struct Case {
    const char* name;
    ProxyCheck check;
    // A reference on purpose: the loop compares its address with that of late to choose the
    // deadline, so a row must name one of the two strings above and not a copy.
    const std::string& want;
  };
  int down = test::freeLoopbackPort();
  const Case cases[] = {
      {"http form, SOCKS5 proxy", through("http", socks.port(), right()), general},
      {"socks5 form, HTTP proxy", through("socks5", http.port(), right()), late},
      {"https form, plain HTTP proxy", through("https", http.port(), right()), late},
      {"proxy down", through("http", down, right()), general},
      {"socks5 proxy down", through("socks5", down, right()), general},
  };
  for (const auto& c : cases) {
    // Only the cases that can never be answered get a short deadline.
    auto deadline = &c.want == &late ? std::chrono::seconds(2) : std::chrono::seconds(60);
    auto r = runProxyCheck(Context::background().withTimeout(deadline), c.check);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name << ": " << r.error().text();
  }
}

TEST_F(ProxyCheckPeersTest, FGISStatusesBehindTheProxy) {
  test::Proxy proxy("http", kUser, kPassword);
  struct Case {
    int status;
    const char* want;
  };
  // 503 from the FGIS reads the same as 503 from a proxy, because the mapping goes by the status.
  const Case cases[] = {
      {200, nullptr},
      {302, nullptr},
      {401, nullptr},
      {403, nullptr},
      {405, nullptr},
      {404, "ФГИС вернула HTTP 404 при проверке через прокси"},
      {503, "ФГИС недоступна через прокси (HTTP 503)"},
  };
  for (const auto& c : cases) {
    fgis_->clear();
    // Every status carries the Location header, but it matters for 302: the check has to judge
    // that reply itself and not follow it to another host.
    ASSERT_TRUE(fgis_->script(R"({"method":"HEAD","path":"/lk/api/account","status":)" + std::to_string(c.status) +
                              R"(,"headers":{"Location":"https://elsewhere.example/"}})"));
    auto r = runProxyCheck(checkContext(), through("http", proxy.port(), right()));
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.status << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // Puts back the answer that SetUpTestSuite scripted, since the fake is shared.
  fgis_->clear();
  ASSERT_TRUE(fgis_->script(R"({"method":"HEAD","path":"/lk/api/account","status":401})"));
}

TEST_F(ProxyCheckPeersTest, CertificatesTimeOutAndCancellation) {
  test::Proxy https("https", kUser, kPassword);
  ProxyCheck untrusted = through("https", https.port(), right());
  untrusted.caFile.clear();
  auto cert = runProxyCheck(checkContext(), untrusted);
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().text(), "Не удалось проверить TLS-сертификат прокси или ФГИС");

  // A proxy that accepts connections and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  // The port stays zero, so bind lets the kernel pick a free one, and getsockname below reads it
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket even though accept is never called, so
  // the client connects and then waits for a reply.
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ProxyCheck slow = through("http", ntohs(addr.sin_port), right());
  auto late = runProxyCheck(Context::background().withTimeout(std::chrono::milliseconds(300)), slow);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "Истекло время проверки ФГИС через прокси");

  // Cancelled before the check starts and given no deadline, so the result must be the
  // cancellation sentence and not the timeout one.
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto stopped = runProxyCheck(cancelled, slow);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "Проверка прокси отменена");
  ::close(silent);
}

TEST(ProxyCheckTargetTest, FGISMustBeHTTPS) {
  ProxyCheck c;
  c.protocol = "http";
  c.proxy = "http://127.0.0.1:9";
  // An empty address, plain http and ftp all get the sentence about the FGIS address, whatever the
  // state of the proxy.
  for (const char* base : {"", "http://fgis.example/", "ftp://fgis.example/"}) {
    c.fgisBase = base;
    auto r = runProxyCheck(Context::background(), c);
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().text(), "Не указан HTTPS-адрес ФГИС для проверки прокси") << base;
  }
}

}  // namespace
}  // namespace molvex::pelorin
