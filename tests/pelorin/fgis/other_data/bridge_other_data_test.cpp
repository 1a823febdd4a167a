// "sendOtherData" as the page sends it over the bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/encoding.h"
#include "fakes/test_peers.h"
#include "pelorin/desktop/job_journal.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/fgis/connect.h"
#include "pelorin/fgis/other_data.h"
#include "support/tempdir.h"
#include "pelorin/fixture/bridge_page.h"
#include "pelorin/fixture/ws_client.h"
#include "pelorin/fixture/jobs.h"

namespace molvex::pelorin {
namespace {

constexpr const char* kPage = "http://127.0.0.1:4321";

class OtherDataBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new molvex::test::FakeService("lab", {"fake_fgis_other_data"});
    fgis_ = new molvex::test::FakeService("fgis", {"fake_fgis_other_data"});
  }
  static void TearDownTestSuite() {
    delete lab_;
    delete fgis_;
    lab_ = fgis_ = nullptr;
  }
  void SetUp() override {
    lab_->clear();
    fgis_->clear();
    root_ = std::make_unique<molvex::test::TempDir>();
    std::string labOrigin = lab_->base();
    labOrigin.pop_back();
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.FGISBase = fgis_->base();
    config.CAFile = molvex::test::testCA().file("ca.pem");
    config.DisableProxyFromEnvironment = true;
    config.Root = root_->path();
    config.Address = "127.0.0.1:0";
    config.AllowedOrigins = {labOrigin, kPage};
    config.OnEvent = [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
    config.Journals = jobJournals(config.OnEvent);
    bridge_ = std::make_unique<Bridge>(config);
    test::registerInto(*bridge_, registerConnect);
    test::registerInto(*bridge_, registerOtherData);
    ASSERT_TRUE(bridge_->start());
    // The page connects through the real "connect" and the fakes.
    page_ = test::connectedPage(*bridge_, kPage, test::labConnectCommand(lab_->base()));
    ASSERT_TRUE(page_ != nullptr);
    fgis_->clear();
    lab_->clear();
  }
  void TearDown() override {
    page_.reset();
    if (bridge_) {
      EXPECT_TRUE(bridge_->close());
    }
  }
  Message next() {
    auto m = page_->receive();
    EXPECT_TRUE(m.has_value());
    if (!m) return {};
    auto v = decodeJSON(*m);
    return v && v->isObject() ? v->asObject() : Message{};
  }
  // Waits for the job's closing journal event.
  Event finalEvent() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] {
      for (const auto& e : events_)
        if (e.Command == "sendOtherData" && (e.Level == "warning" || e.Level == "success" || e.Level == "danger"))
          return true;
      return false;
    });
    for (const auto& e : events_)
      if (e.Command == "sendOtherData" && (e.Level == "warning" || e.Level == "success" || e.Level == "danger"))
        return e;
    ADD_FAILURE() << "no final event";
    return {};
  }

  static molvex::test::FakeService* lab_;
  static molvex::test::FakeService* fgis_;
  std::unique_ptr<molvex::test::TempDir> root_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<test::WsClient> page_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};
molvex::test::FakeService* OtherDataBridge::lab_ = nullptr;
molvex::test::FakeService* OtherDataBridge::fgis_ = nullptr;

TEST_F(OtherDataBridge, FailedAbsenceReachesThePageAndTheJournal) {
  ASSERT_TRUE(lab_->script(
      R"({"method":"ROWS:vocation","body":[{"id":31,"fid":8,"v_start":"01.03.2024","v_end":"05.03.2024","reason":2}]})"));
  ASSERT_TRUE(fgis_->script(R"({"method":"POST","path":"/development/employees/save/8",)"
                            R"("body":{"error":true,"ok":true,"data":{"status":"","caption":"Сотрудник уволен"}}})"));
  ASSERT_TRUE(page_->send(R"({"cmd":"sendOtherData","messID":7,"list":["vocation-31"]})"));
  const std::string failure = "ФГИС не подтвердила сохранение. Проверьте запись перед повтором. Сотрудник уволен";
  std::vector<std::string> seen;
  for (;;) {
    Message m = next();
    if (m.empty()) break;
    seen.push_back(wireJSON(m));
    if (sessionText(m, "cmd") == "editMessage" && m.contains("color")) break;
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], R"({"cmd":"editMessage","mess":"Подготовка сведений","messID":7,"proc":0})");
  EXPECT_EQ(seen[1], R"({"cmd":"setData","col":"description","id":"vocation-31","tab":"FGISOtherList","val":")" +
                         failure + R"("})");
  EXPECT_EQ(seen[2], R"({"cmd":"editMessage","mess":"Обработано 1 из 1","messID":7,"proc":100})");
  EXPECT_EQ(
      seen[3],
      R"({"cmd":"editMessage","color":"warning","mess":"Подтверждено 0 из 1. Требуют проверки: 1","messID":7,"proc":100})");
  Event fin = finalEvent();
  EXPECT_EQ(fin.Level, "warning");
  EXPECT_EQ(fin.Text, "Подтверждено 0 из 1. Требуют проверки: 1. " + failure);
}

}  // namespace
}  // namespace molvex::pelorin
