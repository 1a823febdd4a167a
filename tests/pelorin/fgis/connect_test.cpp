#include "pelorin/fgis/connect.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>

#include "base/encoding.h"
#include "fakes/test_peers.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/session/capture.h"
#include "pelorin/session/technical.h"
#include "pelorin/session/job.h"
#include "pelorin/fixture/bridge_page.h"
#include "pelorin/fixture/ws_client.h"
#include "pelorin/session/version.h"
#include "pelorin/fixture/jobs.h"

namespace molvex::pelorin {
namespace {

std::string code(const std::string& json) { return base64Encode(json); }

const std::string kLab = R"({"id":"77","name":"Лаборатория","documentNumber":"RA.RU.21AB01"})";
const std::string kCode = code(R"({"key":"secret-key","lk":{"id":"lk-1","orgs":[)" + kLab + "]}}");

std::string hv(const json::Value& v) { return headerValue(&v); }

TEST(ConnectPieces, HeaderValue) {
  EXPECT_EQ(hv(json::Value("  x ")), "x");
  EXPECT_EQ(hv(json::Value(json::Number{"1e3"})), "1e3");
  EXPECT_EQ(hv(json::Value(std::string(32'768, 'a'))).size(), 32'768u);
  EXPECT_EQ(hv(json::Value(std::string(32'769, 'a'))), "");
  EXPECT_EQ(hv(json::Value("a\tb")), "");
  EXPECT_EQ(hv(json::Value("a\x7f")), "");
}

TEST(ConnectPieces, ValidFGISObject) {
  auto valid = [](const std::string& text) {
    auto v = decodeJSON(text);
    return v && validFGISObject(*v);
  };
  EXPECT_FALSE(valid("{}"));
  EXPECT_FALSE(valid(R"({"status":401})"));
  EXPECT_FALSE(valid(R"({"status":"FAILED"})"));
  EXPECT_FALSE(valid(R"({"error":"boom"})"));
  EXPECT_FALSE(valid(R"({"ok":false})"));
  EXPECT_FALSE(valid(R"({"success":false})"));
  EXPECT_FALSE(valid(R"({"status":"0400"})"));
  EXPECT_TRUE(valid(R"({"status":200,"error":null})"));
  EXPECT_TRUE(valid(R"({"error":false,"x":1})"));
  EXPECT_TRUE(valid(R"({"error":"","status":"ok"})"));
}

TEST(ConnectPieces, NormalizeMolvexAPI) {
  std::vector<std::string> allowed{"http://127.0.0.1:8080"};
  EXPECT_EQ(*normalizeMolvexAPI(" http://127.0.0.1:8080/x/api ", allowed), "http://127.0.0.1:8080/x/api/");
  EXPECT_EQ(*normalizeMolvexAPI("http://127.0.0.1:8080/x/api/", allowed), "http://127.0.0.1:8080/x/api/");
  EXPECT_EQ(*normalizeMolvexAPI("https://lab.molvex.example/api", {}), "https://lab.molvex.example/api/");
  for (const char* bad : {"http://127.0.0.1:8080/api?x=1", "http://127.0.0.1:8080/api?", "http://127.0.0.1:8080/api#f",
                          "http://u@127.0.0.1:8080/api", "http://127.0.0.1:8080/apis", "http://127.0.0.1:9/api",
                          "http://lab.molvex.example/api", "http://127.0.0.1:8080/a%2Fb/api", ""}) {
    auto r = normalizeMolvexAPI(bad, allowed);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "некорректный адрес сервера Molvex") << bad;
  }
}

TEST(ConnectPieces, SessionOrganization) {
  auto two = code(R"({"key":"k","lk":{"id":5,"orgs":[{"id":1,"name":"A","documentNumber":"N1"},)"
                  R"({"id":2,"name":"B","documentNumber":"N2"},{"id":"2","name":"C","documentNumber":"N3"}]}})");
  auto first = sessionOrganization(two, "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(sessionText(first->organization, "name"), "A");
  EXPECT_EQ(first->account, "5");
  EXPECT_EQ(first->key, "k");
  EXPECT_EQ(sessionOrganization(two, "2").error().text(), "организация во ФГИС определена неоднозначно");
  EXPECT_EQ(sessionOrganization(two, "9").error().text(),
            "в коде подключения отсутствуют данные выбранной лаборатории ФГИС");
  EXPECT_EQ(sessionOrganization("not base64!", "").error().text(), "некорректный код подключения ФГИС");
  EXPECT_EQ(sessionOrganization(code("[1]"), "").error().text(), "некорректный код подключения ФГИС");
  EXPECT_EQ(sessionOrganization(code("{} {}"), "").error().text(), "некорректный код подключения ФГИС");
  auto longName = code(R"({"key":"k","lk":{"id":5,"orgs":[{"id":1,"name":")" + std::string(2049, 'x') +
                       R"(","documentNumber":"N"}]}})");
  EXPECT_EQ(sessionOrganization(longName, "").error().text(),
            "в коде подключения повреждены данные выбранной лаборатории");
  auto markup = code(R"({"key":"k","lk":{"id":5,"orgs":[{"id":1,"name":"A","documentNumber":"N<1"}]}})");
  EXPECT_EQ(sessionOrganization(markup, "").error().text(),
            "в коде подключения повреждены данные выбранной лаборатории");
}

class Connect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new molvex::test::FakeService("lab");
    fgis_ = new molvex::test::FakeService("fgis");
  }
  static void TearDownTestSuite() {
    delete lab_;
    delete fgis_;
  }
  void SetUp() override {
    lab_->clear();
    fgis_->clear();
    config_.AppVersion = "3.0.5";
    config_.FGISBase = fgis_->base();
    config_.CAFile = molvex::test::testCA().file("ca.pem");
    config_.DisableProxyFromEnvironment = true;
    std::string origin = lab_->base();
    origin.pop_back();
    config_.AllowedOrigins = {origin};
    config_.OnEvent = [this](const Event& e) { events_.push_back(e); };
    auto c = newBridgeClient(config_);
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
  }
  Message data(const std::string& extra = "") {
    auto v =
        decodeJSON(R"({"cmd":"connect","version":"9.0.0960","api":")" + lab_->base() +
                   R"(api","head":{"tokenid":"t1","uid":"u1","token":"tk"},"code":")" + kCode + "\"" + extra + "}");
    return v->asObject();
  }
  Result<std::shared_ptr<Session>> connect(const Message& m) {
    return connectSession(Context::background(), m, client_, config_);
  }
  static molvex::test::FakeService* lab_;
  static molvex::test::FakeService* fgis_;
  BridgeConfig config_;
  HTTPClient client_;
  std::vector<Event> events_;
};
molvex::test::FakeService* Connect::lab_ = nullptr;
molvex::test::FakeService* Connect::fgis_ = nullptr;

TEST_F(Connect, YieldsAnAuthenticatedSession) {
  auto s = connect(data());
  ASSERT_TRUE(s) << s.error().text();
  const Session& session = **s;
  EXPECT_EQ(session.API, lab_->base() + "api/");
  EXPECT_EQ(session.serverVersion, "10.0.0033");
  EXPECT_EQ(session.ShowcaseID, "501");
  EXPECT_EQ(sessionText(session.Company, "fullName"), "Лаборатория");
  EXPECT_EQ(sessionText(session.Organization, "documentNumber"), "RA.RU.21AB01");
  std::string lab = lab_->log();
  EXPECT_NE(lab.find(R"(["Tokenid", "t1"])"), std::string::npos) << lab;
  EXPECT_NE(lab.find(R"(["Uid", "u1"])"), std::string::npos) << lab;
  EXPECT_NE(lab.find(R"(["X-Molvex-Pelorin-Version", "3.0.5"])"), std::string::npos) << lab;
  std::string fgis = fgis_->log();
  EXPECT_NE(fgis.find(R"(["Authorization", "Bearer secret-key"])"), std::string::npos) << fgis;
  EXPECT_NE(fgis.find(R"(["Lkid", "lk-1"])"), std::string::npos) << fgis;
  EXPECT_NE(fgis.find(R"(["Orgid", "77"])"), std::string::npos) << fgis;
  EXPECT_NE(fgis.find(R"(\"search\":\"RA.RU.21AB01\",\"type\":0)"), std::string::npos) << fgis;
  // The laboratory server never sees the FGIS key.
  EXPECT_EQ(lab.find("secret-key"), std::string::npos);
  EXPECT_TRUE(events_.empty());
}

TEST_F(Connect, ServerDemandingANewerAgentIsRefused) {
  ASSERT_TRUE(lab_->script(
      R"({"path":"*/system/sync","body":{"ok":true,"version":"10.0.0033","pelorin":{"compatible":false,"minimumVersion":"3.1.0"}}})"));
  auto s = connect(data());
  ASSERT_FALSE(s);
  const std::string text =
      "Установлена Pelorin 3.0.5. Сервер Molvex 10.0.0033 требует Pelorin 3.1.0 или новее. Откройте «О программе» "
      "и проверьте обновления";
  EXPECT_EQ(s.error().text(), text);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Command, "compatibility");
  EXPECT_EQ(events_[0].Level, "danger");
  EXPECT_EQ(events_[0].Lab, "");
  EXPECT_EQ(events_[0].Text, text);
  EXPECT_EQ(fgis_->log(), "[]");
}

TEST_F(Connect, FieldChecks) {
  auto text = [&](Message m) {
    auto s = connect(m);
    return s ? std::string() : s.error().text();
  };
  Message m = data();
  m.set("version", "9.0.959");
  EXPECT_EQ(text(m), "необходимо обновить клиент Molvex");
  m.set("version", "9.0");
  EXPECT_EQ(text(m), "необходимо обновить клиент Molvex");
  m = data();
  m.set("api", lab_->base() + "apis");
  EXPECT_EQ(text(m), "некорректный адрес сервера Molvex");
  m = data();
  m.set("head", json::Object{{"uid", "u"}, {"token", "t"}});
  EXPECT_EQ(text(m), "не подтверждена сессия Molvex");
  m.set("head", json::Object{{"auth", "a\nb"}});
  EXPECT_EQ(text(m), "не подтверждена сессия Molvex");
  m = data();
  m.set("code", "@@@");
  EXPECT_EQ(text(m), "некорректный код подключения ФГИС");
  EXPECT_EQ(lab_->log(), "[]");
}

TEST_F(Connect, FGISReplies) {
  struct Case {
    std::string rule;
    std::string error;
  } cases[] = {
      {R"({"path":"/lk/api/account","body":{"status":"FAILED"}})", "ФГИС не подтвердила сессию пользователя"},
      {R"({"path":"/lk/api/account","status":500,"body":{}})", "проверка сессии ФГИС: Сервер вернул HTTP 500"},
      {R"({"path":"/lk/api/account","body":{"orgs":[{"id":"78"}]}})",
       "выбранная лаборатория отсутствует в сессии ФГИС"},
      {R"({"path":"/lk/api/account","body":{"id":"x"}})", ""},
      {R"({"path":"/api/v1/ral/common/showcases/get","body":{"items":[{"id":"0"},{"id":"012"}]}})",
       "лаборатория не найдена в реестре ФГИС"},
      {R"({"path":"/api/v1/ral/common/showcases/get","body":{"items":[{"id":501,"regNumber":"ra.ru.21ab01"},{"id":"501"}]}})",
       ""},
      {R"({"path":"/api/v1/ral/common/showcases/get","body":{"items":[{"id":501},{"id":502}]}})",
       "ФГИС вернула несколько лабораторий с этим реестровым номером"},
      {R"({"path":"/api/v1/ral/common/showcases/get","body":{"items":[{"id":502,"regNumber":"OTHER"},{"id":501}]}})",
       ""},
      {R"({"path":"/api/v1/ral/common/showcases/get","body":{"error":"x"}})",
       "ФГИС не подтвердила перечень лабораторий"},
      {R"({"path":"/api/v1/ral/common/showcases/get","reset":true})", "поиск лаборатории во ФГИС: "},
      {R"({"path":"/api/v1/ral/common/companies/501","body":{"id":"502"}})",
       "ФГИС не подтвердила карточку выбранной лаборатории"},
      {R"({"path":"/api/v1/ral/common/companies/501","status":404,"body":{}})",
       "проверка карточки лаборатории: Сервер вернул HTTP 404"},
  };
  for (const auto& c : cases) {
    fgis_->clear();
    ASSERT_TRUE(fgis_->script(c.rule));
    auto s = connect(data());
    std::string got = s ? std::string() : s.error().text();
    if (c.error.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.error)) << c.rule << " -> " << got;
    else
      EXPECT_EQ(got, c.error) << c.rule;
  }
}

TEST_F(Connect, FGISUnauthorizedExpiresTheSession) {
  ASSERT_TRUE(fgis_->script(R"({"path":"/lk/api/account","status":401,"body":{}})"));
  auto s = connect(data());
  ASSERT_FALSE(s);
  EXPECT_EQ(httpStatus(s.error()), 401);
}

}  // namespace
}  // namespace molvex::pelorin

namespace molvex::pelorin {
namespace {

class ConnectThroughTheBridge : public Connect {};

TEST_F(ConnectThroughTheBridge, PageGetsTheSessionOrTheRefusal) {
  const std::string origin = "http://127.0.0.1:4321";
  BridgeConfig cfg = config_;
  cfg.Root = "/tmp";
  cfg.Address = "127.0.0.1:0";
  cfg.AllowedOrigins.push_back(origin);
  cfg.OnEvent = nullptr;
  Bridge b(cfg);
  test::registerInto(b, registerConnect);
  ASSERT_TRUE(b.start());
  auto c = test::openPage(b, origin);
  ASSERT_TRUE(c != nullptr);
  auto next = [&] {
    // The connect goes to the lab and FGIS fakes over TLS first: a busy
    // machine under the sanitizers may take longer than the default wait.
    auto m = c->receive(60000);
    EXPECT_TRUE(m.has_value());
    auto v = m ? decodeJSON(*m) : Result<json::Value>(fail("нет сообщения"));
    return v && v->isObject() ? v->asObject() : Message{};
  };

  Message m = data();
  m.set("attemptId", "c1");
  ASSERT_TRUE(c->send(wireJSON(m)));
  Message r = next();
  EXPECT_EQ(sessionText(r, "cmd"), "changeStatus");
  ASSERT_TRUE(r.find("info") != nullptr);
  EXPECT_EQ(wireJSON(*r.find("info")), R"({"id":"77","name":"Лаборатория","number":"RA.RU.21AB01"})");
  auto st = b.status();
  ASSERT_EQ(st.connections.size(), 1u);
  EXPECT_EQ(st.connections[0].serverVersion, "10.0.0033");

  ASSERT_TRUE(lab_->script(R"({"path":"*/system/sync","status":403,"body":{}})"));
  m.set("attemptId", "c2");
  ASSERT_TRUE(c->send(wireJSON(m)));
  r = next();
  EXPECT_EQ(sessionText(r, "cmd"), "error");
  EXPECT_EQ(sessionText(r, "mess"), "Сервер Molvex запретил проверку версии. Обратитесь к администратору");
  EXPECT_EQ(sessionText(r, "attemptId"), "c2");
  r = next();
  EXPECT_EQ(sessionText(r, "cmd"), "changeStatus");
  EXPECT_EQ(r.find("connect")->asBool(), false);
  st = b.status();
  EXPECT_TRUE(st.connections.empty());
  EXPECT_EQ(st.authorizationError, "Сервер Molvex запретил проверку версии. Обратитесь к администратору");
  EXPECT_TRUE(b.close());
}

// FGIS requests of a job feed its recorder; laboratory-server requests never do.
TEST_F(Connect, FGISExchangesAreCapturedRedactedAndBounded) {
  auto s = connect(data());
  ASSERT_TRUE(s) << s.error().text();
  Session& session = **s;
  ASSERT_TRUE(fgis_->script(R"({"path":"/big","size":52428800})"));
  ASSERT_TRUE(fgis_->script(
      R"({"path":"/login","body":{"token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl","snils":"112-233-445 95"}})"));
  ExchangeRecorder recorder;
  {
    ExchangeScope scope(recorder);
    json::Value big;
    ASSERT_TRUE(session.FGIS(Context::background(), "GET", "big", nullptr, &big));
    EXPECT_EQ(big.asString().size(), 52428798u);
    json::Value in(json::Object{{"login", "user"}, {"password", "hunter2-secret"}});
    json::Value out;
    ASSERT_TRUE(session.FGIS(Context::background(), "POST", "login", &in, &out));
    ASSERT_TRUE(session.Molvex(Context::background(), "system/sync", &in, &out));
  }
  auto snap = recorder.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].technical.status, 200);
  EXPECT_LE(snap[0].responseBody.size(), 262'144u);
  EXPECT_LE(recorder.bytes(), ExchangeRecorder::kMaxBytes);
  std::string all;
  for (const auto& e : snap) all += wireJSON(json::Value(exchangeJSON(e)));
  for (const char* secret : {"hunter2-secret", "secret-key", "eyJhbGciOiJIUzI1NiJ9", "112-233-445 95"})
    EXPECT_EQ(all.find(secret), std::string::npos)
        << secret << " in " << all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
  EXPECT_NE(all.find("[скрыто]"), std::string::npos);
}

}  // namespace
}  // namespace molvex::pelorin

namespace molvex::pelorin {
namespace {

TEST_F(ConnectThroughTheBridge, ServerDemandIsCheckedAgainBeforeJobs) {
  const std::string origin = "http://127.0.0.1:4321";
  BridgeConfig cfg = config_;
  cfg.Root = "/tmp";
  cfg.Address = "127.0.0.1:0";
  cfg.AllowedOrigins.push_back(origin);
  cfg.OnEvent = nullptr;
  Bridge b(cfg);
  test::registerInto(b, registerConnect);
  std::atomic<int> ran{0};
  b.registerJob("getStaff", test::handledBy("getStaff", [&](JobContext& job) -> Result<void> {
                  ++ran;
                  // Held until the job's slot is free, so the page's next
                  // command is admitted.
                  job.emit(Message{{"cmd", "StaffListFSA"}, {"mess", "готово"}});
                  return {};
                }));
  ASSERT_TRUE(b.start());
  auto c = test::openPage(b, origin);
  ASSERT_TRUE(c != nullptr);
  auto next = [&] {
    // The connect goes to the lab and FGIS fakes over TLS first: a busy
    // machine under the sanitizers may take longer than the default wait.
    auto m = c->receive(60000);
    EXPECT_TRUE(m.has_value());
    auto v = m ? decodeJSON(*m) : Result<json::Value>(fail("нет сообщения"));
    return v && v->isObject() ? v->asObject() : Message{};
  };
  ASSERT_TRUE(lab_->script(
      R"({"path":"*/system/sync","times":2,"body":{"ok":true,"version":"10.0.0033","pelorin":{"compatible":true,"minimumVersion":"3.0.0"}}})"));
  ASSERT_TRUE(c->send(wireJSON(data())));
  EXPECT_EQ(sessionText(next(), "cmd"), "changeStatus");
  ASSERT_EQ(b.status().connections.size(), 1u);
  EXPECT_EQ(b.status().connections[0].minimumSyncVersion, "3.0.0");

  ASSERT_TRUE(c->send(R"({"cmd":"getStaff","attemptId":"s1"})"));
  EXPECT_EQ(sessionText(next(), "mess"), "готово");
  EXPECT_EQ(ran.load(), 1);

  // The scripted demand is used up: the server no longer states one.
  ASSERT_TRUE(c->send(R"({"cmd":"getStaff","attemptId":"s2"})"));
  Message r = next();
  EXPECT_EQ(sessionText(r, "cmd"), "error");
  EXPECT_EQ(sessionText(r, "mess"), "Сервер Molvex перестал подтверждать совместимость. Подключитесь заново");
  r = next();
  EXPECT_EQ(sessionText(r, "cmd"), "changeStatus");
  EXPECT_EQ(r.find("connect")->asBool(), false);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(b.status().connections.empty());
  EXPECT_TRUE(b.close());
}

}  // namespace
}  // namespace molvex::pelorin

namespace molvex::pelorin {
namespace {

TEST_F(Connect, FGISRequestsFeedTheCommandsTechnicalRecord) {
  auto s = connect(data());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(fgis_->script(R"({"path":"/api/v1/rpi/common/protocols","body":{"requestId":"req-1","items":[]}})"));
  ASSERT_TRUE(fgis_->script(R"({"path":"/api/v1/rpi/common/protocols/5","status":500,"body":{"traceId":"tr-9"}})"));
  ProtocolTechnical record;
  ProtocolTechnicalScope scope(record);
  json::Value out;
  ASSERT_TRUE((*s)->FGIS(Context::background(), "GET", "api/v1/rpi/common/protocols?page=1", nullptr, &out));
  EXPECT_EQ(record.last().method, "GET");
  EXPECT_EQ(record.last().path, "/api/v1/rpi/common/protocols");
  EXPECT_EQ(record.last().status, 200);
  EXPECT_EQ(record.last().requestID, "req-1");
  EXPECT_EQ(record.last().contentType, "application/json");
  EXPECT_FALSE((*s)->FGIS(Context::background(), "GET", "api/v1/rpi/common/protocols/5", nullptr, &out));
  EXPECT_EQ(record.last().status, 500);
  EXPECT_EQ(record.last().traceID, "tr-9");
  EXPECT_EQ(record.last().requestID, "");
  // Laboratory-server requests leave the record alone.
  ASSERT_TRUE((*s)->Molvex(Context::background(), "system/sync", &out, &out));
  EXPECT_EQ(record.last().traceID, "tr-9");
}

}  // namespace
}  // namespace molvex::pelorin
