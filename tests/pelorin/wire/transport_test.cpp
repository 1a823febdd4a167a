#include "pelorin/wire/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "platform/fs/fs.h"
#include "fakes/test_peers.h"
#include "pelorin/wire/messages.h"
#include "pelorin/session/session.h"
#include "support/tempdir.h"
#include "support/non_file.h"

namespace molvex::pelorin {
namespace {

TEST(Transport, EndpointTable) {
  struct Case {
    std::string base, route, want, err;
  } cases[] = {
      {"https://lab.example.org/api/", "a/b", "https://lab.example.org/api/a/b", ""},
      {"https://lab.example.org/api", "/a/b", "https://lab.example.org/api/a/b", ""},
      {"https://lab.example.org/x//", "a/b?c=1", "https://lab.example.org/x/a/b?c=1", ""},
      {"https://lab.example.org", "lk/api/account", "https://lab.example.org/lk/api/account", ""},
      {"http://localhost:8080/api/", "a", "http://localhost:8080/api/a", ""},
      {"http://LocalHost/api/", "a", "http://LocalHost/api/a", ""},
      {"http://127.0.0.1:9/api/", "a", "http://127.0.0.1:9/api/a", ""},
      {"http://[::1]:9/api/", "a", "http://[::1]:9/api/a", ""},
      {"https://lab.example.org/api/", "a%20b", "https://lab.example.org/api/a%20b", ""},
      {"https://lab.example.org/api/", "//evil.example/a", "", msg::kRouteNotRelative},
      {"https://lab.example.org/api/", "", "", msg::kBadRoute},
      {"https://lab.example.org/api/", "a/../b", "", msg::kBadRoute},
      {"https://lab.example.org/api/", "./a", "", msg::kBadRoute},
      {"https://lab.example.org/api/", "a/%2e%2e/b", "", msg::kBadRoute},
      {"https://lab.example.org/api/", "a\\b", "", msg::kBadRoute},
      {"https://lab.example.org/api/", "https://evil.example/a", "", msg::kBadRoute},
      {"https://lab.example.org/api/", "a#f", "", msg::kBadRoute},
      {"http://lab.example.org/api/", "a", "", msg::kBadBase},
      {"https://user@lab.example.org/api/", "a", "", msg::kBadBase},
      {"https://lab.example.org/api/?q", "a", "", msg::kBadBase},
      {"ftp://lab.example.org/", "a", "", msg::kBadBase},
      {"lab.example.org/api", "a", "", msg::kBadBase},
  };
  for (const auto& c : cases) {
    auto r = endpoint(c.base, c.route);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.base << " " << c.route << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.base << " " << c.route << " gave " << *r;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(Transport, ProxyTable) {
  struct Case {
    std::string proxy, url, user, password, err;
  } cases[] = {
      {"socks5h://127.0.0.1:1080", "socks5://127.0.0.1:1080", "", "", ""},
      {"http://u%40x:p%3Aw@proxy.local:3128/", "http://proxy.local:3128", "u@x", "p:w", ""},
      {"HTTPS://proxy.local", "https://proxy.local:443", "", "", ""},
      {"http://[::1]:3128", "http://[::1]:3128", "", "", ""},
      {"ftp://proxy.local:21", "", "", "", msg::kProxyScheme},
      {"http://proxy.local/path", "", "", "", msg::kBadProxy},
      {"http://proxy.local/?", "", "", "", msg::kBadProxy},
      {"http://proxy.local/#f", "", "", "", msg::kBadProxy},
      {"proxy.local:3128", "", "", "", msg::kBadProxy},
      {"http://", "", "", "", msg::kBadProxy},
  };
  for (const auto& c : cases) {
    TransportOptions cfg;
    cfg.Proxy = c.proxy;
    auto r = configureBridgeProxy(cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(r && r->has_value()) << c.proxy;
      EXPECT_EQ((*r)->url, c.url);
      EXPECT_EQ((*r)->username, c.user);
      EXPECT_EQ((*r)->password, c.password);
    } else {
      ASSERT_FALSE(r) << c.proxy;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

// A parameter that is not ASCII goes as "name*=utf-8''" with every byte but
// letters, digits and "!#$&+-.^_`{|}~" escaped.
TEST(Transport, FormNamesOutsideASCIIAreEscaped) {
  std::string name = "п";
  for (int b = 1; b < 256; ++b)
    if (b != '\r' && b != '\n') name.push_back(static_cast<char>(b));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || std::string_view("!#$&+-.^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos)
      escaped.push_back(static_cast<char>(c));
    else
      escaped += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  auto form = multipartFields("b", {{name, "v"}});
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(*form, "--b\r\nContent-Disposition: form-data; name*=utf-8''" + escaped + "\r\n\r\nv\r\n--b--\r\n");
}

TEST(Transport, DecodeJSONAndHTTPErrors) {
  EXPECT_EQ(json::write(*decodeJSON(" {\"a\":1e3} \n")), "{\"a\":1e3}");
  EXPECT_TRUE(decodeJSON("").error().is(ErrEmptyJSON));
  EXPECT_TRUE(decodeJSON("  ").error().is(ErrEmptyJSON));
  for (const char* t : {"{} {}", "{}x", "[1] 2", "\"a\" \"b\"", "1 2"}) {
    auto r = decodeJSON(t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(r.error().is(ErrTrailingJSON)) << t;
    EXPECT_EQ(r.error().text(), msg::kTrailingJSON);
  }
  for (const char* t : {"{", "{\"a\":}", "nul", "[1,]"}) EXPECT_FALSE(decodeJSON(t)) << t;
  EXPECT_FALSE(decodeJSON(std::string(1 << 20, '[')));  // deep nesting is refused, not recursed into

  Error e = httpError(404).wrap("чтение");
  EXPECT_EQ(httpError(404).text(), "Сервер вернул HTTP 404");
  EXPECT_EQ(httpStatus(e), 404);
  EXPECT_FALSE(httpStatus(Error("x")).has_value());
}

TEST(Transport, ClientConstructionErrors) {
  molvex::test::TempDir dir;
  TransportOptions cfg;
  cfg.CAFile = dir.file("missing.pem");
  EXPECT_EQ(newBridgeClient(cfg).error().text(), msg::kCAFileRead);
  molvex::test::writeTestFile(dir.file("text.pem"), "not a certificate\n");
  cfg.CAFile = dir.file("text.pem");
  EXPECT_EQ(newBridgeClient(cfg).error().text(), msg::kNoPEM);
  cfg.CAFile = molvex::test::testCA().file("ca.pem");
  EXPECT_TRUE(newBridgeClient(cfg));
  cfg.Proxy = "ftp://x:1";
  EXPECT_EQ(newBridgeClient(cfg).error().text(), msg::kProxyScheme);
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new molvex::test::PythonPeer("server");
    plain_ = new molvex::test::PythonPeer("");
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
  }
  std::shared_ptr<Session> session(std::string proxy = "") {
    TransportOptions cfg;
    cfg.CAFile = molvex::test::testCA().file("ca.pem");
    cfg.DisableProxyFromEnvironment = true;
    cfg.Proxy = std::move(proxy);
    auto client = newBridgeClient(cfg);
    EXPECT_TRUE(client) << client.error().text();
    auto s = std::make_shared<Session>();
    s->Client = *client;
    s->FGISBase = tls_->base() + "/";
    s->API = plain_->base() + "/";
    s->fgisHeaders = {{"Authorization", "Bearer key"}, {"Orgid", "7"}};
    s->molvexHeaders = {{"Auth", "token"}, {"Accept", "text/plain"}};
    return s;
  }
  static molvex::test::PythonPeer* tls_;
  static molvex::test::PythonPeer* plain_;
};
molvex::test::PythonPeer* SessionTest::tls_ = nullptr;
molvex::test::PythonPeer* SessionTest::plain_ = nullptr;

TEST_F(SessionTest, JSONRequestsHeadersAndReplies) {
  auto s = session();
  json::Value out;
  json::Value in = json::Object{{"b", "<&>"}, {"a", 1}};
  ASSERT_TRUE(s->FGIS(Context::background(), "PUT", "/echo", &in, &out));
  const json::Object& o = out.asObject();
  EXPECT_EQ(o.find("method")->asString(), "PUT");
  EXPECT_EQ(o.find("body")->asString(), R"({"a":1,"b":"\u003c\u0026\u003e"})");
  std::string headers = json::write(*o.find("headers"));
  EXPECT_NE(headers.find(R"(["Authorization","Bearer key"])"), std::string::npos);
  EXPECT_NE(headers.find(R"(["Content-Type","application/json"])"), std::string::npos);
  EXPECT_NE(headers.find(R"(["Accept","application/json, text/plain, */*"])"), std::string::npos);

  ASSERT_TRUE(s->Molvex(Context::background(), "echo", nullptr, &out));
  headers = json::write(*out.find("headers"));
  EXPECT_NE(headers.find(R"(["Accept","text/plain"])"), std::string::npos) << "the session's header replaces";
  EXPECT_EQ(headers.find("Content-Type"), std::string::npos);
  EXPECT_EQ(headers.find("Bearer"), std::string::npos);

  json::Value kept = json::Value("unchanged");
  ASSERT_TRUE(s->Molvex(Context::background(), "empty", nullptr, &kept));
  EXPECT_EQ(kept, json::Value("unchanged"));
  ASSERT_TRUE(s->Molvex(Context::background(), "size/100000", nullptr, nullptr));

  auto bad = s->Molvex(Context::background(), "raw/%7B%7D%20x", nullptr, &out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), msg::kBadJSONReply);
}

TEST_F(SessionTest, ReplySizeLimit) {
  auto s = session();
  EXPECT_EQ(s->jsonReplyLimit, 67108864u);
  s->jsonReplyLimit = 4096;
  json::Value out;
  ASSERT_TRUE(s->Molvex(Context::background(), "size/4096", nullptr, &out));
  EXPECT_EQ(out.asString().size(), 4094u);
  struct Case {
    std::string route, err;
  } cases[] = {
      {"size/4097", msg::kReplyTooLarge},                             // whole, but one byte over
      {"size/9000", msg::kBadJSONReply},                              // the value is cut by the limit
      {"raw/%22a%22" + std::string(4094, ' '), msg::kReplyTooLarge},  // a whole value, but the limit is used up
  };
  for (const auto& c : cases) {
    auto r = s->Molvex(Context::background(), c.route, nullptr, &out);
    ASSERT_FALSE(r) << c.route;
    EXPECT_EQ(r.error().text(), c.err) << c.route;
  }
}

TEST_F(SessionTest, StatusErrorsRedirectsAndExpiry) {
  auto s = session();
  HTTPError he;
  auto r = s->Molvex(Context::background(), "redirect", nullptr, nullptr, &he);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Сервер вернул HTTP 302");
  json::Value hits;
  ASSERT_TRUE(s->Molvex(Context::background(), "hits", nullptr, &hits));
  EXPECT_EQ(hits.find("target")->toInt64(), 0);

  r = s->Molvex(Context::background(), "status/503", nullptr, nullptr, &he);
  EXPECT_EQ(httpStatus(r.error()), 503);
  EXPECT_EQ(he.Status, 503);
  EXPECT_EQ(json::write(he.Body), R"({"reason":"status 503"})");
  r = s->Molvex(Context::background(), "error-big", nullptr, nullptr, &he);
  EXPECT_EQ(he.Status, 500);
  EXPECT_TRUE(he.Body.empty());

  r = s->FGIS(Context::background(), "GET", "status/401", nullptr, nullptr, &he);
  EXPECT_EQ(httpStatus(r.error()), 401);
  EXPECT_EQ(s->expired.load(), 1u);
  r = s->Molvex(Context::background(), "status/401", nullptr, nullptr, &he);
  EXPECT_EQ(httpStatus(r.error()), 401);
  EXPECT_EQ(s->expired.load(), 1u) << "the first expiry wins, and nothing more is sent";
  EXPECT_TRUE(he.Body.empty());

  auto certFail = session();
  certFail->FGISBase = "https://localhost:" + std::to_string(tls_->port()) + "/";
  molvex::test::PythonPeer stranger("stranger");
  certFail->FGISBase = stranger.base() + "/";
  r = certFail->FGIS(Context::background(), "GET", "echo", nullptr, nullptr);
  EXPECT_EQ(r.error().text(), msg::kCertificate);
}

// Replies whose body breaks off after the head: outside 2xx the status
// stands with no body (a 401 still ends the session), a 2xx read into a
// value is the decoding failure, a 2xx dropped or copied fails as the read.
TEST_F(SessionTest, RepliesWhoseBodyBreaksOff) {
  struct Case {
    bool fgis;
    std::string route;
    bool output;
    int status;       // of the HTTPError; 0: another failure
    std::string err;  // its text otherwise
    uint32_t expired;
  } cases[] = {
      {true, "cut/200/12", true, 0, msg::kBadJSONReply, 0},
      {true, "cut/200/12/chunked", true, 0, msg::kBadJSONReply, 0},
      {true, "cut/200/12", false, 0, msg::kSendFailed, 0},
      {false, "cut/200/12", true, 0, msg::kBadJSONReply, 0},
      {true, "cut/422/12", true, 422, "", 0},
      {true, "cut/422/12/chunked", false, 422, "", 0},
      {true, "cut/401/12", true, 401, "", 1},
      {false, "cut/401/12/chunked", true, 401, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.fgis ? "FGIS " : "Molvex ") + c.route + (c.output ? " into a value" : " dropped"));
    auto s = session();
    json::Value out = json::Value("unchanged");
    HTTPError he;
    auto r = c.fgis ? s->FGIS(Context::background(), "POST", c.route, nullptr, c.output ? &out : nullptr, &he)
                    : s->Molvex(Context::background(), c.route, nullptr, c.output ? &out : nullptr, &he);
    ASSERT_FALSE(r);
    EXPECT_EQ(out, json::Value("unchanged"));
    if (c.status != 0) {
      EXPECT_EQ(httpStatus(r.error()), c.status) << r.error().text();
      EXPECT_EQ(he.Status, c.status);
      EXPECT_TRUE(he.Body.empty());
      EXPECT_TRUE(he.RawBody.empty());
    } else {
      EXPECT_FALSE(httpStatus(r.error()).has_value());
      EXPECT_EQ(r.error().text(), c.err);
    }
    EXPECT_EQ(s->expired.load(), c.expired);
  }
}

struct Bytes : http::BodySource {
  std::string data;
  size_t pos = 0;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  Result<size_t> read(char* buf, size_t n) override {
    n = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  }
};

TEST_F(SessionTest, MultipartForms) {
  auto s = session();
  json::Value out;
  ASSERT_TRUE(s->FGISForm(Context::background(), "POST", "multipart", {{"a", "1"}, {"b", "два"}}, {}, &out));
  EXPECT_EQ(json::write(*out.find("fields")), R"({"a":"1","b":"два"})");

  Bytes scan(std::string(200000, 's')), sig("signature");
  FormFiles files{{"file", Upload{"Скан протокола.pdf", &scan, "", 200000}},
                  {"sign", Upload{"a.sig", &sig, "application/octet-stream", 9}}};
  ASSERT_TRUE(s->FGISForm(Context::background(), "POST", "multipart", {{"id", "5"}}, files, &out));
  EXPECT_EQ(out.find("contentLength")->asString(), std::to_string(out.find("received")->toInt64().value()));
  EXPECT_EQ(json::write(*out.find("files")),
            R"({"file":{"filename":"Скан протокола.pdf","size":200000,"type":"application/pdf"},)"
            R"("sign":{"filename":"a.sig","size":9,"type":"application/octet-stream"}})");

  Bytes unknown("abc");
  ASSERT_TRUE(s->FGISForm(Context::background(), "POST", "multipart", {}, {{"f", Upload{"x", &unknown, "", 0}}}, &out));
  EXPECT_TRUE(out.find("chunked")->asBool());

  Bytes longer("abcd");
  auto r = s->FGISForm(Context::background(), "POST", "multipart", {}, {{"f", Upload{"x", &longer, "", 3}}}, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), msg::kSendFailed);

  struct Case {
    Upload u;
    std::string field, err;
  } bad[] = {
      {Upload{"", &sig, "", 1}, "f", msg::kUploadName},
      {Upload{"a\r\nb", &sig, "", 1}, "f", msg::kUploadName},
      {Upload{"a", nullptr, "", 1}, "f", msg::kUploadName},
      {Upload{"a", &sig, "", 1}, "f\n", msg::kUploadName},
      {Upload{"a", &sig, "text", 1}, "f", msg::kUploadType},
      {Upload{"a", &sig, "text/plain\r\nX: y", 1}, "f", msg::kUploadType},
  };
  for (const auto& c : bad) {
    r = s->FGISForm(Context::background(), "POST", "multipart", {}, {{c.field, c.u}}, &out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_EQ(
      multipartSize("b", {}, {{"f", Upload{"x", &sig, "", std::numeric_limits<int64_t>::max() - 5}}}).error().text(),
      msg::kFormTooLarge);
}

// Through real proxies with the agent's proxy URL: the password travels as
// a separate option and shows up nowhere.
TEST_F(SessionTest, SocksProxyWithWrongPassword) {
  molvex::test::Proxy socks("socks5", "lab", "Right-Pass1");
  std::string base = "socks5h://lab:%s@127.0.0.1:" + std::to_string(socks.port());
  auto with = [&](const std::string& pw) {
    std::string u = base;
    u.replace(u.find("%s"), 2, pw);
    return session(u);
  };
  json::Value out;
  auto good = with("Right-Pass1");
  ASSERT_TRUE(good->FGIS(Context::background(), "GET", "echo", nullptr, &out));
  auto bad = with("Wr0ng-Secret");
  auto r = bad->FGIS(Context::background(), "GET", "echo", nullptr, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "не удалось выполнить защищённый запрос");
  EXPECT_EQ(socks.output().find("Wr0ng-Secret"), std::string::npos);

  molvex::test::Proxy http("http", "lab", "Right-Pass1");
  auto viaHTTP = session("http://lab:Wr0ng-Secret@127.0.0.1:" + std::to_string(http.port()));
  r = viaHTTP->FGIS(Context::background(), "GET", "echo", nullptr, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "не удалось выполнить защищённый запрос");
  EXPECT_EQ(http.output().find("Wr0ng-Secret"), std::string::npos);
}

// A FIFO, a socket or a link to a FIFO named as the CA file gives the
// reading error at once instead of a hang.
TEST(Transport, NonFileAsTheCAFileAnswersAtOnce) {
  molvex::test::TempDir dir;
  TransportOptions cfg;
  cfg.CAFile = dir.file("ca.pem");
  for (auto kind : molvex::test::kNonFileKinds) {
    SCOPED_TRACE(molvex::test::nonFileName(kind));
    molvex::test::NonFile in(kind, cfg.CAFile);
    molvex::test::HangGuard guard(std::string("the CA file as a ") + molvex::test::nonFileName(kind));
    auto client = newBridgeClient(cfg);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), msg::kCAFileRead);
  }
}

}  // namespace
}  // namespace molvex::pelorin
