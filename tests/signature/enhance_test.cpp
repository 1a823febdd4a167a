// Remote enhancement against the fake CryptoServer (fake_cryptoserver.py)
// and the archive server's "enhance" operation (fake_archive_sync.py), both
// over TLS with the test CA, with signatures made by openssl cms.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archivepull/archive_server.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "cms_fixtures.h"
#include "fakes/child_process.h"
#include "fakes/test_peers.h"
#include "platform/http/http.h"
#include "signature/cms.h"
#include "signature/enhance.h"

namespace molvex::signature {
namespace {

using namespace std::chrono_literals;

constexpr const char* kArchiveEndpoint = "/api/laboratory/protocols/archivesync";
// 64 lower-case hex digits, the form that passes the local check of a device token. The tests
// below make bad tokens by altering this one.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A redirect shows up as its own status, so the client has not followed it.
constexpr const char* kHTTP301 = "КриптоСервер не смог усилить подпись (HTTP 301)";
constexpr const char* kFormat = "КриптоСервер вернул ответ в неподдерживаемом формате";
constexpr const char* kBadFile = "КриптоСервер вернул некорректный файл подписи";
// This is the enhancer's prefix followed by the text that SameDetachedSigner gives for a changed
// signer, so both parts must stay in step with their sources.
constexpr const char* kSignerChanged =
    "КриптоСервер изменил исходную подпись: криптосервис изменил данные подписанта или исходную подпись";
constexpr const char* kContainerChanged =
    "КриптоСервер изменил исходную подпись: криптосервис изменил неизменяемые поля контейнера подписи";
constexpr const char* kRateLimited = "служба усиления получила слишком много запросов. Повторите позже";
constexpr const char* kAddress = "укажите полный HTTPS-адрес службы усиления без логина, пароля и параметров";
constexpr const char* kCode = "проверьте код доступа к службе усиления";

// fake_service.py with the CryptoServer extension, over TLS.
class CryptoServer {
 public:
  // Starts the service and waits for its line with two ports, one for the TLS service and one for
  // plain HTTP control. If the line does not match, the failure is recorded without stopping, as a
  // constructor cannot use the fatal macros.
  CryptoServer() {
    const auto& ca = molvex::test::testCA();
    proc_ = molvex::test::ChildProcess({molvex::test::pythonPath(), molvex::test::fakesDir() + "/fake_service.py",
                                        "--role", "lab", "--extension", "fake_cryptoserver", "--cert",
                                        ca.file("server.pem"), "--key", ca.file("server.key")});
    std::string line = proc_.readLine();
    if (std::sscanf(line.c_str(), "PORTS %d %d", &port_, &control_) != 2) ADD_FAILURE() << "no CryptoServer: " << line;
    plain_ = http::Client::create({}).value();
  }
  std::string address() const { return "https://127.0.0.1:" + std::to_string(port_) + "/cryptoserver/enhance"; }
  // Sets how the service replies from here on. The tests expect exactly one request after each
  // setup, so they rely on it starting the count afresh.
  void setup(const json::Object& s) { control("POST", "/cryptoserver/setup", json::compact(s)); }
  int64_t requests() {
    auto v = json::parse(control("GET", "/cryptoserver/state", ""));
    // An unreadable state gives -1, which cannot pass for the 0 or 1 that the tests expect.
    return v && v->isObject() ? v->asObject().find("requests")->toInt64().value_or(-1) : -1;
  }
  json::Array log() {
    // The log carries the bodies of the requests, so the parser's limit is raised to 256 MiB for
    // it. If the log cannot be read, the result is an empty array, which fails the callers' check
    // of its size.
    auto v = json::parse(control("GET", "/log", ""), {.maxBytes = 256 << 20});
    return v && v->isArray() ? v->asArray() : json::Array{};
  }

 private:
  // Talks to the control port without TLS and apart from the client under test, so these calls do
  // not depend on the trusted CA. A status other than 200 fails the test but still returns the
  // body, and a failed connection returns an empty string.
  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(control_) + path;
    if (method == "POST") r.body = body;
    auto resp = plain_->send(Context::background(), r);
    EXPECT_TRUE(resp && resp->status == 200) << path;
    return resp ? resp->body : std::string();
  }
  molvex::test::ChildProcess proc_;
  std::shared_ptr<http::Client> plain_;
  int port_ = 0;
  int control_ = 0;
};

// The value of a header of a logged request, ignoring case.
std::optional<std::string> loggedHeader(const json::Value& entry, std::string_view name) {
  // Headers are logged as pairs of name and value, in an array and not in an object.
  for (const json::Value& h : entry.asObject().find("headers")->asArray()) {
    const auto& pair = h.asArray();
    std::string key = pair[0].asString();
    // The sizes are compared first because this form of std::equal reads as many characters from
    // the second range as the first one has.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, which a plain char can hold,
          // hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return pair[1].asString();
  }
  // No value means the header was not sent at all, which the tests keep apart from a header sent
  // empty.
  return std::nullopt;
}

class EnhanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first HTTPS request, since the fake services present certificates
    // issued by the test CA.
    molvex::test::trustTestCA();
    der_ = test::cmsFixture("detached.der");
  }
  std::string der_;
};

// setup is sent to the service as it is. An empty one leaves the normal behaviour, which is the
// only case where the result must be longer than the input.
struct ReplyCase {
  const char* name;
  json::Object setup;
  const char* error;  // empty: enhanced
};

TEST_F(EnhanceTest, CryptoServerRepliesAreCheckedOneRequestEach) {
  CryptoServer cs;
  // A signature sent back unenhanced is accepted, because only a change to the signer or the
  // container counts as an error. 401, 403 and a wrong code share one message, as do 404 and 405.
  // The redirect points at a port where nothing listens, and the expected text names status 301
  // and not a failed connection. A reply of the wrong shape, a bad signature file and a changed
  // signature have messages of their own.
  const std::vector<ReplyCase> cases = {
      {"long form", {}, ""},
      {"sent back unenhanced", {{"mode", "unenhanced"}}, ""},
      {"redirect", {{"status", 301}, {"location", "https://127.0.0.1:1/elsewhere"}}, kHTTP301},
      {"400", {{"status", 400}}, "КриптоСервер не смог усилить подпись (HTTP 400)"},
      {"401", {{"status", 401}}, "КриптоСервер отклонил код доступа к усилению"},
      {"403", {{"status", 403}}, "КриптоСервер отклонил код доступа к усилению"},
      {"404", {{"status", 404}}, "КриптоСервер по указанному адресу не поддерживает усиление отсоединённой подписи"},
      {"405", {{"status", 405}}, "КриптоСервер по указанному адресу не поддерживает усиление отсоединённой подписи"},
      {"409", {{"status", 409}}, "КриптоСервер не смог усилить подпись (HTTP 409)"},
      {"429", {{"status", 429}}, kRateLimited},
      {"500", {{"status", 500}}, "КриптоСервер не смог усилить подпись (HTTP 500)"},
      {"wrong code", {{"accessCode", "another"}}, "КриптоСервер отклонил код доступа к усилению"},
      {"extra key", {{"mode", "extraKey"}}, kFormat},
      {"version 2", {{"mode", "version2"}}, kFormat},
      {"empty newSign", {{"mode", "emptyNewSign"}}, kFormat},
      {"line-broken newSign", {{"mode", "lineBroken"}}, kBadFile},
      {"changed signature value", {{"mode", "signatureValue"}}, kSignerChanged},
      {"changed signed attribute", {{"mode", "signedAttribute"}}, kSignerChanged},
      {"changed digest algorithm", {{"mode", "digestAlgorithm"}}, kContainerChanged},
      {"body over the limit", {{"mode", "oversized"}}, "не удалось прочитать ответ КриптоСервера"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    cs.setup(c.setup);
    // The code is given with blanks around it and still matches, so they are removed before it is
    // sent.
    auto r = EnhanceRemote(Context::background(), cs.address(), " cs-code ", der_);
    // One request for every reply, including 429 and 500, shows that nothing is retried and no
    // redirect is followed back to the service.
    EXPECT_EQ(cs.requests(), 1);
    if (*c.error == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(SameDetachedSigner(der_, *r).has_value());
      if (c.setup.empty()) {
        EXPECT_GT(r->size(), der_.size());
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    // Checked in both directions: 429 must carry the rate-limit error, and no other failure may.
    // The string_view compares the texts, where two plain pointers would compare addresses.
    EXPECT_EQ(r.error().is(ErrEnhancementRateLimited), std::string_view(c.error) == kRateLimited);
  }
}

TEST_F(EnhanceTest, CryptoServerGetsTheDERAndOnlyItsOwnHeaders) {
  CryptoServer cs;
  // The input is base64 with line breaks, but the body checked below carries the DER encoded again
  // on one line.
  auto r = EnhanceRemote(Context::background(), cs.address(), "cs-code", test::cmsFixture("detached.b64"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The reply's own form: the DER the service encoded.
  auto enhanced = DetachedDER(*r);
  ASSERT_TRUE(enhanced.has_value());
  // Reading the result changes nothing, so it is already DER. A base64 result would have been
  // decoded into different bytes.
  EXPECT_EQ(*enhanced, *r);

  const json::Array log = cs.log();
  ASSERT_EQ(log.size(), 1u);
  const json::Value& req = log[0];
  EXPECT_EQ(req.asObject().find("method")->asString(), "POST");
  // Compared byte for byte, so the order of the keys, the absence of blanks and the number type of
  // the version are all fixed.
  EXPECT_EQ(req.asObject().find("body")->asString(), "{\"version\":1,\"signature\":\"" + base64Encode(der_) + "\"}");
  EXPECT_EQ(loggedHeader(req, "Access-Code"), "cs-code");
  EXPECT_EQ(loggedHeader(req, "Content-Type"), "application/json");
  EXPECT_EQ(loggedHeader(req, "Accept"), "application/json");
  // The headers of the archive server's operation, the device token above all, must not reach a
  // CryptoServer.
  EXPECT_EQ(loggedHeader(req, "X-MV-Archive-Operation"), std::nullopt);
  EXPECT_EQ(loggedHeader(req, "X-MV-Archive-Device-Token"), std::nullopt);
}

TEST_F(EnhanceTest, RefusedBeforeAnyRequest) {
  CryptoServer cs;
  const std::string ok = cs.address();
  struct Case {
    std::string address, code, signature, error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/cryptoserver/enhance", "cs-code", der_, kAddress},
      {ok + "?", "cs-code", der_, kAddress},
      {ok + "?a=1", "cs-code", der_, kAddress},
      {"https://127.0.0.1:1/" + std::string(2049 - 20, 'a'), "cs-code", der_, kAddress},
      // 2,048 bytes pass the check; nothing listens there.
      {"https://127.0.0.1:1/" + std::string(2048 - 20, 'a'), "cs-code", der_, "не удалось связаться с КриптоСервером"},
      {ok, "cs code", der_, kCode},
      {ok, "код", der_, kCode},
      {ok, std::string(257, 'c'), der_, kCode},
      {"", "cs-code", der_, "укажите адрес и код доступа к службе усиления"},
      {ok, "  ", der_, "укажите адрес и код доступа к службе усиления"},
      {ok, "cs-code", test::cmsFixture("nodetach.der"),
       "принимается только отсоединённая подпись без содержимого документа"},
      {ok, "cs-code", "not a signature", "не удалось прочитать отсоединённую подпись CMS"},
  };
  // Guards the arithmetic above: with a prefix of another length the two boundary cases would no
  // longer sit on either side of the limit.
  ASSERT_EQ(cases[3].address.size(), 2049u);
  for (const Case& c : cases) {
    // Long addresses and codes are cut so that a failure message stays readable.
    SCOPED_TRACE(c.address.substr(0, 60) + " " + c.code.substr(0, 20));
    auto r = EnhanceRemote(Context::background(), c.address, c.code, c.signature);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Several cases use the address of the running service, so a count of 0 shows that they were
  // refused locally and not by its reply.
  EXPECT_EQ(cs.requests(), 0);

  // 256 bytes of code are a CryptoServer's limit.
  const std::string code256(256, 'c');
  // The service is told to expect the long code, so success means that all 256 bytes arrived
  // unchanged.
  cs.setup({{"accessCode", code256}});
  auto r = EnhanceRemote(Context::background(), ok, code256, der_);
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

TEST_F(EnhanceTest, SlowReplyEndsWithTheContext) {
  CryptoServer cs;
  cs.setup({{"delay", 5}});
  // The context ends after 500 ms while the service is still holding its reply back, so the
  // request has to be cut off in the middle.
  const Context ctx = Context::background().withTimeout(500ms);
  auto r = EnhanceRemote(ctx, cs.address(), "cs-code", der_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().text();
  // The text must be that of the bare deadline error, without a CryptoServer message around it, so
  // callers see a timeout and not a fault of the service.
  EXPECT_EQ(r.error().text(), ErrDeadlineExceeded.text());
}

TEST_F(EnhanceTest, ArchiveServerOperation) {
  archivepull::test::ArchiveServer server;
  // The server has to know both values, as it checks the access code and the token bound to this
  // computer separately.
  server.setup(json::Object{{"accessCode", "code-1"}, {"token", kToken}});
  const std::string address = server.server() + kArchiveEndpoint;
  auto r = EnhanceAtMolvex(Context::background(), address, "code-1", kToken, der_);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(SameDetachedSigner(der_, *r).has_value());
  EXPECT_GT(r->size(), der_.size());

  const json::Array log = server.log();
  // One entry for the whole operation: the enhancement needs no other call to the server before or
  // after it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(loggedHeader(log[0], "X-MV-Archive-Operation"), "enhance");
  EXPECT_EQ(loggedHeader(log[0], "X-MV-Archive-Device-Token"), kToken);
  EXPECT_EQ(loggedHeader(log[0], "Access-Code"), "code-1");
  EXPECT_EQ(server.state().find("enhances")->toInt64(), 1);

  // An empty error means success. code and token are what the client sends, while setup holds what
  // the server expects, so a mismatch between the two makes the refusal cases.
  struct Case {
    const char* name;
    json::Object setup;
    std::string code, token, error;
  };
  // The archive server's code may be 4,096 bytes long, against 256 for a CryptoServer. One byte
  // more is refused with the same text as a bad CryptoServer code.
  const std::string code4096(4096, 'k');
  // Another well-formed token of 64 hex digits. It takes the place of the bound one on the server,
  // so the refusal is the server's and not that of the local check.
  const std::string other(64, 'f');
  // A fault makes the server answer the enhance action with the given status. Here 400, 403 and
  // 405 have messages specific to this server, while 429 and 301 give the same texts as a
  // CryptoServer.
  const std::vector<Case> cases = {
      {"400",
       {{"faults", json::Array{json::Object{{"action", "enhance"}, {"status", 400}}}}},
       "code-1",
       kToken,
       "сервер Molvex не принял запрос на усиление. Проверьте версию сервера"},
      {"403",
       {{"faults", json::Array{json::Object{{"action", "enhance"}, {"status", 403}}}}},
       "code-1",
       kToken,
       "сервер Molvex отклонил код подключения архива"},
      {"405",
       {{"faults", json::Array{json::Object{{"action", "enhance"}, {"status", 405}}}}},
       "code-1",
       kToken,
       "на сервере лаборатории требуется обновление Molvex для усиления подписи"},
      {"429",
       {{"faults", json::Array{json::Object{{"action", "enhance"}, {"status", 429}}}}},
       "code-1",
       kToken,
       kRateLimited},
      {"301",
       {{"faults",
         json::Array{json::Object{{"action", "enhance"}, {"status", 301}, {"location", "https://x.invalid/"}}}}},
       "code-1",
       kToken,
       kHTTP301},
      {"wrong code", {}, "code-2", kToken, "сервер Molvex отклонил код подключения архива"},
      {"another computer bound",
       {{"token", other}},
       "code-1",
       kToken,
       "сервер Molvex не подтвердил привязку архивного компьютера"},
      {"4096-byte code", {{"accessCode", code4096}}, code4096, kToken, ""},
      {"4097-byte code", {}, code4096 + "k", kToken, kCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is constant, so a copy is completed with the usual code and token. Values the case
    // sets itself are kept, as in "another computer bound" and "4096-byte code".
    json::Object setup = c.setup;
    if (!setup.contains("accessCode")) setup.set("accessCode", "code-1");
    if (!setup.contains("token")) setup.set("token", kToken);
    server.setup(setup);
    auto got = EnhanceAtMolvex(Context::background(), address, c.code, c.token, der_);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    // The comparison is between a std::string and a literal, so it goes by content.
    if (c.error == kRateLimited) {
      // Recognised through wrapping, as batch signing does.
      EXPECT_TRUE(got.error().wrap("подпись протокола").is(ErrEnhancementRateLimited));
    }
  }
}

TEST_F(EnhanceTest, DeviceTokenFormIsCheckedFirst) {
  archivepull::test::ArchiveServer server;
  const std::string address = server.server() + kArchiveEndpoint;
  std::string upper = kToken;
  // Index 10 is the first letter of the token, so only its case changes and the length stays 64.
  // That alone is enough for a refusal.
  upper[10] = 'A';
  // An upper-case letter, an empty token, 63 characters and 65 characters: the form is exact in
  // case and in length.
  for (const std::string& token : {upper, std::string(), std::string(kToken).substr(1), std::string(kToken) + "0"}) {
    auto r = EnhanceAtMolvex(Context::background(), address, "code-1", token, der_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "подключите архив на этом компьютере к серверу Molvex");
  }
  // Even an unusable address is not looked at first.
  auto r = EnhanceAtMolvex(Context::background(), "ftp://x", "code-1", upper, der_);
  // The address is unusable as well, but the message is about the token, which fixes the order of
  // the two checks.
  EXPECT_EQ(r.error().text(), "подключите архив на этом компьютере к серверу Molvex");
  // No request was logged, so the bad tokens did not leave this computer.
  EXPECT_TRUE(server.log().empty());
}

}  // namespace
}  // namespace molvex::signature
