#include <gtest/gtest.h>

#include <mutex>

#include "archive_server.h"
#include "archivepull/remote.h"
#include "support/tempdir.h"

namespace molvex::archivepull {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    molvex::test::trustTestCA();
    transport = http::newDefaultClient().value();
  }

  void setup(json::Array packages, json::Array faults = {}, int pageSize = 10) {
    server.setup(json::Object{{"accessCode", "code-1"},
                              {"pageSize", pageSize},
                              {"packages", std::move(packages)},
                              {"faults", std::move(faults)}});
  }

  Outcome run(std::chrono::milliseconds interval = 300s, const std::string& code = "code-1") {
    Connection conn{.server = server.server(),
                    .accessCode = code,
                    .device = {kToken, "Архивный компьютер"},
                    .progress = [this](const PullProgress& p) {
                      std::lock_guard lock(mu);
                      progress.push_back(p);
                    }};
    return runConnected(Context::background(), transport, conn, store, interval);
  }

  int64_t stateInt(const char* key) { return server.state().find(key)->toInt64().value_or(-1); }
  size_t stateList(const char* key) { return server.state().find(key)->asArray().size(); }

  molvex::test::TempDir dir;
  archive::Store store{dir.file("store"), dir.path()};
  test::ArchiveServer server;
  std::shared_ptr<const http::Client> transport;
  std::mutex mu;
  std::vector<PullProgress> progress;
};

TEST_F(RunTest, ThreePagesImportedAcknowledgedAndCompletedThenNothingNew) {
  setup(test::packages(25));
  Outcome first = run();
  ASSERT_FALSE(first.error) << first.error->text();
  EXPECT_EQ(first.result.Seen, 25);
  EXPECT_EQ(first.result.Imported, 25);
  EXPECT_EQ(first.result.Failed, 0);
  EXPECT_EQ(store.list()->size(), 25u);
  EXPECT_EQ(stateList("acks"), 25u);
  EXPECT_EQ(stateInt("completes"), 1);
  EXPECT_EQ(stateInt("lists"), 3);
  EXPECT_EQ(server.state().find("computerName")->asString(), "Архивный компьютер");
  EXPECT_EQ(progress.front().Phase, "preparing");
  EXPECT_EQ(progress.back().Phase, "acknowledging");
  EXPECT_EQ(progress.back().Total, 25);

  Outcome second = run();
  ASSERT_FALSE(second.error) << second.error->text();
  EXPECT_EQ(second.result.Seen, 25);
  EXPECT_EQ(second.result.Imported, 0);
  EXPECT_EQ(second.result.Skipped, 25);
  EXPECT_EQ(stateList("downloads"), 25u);  // nothing downloaded again
  EXPECT_EQ(stateList("acks"), 25u);       // nor acknowledged again
  EXPECT_EQ(stateInt("completes"), 2);
}

// Every action of a run may be repeated, so a run keeps one connection
// alive instead of a handshake for each request.
TEST_F(RunTest, TwoHundredPackagesOverAFewConnections) {
  setup(test::packages(200), {}, 100);
  const int64_t before = server.connections();
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Imported, 200);
  EXPECT_EQ(store.list()->size(), 200u);
  EXPECT_EQ(stateList("downloads"), 200u);
  EXPECT_EQ(stateList("acks"), 200u);
  EXPECT_EQ(stateInt("completes"), 1);
  EXPECT_LE(server.connections() - before, 3);
}

TEST_F(RunTest, DamagedPackageIsAProblemWithoutSecretsAndNoComplete) {
  json::Array packages = test::packages(10);
  packages[4].asObject().set("damaged", true);
  packages[4].asObject().set("file", "code-1-" + kToken + ".pdf");
  setup(packages);
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Imported, 9);
  EXPECT_EQ(out.result.Failed, 1);
  ASSERT_EQ(out.result.Problems.size(), 1u);
  const Problem& p = out.result.Problems[0];
  EXPECT_EQ(p.ID, 5);
  EXPECT_EQ(p.Number, "П-5/2026");
  EXPECT_NE(p.Message.find("[скрыто]-[скрыто].pdf"), std::string::npos) << p.Message;
  EXPECT_EQ(p.Message.find("code-1"), std::string::npos);
  EXPECT_EQ(stateList("acks"), 9u);
  EXPECT_EQ(stateInt("completes"), 0);
}

TEST_F(RunTest, LostBindingOnTheKeepContactHeartbeatCancelsThePull) {
  setup(test::packages(20), json::Array{json::Object{{"action", "heartbeat"}, {"from", 2}, {"status", 401}},
                                        json::Object{{"action", "download"}, {"delay", 1}}});
  Outcome out = run(20ms);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "проверка связи с архивом: сервер Molvex отклонил код подключения архива (HTTP 401)");
  EXPECT_LT(out.result.Imported, 20);
  EXPECT_EQ(stateInt("completes"), 0);
}

TEST_F(RunTest, OtherComputerDuringThePull) {
  setup(test::packages(20), json::Array{json::Object{{"action", "heartbeat"}, {"from", 2}, {"status", 409}},
                                        json::Object{{"action", "download"}, {"delay", 1}}});
  Outcome out = run(20ms);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "к этому архиву привязан другой компьютер: сервер архива ответил HTTP 409");
}

TEST_F(RunTest, StatusesOfDownloadsAndAcknowledgements) {
  struct Case {
    json::Object fault;
    std::string error;    // the run's error, "" for none
    std::string problem;  // the problem of package 2, "" for none
    int64_t imported;
  } cases[] = {
      {{{"action", "download"}, {"id", 2}, {"status", 403}},
       "сервер Molvex отклонил код подключения архива (HTTP 403)",
       "",
       1},
      {{{"action", "download"}, {"id", 2}, {"status", 404}}, "", "сервер архива ответил HTTP 404", 2},
      {{{"action", "download"}, {"id", 2}, {"status", 302}, {"location", "https://127.0.0.1:1/"}},
       "",
       "сервер архива ответил HTTP 302",
       2},
      {{{"action", "ack"}, {"id", 2}, {"status", 500}},
       "",
       "не удалось подтвердить приём: сервер архива ответил HTTP 500",
       3},
      {{{"action", "ack"}, {"id", 2}, {"status", 401}},
       "сервер Molvex отклонил код подключения архива (HTTP 401)",
       "",
       2},
  };
  for (const auto& c : cases) {
    molvex::test::TempDir fresh;
    store = archive::Store{fresh.file("store"), fresh.path()};
    setup(test::packages(3), json::Array{c.fault});
    Outcome out = run();
    SCOPED_TRACE(json::compact(c.fault));
    EXPECT_EQ(out.error ? out.error->text() : "", c.error);
    EXPECT_EQ(out.result.Imported, c.imported);
    if (c.problem.empty()) {
      EXPECT_TRUE(out.result.Problems.empty());
    } else {
      ASSERT_EQ(out.result.Problems.size(), 1u);
      EXPECT_EQ(out.result.Problems[0].ID, 2);
      EXPECT_EQ(out.result.Problems[0].Message, c.problem);
    }
    EXPECT_EQ(stateInt("completes"), 0);
  }
}

TEST_F(RunTest, FirstHeartbeatRefusedListsNothing) {
  setup(test::packages(3));
  Outcome out = run(300s, "wrong");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "проверка связи с архивом: сервер Molvex отклонил код подключения архива (HTTP 401)");
  EXPECT_EQ(out.result.Seen, 0);
  EXPECT_EQ(stateInt("lists"), 0);
}

TEST_F(RunTest, EmptyRegisterCompletesWithTotalZero) {
  setup({});
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Seen, 0);
  EXPECT_EQ(stateInt("completes"), 1);
  bool sawTotal = false;
  for (const auto& p : progress) sawTotal = sawTotal || (p.Phase == "processing" && p.Total == 0);
  EXPECT_TRUE(sawTotal);
}

TEST_F(RunTest, UnavailableAndMismatchedEntriesAreProblemsNeverAcknowledged) {
  json::Array packages = test::packages(4);
  packages[0].asObject().set("unavailable", "missing_protocol");
  packages[1].asObject().set("unavailable", "something_new");
  packages[2].asObject().set("mismatch", true);
  setup(packages);
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Seen, 4);
  EXPECT_EQ(out.result.Imported, 1);
  EXPECT_EQ(out.result.Failed, 3);
  ASSERT_EQ(out.result.Problems.size(), 3u);
  EXPECT_EQ(out.result.Problems[0].Message, "на сервере отсутствует файл протокола");
  EXPECT_EQ(out.result.Problems[1].Message, "на сервере отсутствует полный комплект");
  EXPECT_EQ(out.result.Problems[2].Message, "номер или версия комплекта не совпадают с реестром");
  EXPECT_EQ(stateList("acks"), 1u);
  EXPECT_EQ(stateInt("completes"), 0);
}

TEST_F(RunTest, AtMostOneHundredProblemsKept) {
  json::Array packages = test::packages(150);
  for (auto& p : packages) p.asObject().set("unavailable", "not_archived");
  setup(packages, {}, 50);
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Failed, 150);
  EXPECT_EQ(out.result.Problems.size(), 100u);
}

TEST(DiagnosticTextTest, Cleaning) {
  std::string cyr;
  for (int i = 0; i < 600; ++i) cyr += "ж";
  std::string cut;
  for (int i = 0; i < 512; ++i) cut += "ж";
  EXPECT_EQ(diagnosticText(cyr, "code", kToken), cut + "…");
  EXPECT_EQ(diagnosticText(std::string(512, 'a'), "code", kToken), std::string(512, 'a'));
  EXPECT_EQ(diagnosticText("код code-1 и " + kToken + "\tконец\n", "code-1", kToken), "код [скрыто] и [скрыто] конец ");
  EXPECT_EQ(diagnosticText("as is", "", ""), "as is");
}

}  // namespace
}  // namespace molvex::archivepull
