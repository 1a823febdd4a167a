#include "pelorin/fixture/fake_session.h"
#include "pelorin/fgis/other_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/test_peers.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/wire/message.h"
#include "pelorin/fgis/other_data_rows.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/session/session.h"
#include "support/tempdir.h"

namespace molvex::pelorin {
namespace {

constexpr const char* kCardRoute = "/development/equipments/edit/equipment/5";
constexpr const char* kSaveRoute = "/development/equipments/save/5";
constexpr const char* kEmployeeSave = "/development/employees/save/8";

json::Array logOf(test::FakeService& s) {
  auto v = decodeJSON(s.log());
  return v && v->isArray() ? v->asArray() : json::Array{};
}

std::string cell(const std::string& value) { return R"({"value":)" + value + "}"; }

// An instrument card with one earlier verification document.
std::string card(const std::string& documents) {
  std::string c = "{";
  for (const char* f :
       {"equipmentName", "equipmentTypeName", "statusId", "gosRegCheckbox", "gosRegNumber", "countryId",
        "manufacturerName", "productionDate", "factoryNumber", "inventoryNum", "ownershipRight", "installPlaceCheckbox",
        "note", "productParams", "unessentialMetBlock", "equipmentPhoto", "scanCopyDocument"})
    c += "\"" + std::string(f) + "\":" + cell("\"v-" + std::string(f) + "\"") + ",";
  c += R"("equipmentType":{"value":3,"isDisabled":true},"installPlace":{"value":"12"},)";
  c += R"("exploitationBlock":{"data":[{"id":{"value":40},"dateIn":{"value":"01.01.2020"}}]},)";
  c += R"("metrologicalCharacteristics":{"data":[]},)";
  c += R"("checkDocuments":{"data":[)" + documents + "]}}";
  return c;
}

const std::string kOldDocument =
    R"({"id":{"value":100},"docType":{"value":1},"docNumber":{"value":"OLD-1"},"docDate":{"value":"01.01.2023"},"docEndDate":{"value":"31.12.2023"}})";

class OtherData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new test::FakeService("lab", {"fake_fgis_other_data"});
    fgis_ = new test::FakeService("fgis", {"fake_fgis_other_data"});
  }
  static void TearDownTestSuite() {
    delete lab_;
    delete fgis_;
    lab_ = fgis_ = nullptr;
  }
  void SetUp() override {
    lab_->clear();
    fgis_->clear();
    root_ = std::make_unique<test::TempDir>();
    session_ = fakeSession(*lab_, *fgis_, root_->path(), "secret-key-4711");
  }

  void rows(const std::string& kind, const std::string& list) {
    ASSERT_TRUE(lab_->script(R"({"method":"ROWS:)" + kind + R"(","body":)" + list + "}"));
  }
  void instrument(const std::string& documents) {
    ASSERT_TRUE(fgis_->script(R"({"method":"CARD","path":")" + std::string(kCardRoute) + R"(","body":)" +
                              card(documents) + "}"));
  }

  // Runs the command; the messages to the page are kept in sent_.
  Result<void> run(const std::string& list) {
    JobContext job;
    job.session = session_;
    job.name = "sendOtherData";
    auto data = decodeJSON(R"({"cmd":"sendOtherData","messID":"box-1","list":)" + list + "}");
    EXPECT_TRUE(data);
    job.data = data->asObject();
    sent_.clear();
    job.emit = [this](const Message& m) { sent_.push_back(m); };
    job.event = [](const Event&) {};
    return runOtherData(job);
  }

  std::vector<Message> sentOf(const std::string& cmd) {
    std::vector<Message> out;
    for (const auto& m : sent_)
      if (sessionText(m, "cmd") == cmd) out.push_back(m);
    return out;
  }
  std::string description(const std::string& id) {
    for (const auto& m : sentOf("setData"))
      if (sessionText(m, "id") == id) return sessionText(m, "val");
    return "";
  }
  Message summary() { return sent_.empty() ? Message{} : sent_.back(); }

  std::optional<SyncReceipt> receipt(const std::string& action, int64_t id) {
    auto journal = openReceipts(*session_);
    EXPECT_TRUE(journal) << journal.error().text();
    return journal ? journal->get(action, id) : std::nullopt;
  }

  // "METHOD path" of FGIS requests; the lab's actions.
  std::vector<std::string> fgisRequests() {
    std::vector<std::string> out;
    for (const auto& e : logOf(*fgis_))
      out.push_back(sessionText(e.asObject(), "method") + " " + sessionText(e.asObject(), "path"));
    return out;
  }
  std::vector<std::string> labActions() {
    std::vector<std::string> out;
    for (const auto& e : logOf(*lab_)) {
      auto body = decodeJSON(sessionText(e.asObject(), "body"));
      out.push_back(body && body->isObject() ? sessionText(body->asObject(), "action") : "");
    }
    return out;
  }
  // The "json" field of the last form sent to FGIS.
  json::Value lastForm() {
    json::Array log = logOf(*fgis_);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      std::string body = sessionText(it->asObject(), "body");
      size_t at = body.find("name=\"json\"");
      if (at == std::string::npos) at = body.find("name=json\r\n");
      if (at == std::string::npos) continue;
      size_t start = body.find("\r\n\r\n", at) + 4;
      size_t end = body.find("\r\n--", start);
      auto v = decodeJSON(body.substr(start, end - start));
      return v ? *v : json::Value();
    }
    return {};
  }

  static test::FakeService* lab_;
  static test::FakeService* fgis_;
  std::unique_ptr<test::TempDir> root_;
  std::shared_ptr<Session> session_;
  std::vector<Message> sent_;
};
test::FakeService* OtherData::lab_ = nullptr;
test::FakeService* OtherData::fgis_ = nullptr;

const std::string kVerification = R"([{"id":21,"fid":5,"nsvid":"C-77","v_start":"01.02.2024","v_end":"31.01.2025"}])";

TEST_F(OtherData, VerificationIsWrittenReadBackAndAcknowledged) {
  rows("verification", kVerification);
  instrument(kOldDocument);
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_EQ(fgisRequests(),
            (std::vector<std::string>{"GET " + std::string(kCardRoute), "POST " + std::string(kSaveRoute),
                                      "GET " + std::string(kCardRoute)}));
  EXPECT_EQ(labActions(), (std::vector<std::string>{"get_verifications", "get_verifications", "save_verifications"}));
  ASSERT_EQ(sentOf("removeRow").size(), 1u);
  EXPECT_EQ(sessionText(sentOf("removeRow")[0], "id"), "verification-21");
  EXPECT_EQ(sessionText(summary(), "mess"), "Подтверждено 1 из 1");
  EXPECT_EQ(sessionText(summary(), "color"), "success");
  EXPECT_EQ(sessionText(summary(), "hide"), "3000");
  EXPECT_EQ(sessionText(summary(), "messID"), "box-1");
  EXPECT_FALSE(receipt("verification", 21));

  // The form carries the earlier document rebuilt and the new one last.
  json::Value form = lastForm();
  const json::Value* equipment = form.find("equipment");
  ASSERT_TRUE(equipment && equipment->isArray() && equipment->asArray().size() == 1);
  const json::Value& e = equipment->asArray()[0];
  EXPECT_EQ(sessionText(e.asObject(), "id"), "5");
  const json::Value* value = e.find("value");
  ASSERT_TRUE(value);
  EXPECT_EQ(sessionText(value->find("installPlace")->asObject(), "value"), "12");
  EXPECT_EQ(*value->find("equipmentType")->find("isDisabled"), json::Value(true));
  EXPECT_TRUE(value->find("equipmentPhoto")->find("value")->isArray());
  const json::Array& docs = value->find("checkDocuments")->find("value")->asArray();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(sessionText(docs[0].asObject(), "alias"), "equipment-0-checkDocuments");
  EXPECT_EQ(sessionText(docs[0].asObject(), "id"), "100");
  EXPECT_FALSE(docs[1].asObject().contains("alias"));
  EXPECT_EQ(sessionText(docs[1].asObject(), "id"), "-1");
  EXPECT_EQ(sessionText(docs[1].find("value")->find("docNumber")->asObject(), "alias"),
            "equipment-0-checkDocuments-1-docNumber");
  EXPECT_EQ(sessionText(docs[1].find("value")->find("docNumber")->asObject(), "value"), "C-77");
  EXPECT_EQ(sessionText(docs[1].find("value")->find("docType")->asObject(), "value"), "1");
}

TEST_F(OtherData, VerificationAlreadyInTheCardIsNotWrittenAgain) {
  rows("verification", kVerification);
  instrument(
      R"({"id":{"value":300},"docType":{"value":1},"docNumber":{"value":"C-77"},"docDate":{"value":"01.02.2024"},"docEndDate":{"value":"31.01.2025"}})");
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_EQ(fgisRequests(), (std::vector<std::string>{"GET " + std::string(kCardRoute)}));
  EXPECT_EQ(sentOf("removeRow").size(), 1u);
}

TEST_F(OtherData, AbsenceSaveWithErrorTrueFailsWithTheFGISText) {
  rows("vocation", R"([{"id":31,"fid":"8","v_start":"01.03.2024","v_end":"05.03.2024","reason":2}])");
  ASSERT_TRUE(fgis_->script(std::string(R"({"method":"POST","path":")") + kEmployeeSave +
                            R"(","body":{"error":true,"ok":true,"data":{"status":"","caption":"Сотрудник уволен"}}})"));
  ASSERT_TRUE(run(R"(["vocation-31"])"));
  EXPECT_EQ(description("vocation-31"),
            "ФГИС не подтвердила сохранение. Проверьте запись перед повтором. Сотрудник уволен");
  EXPECT_TRUE(sentOf("removeRow").empty());
  EXPECT_EQ(sessionText(summary(), "mess"), "Подтверждено 0 из 1. Требуют проверки: 1");
  EXPECT_EQ(sessionText(summary(), "color"), "warning");
  EXPECT_FALSE(summary().contains("hide"));
  // Not acknowledged to the laboratory, and the write stays unresolved.
  EXPECT_EQ(labActions(), (std::vector<std::string>{"get_vocations"}));
  auto r = receipt("vocation", 31);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, "pending");
  EXPECT_EQ(r->externalId, 8);

  // The next attempt never writes blindly.
  fgis_->clear();
  rows("vocation", R"([{"id":31,"fid":"8","v_start":"01.03.2024","v_end":"05.03.2024","reason":2}])");
  ASSERT_TRUE(run(R"(["vocation-31"])"));
  EXPECT_EQ(description("vocation-31"), "Результат предыдущей отправки отсутствия неизвестен. Сверьте запись во ФГИС");
  EXPECT_TRUE(fgisRequests().empty());
}

TEST_F(OtherData, AbsenceRejectionRemovesTheReceiptAndMasksTheCaption) {
  rows("vocation", R"([{"id":32,"fid":8,"v_start":"01.03.2024","v_end":"05.03.2024","reason":"2"}])");
  ASSERT_TRUE(
      fgis_->script(std::string(R"({"method":"POST","path":")") + kEmployeeSave +
                    R"(","body":{"data":{"status":"FAIL ","caption":"Ключ secret-key-4711 не принят, token=abc"}}})"));
  ASSERT_TRUE(run(R"(["vocation-32"])"));
  EXPECT_EQ(description("vocation-32"), "ФГИС отклонила сохранение. Ключ [скрыто] не принят,");
  EXPECT_FALSE(receipt("vocation", 32));
  json::Value form = lastForm();
  EXPECT_EQ(otherFormJSON(form).find("\"reasonAbsence\":{\"alias\":\"absence-0-reasonAbsence\",\"value\":2}") !=
                std::string::npos,
            true);
}

TEST_F(OtherData, ConfirmedReceiptOnlyRepeatsTheLaboratorySteps) {
  rows("verification", kVerification);
  instrument(kOldDocument);
  ASSERT_TRUE(lab_->script(R"({"method":"LAB:save_verifications","body":{"ok":false},"times":1})"));
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_EQ(description("verification-21"),
            "ФГИС подтвердила запись. Molvex не подтвердил сохранение, повторите сверку");
  auto r = receipt("verification", 21);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, "confirmed");

  fgis_->clear();
  lab_->clear();
  rows("verification", kVerification);
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_TRUE(fgisRequests().empty());
  EXPECT_EQ(labActions(), (std::vector<std::string>{"get_verifications", "get_verifications", "save_verifications"}));
  EXPECT_EQ(sentOf("removeRow").size(), 1u);
  EXPECT_FALSE(receipt("verification", 21));
}

TEST_F(OtherData, ChangedRecordAfterAReceiptIsRefused) {
  rows("verification", kVerification);
  SyncReceipt pending{.phase = "pending", .externalId = 5, .number = "0000"};
  {
    auto journal = openReceipts(*session_);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->put("verification", 21, pending));
  }
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_EQ(description("verification-21"), "Сведения изменились после предыдущей попытки. Сверьте запись во ФГИС");
  EXPECT_TRUE(fgisRequests().empty());
  EXPECT_EQ(receipt("verification", 21), pending);
}

TEST_F(OtherData, RefusedSaveWithFailedReadBackKeepsThePendingReceipt) {
  rows("verification", kVerification);
  instrument(kOldDocument);
  ASSERT_TRUE(fgis_->script(std::string(R"({"method":"POST","path":")") + kSaveRoute +
                            R"(","body":{"data":{"status":"fail","caption":"Дубль"}}})"));
  ASSERT_TRUE(
      fgis_->script(std::string(R"({"method":"GET","path":")") + kCardRoute + R"(","skip":1,"status":500,"body":{}})"));
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_EQ(description("verification-21"),
            "Сохранение поверки во ФГИС не подтверждено повторным чтением. ФГИС отклонила сохранение. Дубль");
  auto r = receipt("verification", 21);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, "pending");

  // The next attempt decides by reading the card, never by writing again.
  fgis_->clear();
  rows("verification", kVerification);
  instrument(kOldDocument);
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_EQ(description("verification-21"), "Результат предыдущей отправки поверки неизвестен. Сверьте запись во ФГИС");
  EXPECT_EQ(fgisRequests(), (std::vector<std::string>{"GET " + std::string(kCardRoute)}));
}

TEST_F(OtherData, RefusedSaveWithCleanReadBackRemovesTheReceipt) {
  rows("verification", kVerification);
  instrument(kOldDocument);
  ASSERT_TRUE(fgis_->script(std::string(R"({"method":"POST","path":")") + kSaveRoute +
                            R"(","body":{"data":{"status":"fail","caption":"Дубль"}}})"));
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_EQ(description("verification-21"), "ФГИС отклонила сохранение. Дубль");
  EXPECT_FALSE(receipt("verification", 21));
}

TEST_F(OtherData, SaveHTTPErrorButDocumentPresentCountsAsTransferred) {
  rows("verification", kVerification);
  instrument(kOldDocument);
  ASSERT_TRUE(fgis_->script(std::string(R"({"method":"POST","path":")") + kSaveRoute +
                            R"(","status":500,"commit":true,"body":{"message":"Внутренняя ошибка"}})"));
  ASSERT_TRUE(run(R"(["verification-21"])"));
  EXPECT_EQ(sentOf("removeRow").size(), 1u);
  EXPECT_FALSE(receipt("verification", 21));
}

TEST_F(OtherData, LaboratoryReadFailuresEndTheCommandInRussian) {
  struct Case {
    std::string res;
    std::string want;
  } cases[] = {
      {R"({"method":"LAB:get_vocations","body":{"res":null}})", "Molvex вернул некорректный список сведений"},
      {R"({"method":"LAB:get_vocations","body":{"res":[{"id":1,"reason":"x"}]}})",
       "Molvex вернул некорректный список сведений"},
      {R"({"method":"LAB:get_vocations","body":{"res":[{"id":0}]}})", "Molvex вернул некорректный ID записи"},
      {R"({"method":"LAB:get_vocations","body":{"ok":true}})", "Molvex не подтвердил чтение списка сведений"},
  };
  for (const auto& c : cases) {
    lab_->clear();
    ASSERT_TRUE(lab_->script(c.res));
    auto r = run(R"(["vocation-1"])");
    ASSERT_FALSE(r) << c.res;
    EXPECT_EQ(r.error().text(), c.want) << c.res;
  }
}

TEST_F(OtherData, SelectionErrorsSendNothing) {
  auto r = run(R"(["verification-1","absence-5"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Некорректный идентификатор поверки или отсутствия");
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(logOf(*lab_).empty());
}

TEST_F(OtherData, OrderAndPerRecordChecks) {
  rows("verification", R"([{"id":1,"fid":0,"v_start":"01.02.2024","v_end":"01.02.2024"},)"
                       R"({"id":2,"fid":5,"nsvid":"X","v_start":"02.02.2024","v_end":"01.02.2024"}])");
  rows("vocation", R"([{"id":3,"fid":8,"v_start":"01.02.2024","v_end":"01.02.2024"}])");
  ASSERT_TRUE(run(R"(["vocation-3","verification-2","verification-1","verification-4","verification-001"])"));
  EXPECT_EQ(labActions(), (std::vector<std::string>{"get_verifications", "get_vocations"}));
  EXPECT_EQ(description("verification-1"), "Запись не сопоставлена с ФГИС");
  EXPECT_EQ(description("verification-2"), "У записи некорректный период");
  EXPECT_EQ(description("verification-4"), "Molvex не вернул запись к отправке");
  EXPECT_EQ(description("vocation-3"), "Не указана причина отсутствия");
  std::vector<std::string> progress;
  for (const auto& m : sentOf("editMessage")) progress.push_back(sessionText(m, "mess") + "/" + sessionText(m, "proc"));
  EXPECT_EQ(progress, (std::vector<std::string>{"Подготовка сведений/0", "Обработано 1 из 4/25", "Обработано 2 из 4/50",
                                                "Обработано 3 из 4/75", "Обработано 4 из 4/100",
                                                "Подтверждено 0 из 4. Требуют проверки: 4/100"}));
  EXPECT_EQ(sessionText(sentOf("setData")[0], "id"), "verification-2");
}

}  // namespace
}  // namespace molvex::pelorin
