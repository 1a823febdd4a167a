#include "pelorin/session/version.h"

#include <gtest/gtest.h>

#include "fakes/test_peers.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {
namespace {

TEST(SessionVersion, ComparesPartByPart) {
  EXPECT_TRUE(versionPattern("9.0.0960"));
  EXPECT_TRUE(versionPattern("10.0.1"));
  EXPECT_FALSE(versionPattern("9.0"));
  EXPECT_FALSE(versionPattern("123.0.1"));
  EXPECT_FALSE(versionPattern("v9.0.1"));
  EXPECT_FALSE(versionPattern("9.0.1\n"));
  EXPECT_EQ(sessionVersion("9.0.960"), sessionVersion("9.0.0960"));
  EXPECT_LT(sessionVersion("9.0.959"), sessionVersion("9.0.0960"));
  EXPECT_LT(sessionVersion("9.99.999999"), sessionVersion("10.0.0"));
  EXPECT_EQ(sessionVersion("10.0.0033"), 100'000'000'033);
}

class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new molvex::test::FakeService("lab"); }
  static void TearDownTestSuite() { delete lab_; }
  void SetUp() override { lab_->clear(); }

  void fill(Session& s) {
    TransportOptions cfg;
    cfg.DisableProxyFromEnvironment = true;
    s.Client = *newBridgeClient(cfg);
    s.API = lab_->base() + "api/";
    s.molvexHeaders = {{"Auth", "a"}};
  }
  Result<void> reply(const std::string& rule, Session* out = nullptr, const std::string& agent = "3.0.5") {
    EXPECT_TRUE(lab_->script(R"({"method":"POST","path":"/api/system/sync",)" + rule + "}"));
    Session s;
    fill(s);
    auto r = checkCompatibility(Context::background(), s, agent);
    if (out != nullptr) {
      out->serverVersion = s.serverVersion;
      out->minimumSyncVersion = s.minimumSyncVersion;
    }
    return r;
  }
  static molvex::test::FakeService* lab_;
};
molvex::test::FakeService* Handshake::lab_ = nullptr;

const std::string kUnconfirmed =
    "Сервер Molvex не подтвердил свою версию. Попросите администратора проверить сервер. Нужна версия от 9.0.1033 "
    "для Molvex 9 или от 10.0.0033 для Molvex 10";
const std::string kFormat = "Сервер Molvex не подтвердил формат ответа system/sync. Обратитесь к администратору";
const std::string kIncomplete = "Сервер Molvex вернул неполные требования к Pelorin. Обратитесь к администратору";

TEST_F(Handshake, AcceptsAServerWithoutDemandAndSendsTheAgentVersion) {
  Session s;
  ASSERT_TRUE(reply(R"("body":{"ok":true,"version":"9.0.1033","deltaV":3})", &s));
  EXPECT_EQ(s.serverVersion, "9.0.1033");
  EXPECT_EQ(s.minimumSyncVersion, "");
  std::string log = lab_->log();
  EXPECT_NE(log.find(R"("body": "{\"pelorin\":{\"version\":\"3.0.5\"}}")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(["Auth", "a"])"), std::string::npos) << log;
}

TEST_F(Handshake, ServerVersionTable) {
  struct Case {
    std::string version;
    std::string error;
  } cases[] = {
      {"9.0.1032",
       "Сервер Molvex 9.0.1032 устарел для Pelorin 3.0.5. Попросите администратора обновить сервер до "
       "9.0.1033 или новее"},
      {"9.5.0", ""},
      {"10.0.0032",
       "Сервер Molvex 10.0.0032 устарел для Pelorin 3.0.5. Попросите администратора обновить сервер "
       "до 10.0.0033 или новее"},
      {"10.0.0033", ""},
      {"11.0.0", ""},
      {"10.0", kUnconfirmed},
      {"v10.0.1", kUnconfirmed},
  };
  for (const auto& c : cases) {
    lab_->clear();
    auto r = reply(R"("body":{"ok":true,"deltaV":3,"version":")" + c.version + "\"}");
    if (c.error.empty())
      EXPECT_TRUE(r) << c.version << ": " << r.error().text();
    else
      EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.version;
  }
}

TEST_F(Handshake, ReplyTable) {
  struct Case {
    std::string rule;
    std::string error;
  } cases[] = {
      {R"("body":{"ok":false,"version":"10.0.0033","deltaV":3})", kUnconfirmed},
      {R"("body":{"ok":true,"version":"10.0.0033","deltaV":2})", kFormat},
      {R"("body":{"ok":true,"version":"10.0.0033"})", kFormat},
      {R"("body":{"ok":true,"version":"10.0.0033","pelorin":null})", kIncomplete},
      {R"("body":{"ok":true,"version":"10.0.0033","pelorin":{"minimumVersion":"3.0.0"}})", kIncomplete},
      {R"("body":{"ok":true,"version":"10.0.0033","pelorin":{"compatible":true,"minimumVersion":"3.0"}})", kIncomplete},
      {R"("body":{"ok":true,"version":"10.0.0033","pelorin":{"compatible":false,"minimumVersion":"3.1.0"}})",
       "Установлена Pelorin 3.0.5. Сервер Molvex 10.0.0033 требует Pelorin 3.1.0 или новее. Откройте «О "
       "программе» и проверьте обновления"},
      {R"("body":{"ok":true,"version":"10.0.0033","pelorin":{"compatible":false,"minimumVersion":"3.0.0"}})",
       "Сервер Molvex 10.0.0033 отклонил подключение Pelorin 3.0.5. Проверьте обновления в разделе «О программе» "
       "или обратитесь к администратору"},
      {R"("status":401,"body":{})", "Сеанс Molvex истёк. Войдите в Molvex и подключитесь снова"},
      {R"("status":403,"body":{})", "Сервер Molvex запретил проверку версии. Обратитесь к администратору"},
      {R"("status":404,"body":{})",
       "Проверка версии сервера Molvex недоступна (HTTP 404). Проверьте адрес сервера. Нужна версия от 9.0.1033 "
       "для Molvex 9 или от 10.0.0033 для Molvex 10"},
      {R"("status":503,"body":{"reason":"PELORIN_POLICY_INVALID"})",
       "Сервер Molvex не смог прочитать настройку минимальной версии Pelorin. Попросите администратора проверить "
       "файл config/pelorin-minimum.txt"},
      {R"("status":503,"body":{"reason":"other"})",
       "Не удалось проверить версию сервера Molvex. Сервер вернул HTTP 503"},
      {R"("raw":"not json")", "Не удалось проверить версию сервера Molvex. сервер вернул некорректный JSON"},
      {R"("body":{"ok":"yes","version":"10.0.0033","deltaV":3})",
       "Не удалось проверить версию сервера Molvex. сервер вернул некорректный JSON"},
      {R"("body":{"ok":true,"version":"10.0.0033","deltaV":"3"})",
       "Не удалось проверить версию сервера Molvex. сервер вернул некорректный JSON"},
      {R"("body":[1])", "Не удалось проверить версию сервера Molvex. сервер вернул некорректный JSON"},
      {R"("raw":"")", kUnconfirmed},
  };
  for (const auto& c : cases) {
    lab_->clear();
    auto r = reply(c.rule);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.rule;
  }
}

TEST_F(Handshake, StoresTheDemandAndKeepsTheHTTPCause) {
  Session s;
  ASSERT_TRUE(
      reply(R"("body":{"ok":true,"version":"10.0.0033","pelorin":{"compatible":true,"minimumVersion":"3.0.5"}})", &s));
  EXPECT_EQ(s.minimumSyncVersion, "3.0.5");
  lab_->clear();
  auto r = reply(R"("status":503,"body":{})");
  ASSERT_FALSE(r);
  EXPECT_EQ(httpStatus(r.error()), 503);
}

TEST_F(Handshake, RefusesAnAgentWithoutAVersionBeforeSending) {
  auto r = reply(R"("body":{})", nullptr, "dev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Не удалось определить версию Molvex Pelorin. Установите сборку с указанным номером версии");
  EXPECT_EQ(lab_->log(), "[]");
}

TEST_F(Handshake, SlowServerRunsOutOfTime) {
  Session s;
  fill(s);
  ASSERT_TRUE(lab_->script(R"({"path":"*/system/sync","delay":5,"body":{}})"));
  // The handshake's own limit is 20 s; a shorter caller deadline takes the same path.
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(300));
  auto r = checkCompatibility(ctx, s, "3.0.5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Сервер Molvex не ответил вовремя. Проверьте подключение и повторите попытку");
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
}

TEST_F(Handshake, RecheckFailsWhenTheDemandIsGone) {
  Session s;
  fill(s);
  s.minimumSyncVersion = "3.0.0";
  ASSERT_TRUE(lab_->script(R"({"path":"*/system/sync","body":{"ok":true,"version":"10.0.0033","deltaV":3}})"));
  auto r = recheckCompatibility(Context::background(), s, "3.0.5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Сервер Molvex перестал подтверждать совместимость. Подключитесь заново");
  s.minimumSyncVersion.clear();
  EXPECT_TRUE(recheckCompatibility(Context::background(), s, "3.0.5"));
}

}  // namespace
}  // namespace molvex::pelorin
