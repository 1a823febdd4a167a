#include "pelorin/fgis/directories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_fixture.h"
#include "pelorin/fgis/directory_values.h"

namespace molvex::pelorin {

molvex::test::FakeService* DirectoryPeers::lab_ = nullptr;
molvex::test::FakeService* DirectoryPeers::fgis_ = nullptr;

namespace {

std::string str(const Message& m, std::string_view key) { return sessionText(m, key); }
std::string ids(const json::Array& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ",") + sessionText(r.find("id"));
  return out;
}

struct RowsCase {
  const char* raw;
  bool importList;
  const char* ids;    // the row ids on success
  const char* error;  // or the failure
};

TEST(DecodeDirectoryRows, ListsObjectsAndTheirFailures) {
  const RowsCase cases[] = {
      {R"([{"id":1},{"id":"x"}])", false, "1,x", nullptr},
      {R"({"b":{"id":2},"a":{"id":1},"c":{"id":3}})", false, "2,1,3", nullptr},
      {"[]", false, "", nullptr},
      {"{}", true, "", nullptr},
      {R"({"error":"boom","a":{"id":1}})", false, nullptr, kDirectoryUnavailable},
      {R"({"a":{"id":1},"mvError":null})", false, nullptr, kDirectoryUnavailable},
      {R"("rows")", false, nullptr, kDirectoryUnavailable},
      {"12", false, nullptr, kDirectoryUnavailable},
      {"", false, nullptr, kDirectoryUnavailable},
      {"<html>Bad Gateway</html>", false, nullptr, kDirectoryUnavailable},
      {R"([{"id":1}] [])", false, nullptr, kDirectoryUnavailable},
      {R"([{"id":1},)", false, nullptr, kDirectoryUnavailable},
      {"[1]", false, nullptr, kDirectoryBadRows},
      {R"([{"name":"x"}])", false, nullptr, kDirectoryBadRows},
      {R"({"a":{"id":null}})", true, nullptr, kDirectoryBadRows},
      {R"([{"id":"0"}])", false, "0", nullptr},
      {R"([{"id":"0"}])", true, nullptr, kDirectoryBadEquipment},
      {R"([{"id":7},{"id":"012"}])", true, nullptr, kDirectoryBadEquipment},
      {R"([{"id":7},{"id":"2147483647"}])", true, "7,2147483647", nullptr},
  };
  for (const auto& c : cases) {
    auto rows = decodeDirectoryRows(c.raw, c.importList);
    if (c.error != nullptr) {
      ASSERT_FALSE(rows) << c.raw;
      EXPECT_EQ(rows.error().text(), c.error) << c.raw;
    } else {
      ASSERT_TRUE(rows) << c.raw << ": " << rows.error().text();
      EXPECT_EQ(ids(*rows), c.ids) << c.raw;
    }
  }
}

TEST(DecodeDirectoryRows, KeepsRowsWhole) {
  auto rows = decodeDirectoryRows(R"([{"id":1,"price":1.50,"tags":["a"],"x":null}])", false);
  ASSERT_TRUE(rows);
  EXPECT_EQ(wireJSON(json::Value(*rows)), R"([{"id":1,"price":1.50,"tags":["a"],"x":null}])");
}

TEST(UniqueEquipmentIDs, LenientAndStrict) {
  auto list = decodeJSON(R"([5,"5",7,"x",9,7,0])");
  auto lenient = uniqueEquipmentIDs(&*list, false);
  EXPECT_TRUE(lenient.ok);
  EXPECT_EQ(lenient.ids, (std::vector<int64_t>{5, 7, 9}));
  auto strict = uniqueEquipmentIDs(&*list, true);
  EXPECT_FALSE(strict.ok);
  EXPECT_EQ(strict.ids, (std::vector<int64_t>{5, 7}));
  json::Value notList = json::Object{};
  EXPECT_TRUE(uniqueEquipmentIDs(&notList, true).ok);
  EXPECT_TRUE(uniqueEquipmentIDs(&notList, true).ids.empty());
}

TEST(RoundedPercent, HalvesAwayFromZero) {
  const int cases[][3] = {{0, 5, 0}, {1, 3, 33}, {2, 3, 67}, {1, 8, 13}, {3, 8, 38}, {5, 5, 100}, {1, 200, 1}};
  for (const auto& c : cases) EXPECT_EQ(roundedPercent(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
}

// ----------------------------------------------------------------- lists

class Lists : public DirectoryPeers {};

TEST_F(Lists, StaffReachesThePage) {
  ASSERT_TRUE(
      fgis_->script(R"({"method":"GET","path":"/development/api/employees/protocol/get",)"
                    R"("body":[{"id":3,"fio":"Иванов И. И.","snils":"112-233-445 95"},{"id":"4","fio":"Петров"}]})"));
  loadDirectory(Context::background(), *session_, object(R"({"cmd":"getStaff","requestId":"req-000001"})"), emit());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(wireJSON(sent_[0]),
            R"({"cmd":"StaffListFSA","list":[{"fio":"Иванов И. И.","id":3,"snils":"112-233-445 95"},)"
            R"({"fio":"Петров","id":"4"}],"ok":true,"requestId":"req-000001"})");
  auto got = requests(*fgis_, "/development/api/employees/");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(got[0], "path"), "/development/api/employees/protocol/get?id=501");
  EXPECT_EQ(str(got[0], "method"), "GET");
}

TEST_F(Lists, InstrumentsKeyedByIDKeepDocumentOrder) {
  ASSERT_TRUE(
      fgis_->script(R"({"method":"GET","path":"/development/api/equipments/protocol/501",)"
                    R"("raw":"{\"9\":{\"id\":9,\"title\":\"Весы\"},\"2\":{\"id\":2,\"title\":\"Термометр\"}}"})"));
  loadDirectory(Context::background(), *session_, object(R"({"cmd":"getEquipments","requestId":"short"})"), emit());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(wireJSON(sent_[0]), R"({"cmd":"SIListFSA","list":[{"id":9,"title":"Весы"},{"id":2,"title":"Термометр"}],)"
                                R"("ok":true,"requestId":null})");
}

TEST_F(Lists, ImportListRefusesAZeroID) {
  ASSERT_TRUE(fgis_->script(R"({"method":"GET","path":"/development/api/equipments/protocol/501",)"
                            R"("body":[{"id":1},{"id":"0"}]})"));
  loadDirectory(Context::background(), *session_, object(R"({"cmd":"importEquipments","requestId":"1234567"})"),
                emit());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(
      wireJSON(sent_[0]),
      R"({"cmd":"SIImportFSA","list":[],"ok":false,"requestId":"","title":"ФГИС вернул некорректный список СИ"})");
  // The same row is fine in the plain list.
  sent_.clear();
  loadDirectory(Context::background(), *session_, object(R"({"cmd":"getEquipments"})"), emit());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(wireJSON(sent_[0]), R"({"cmd":"SIListFSA","list":[{"id":1},{"id":"0"}],"ok":true,"requestId":null})");
}

TEST_F(Lists, FailuresBecomeTheReply) {
  struct Case {
    const char* rule;
    const char* mess;
  } cases[] = {
      {R"({"method":"GET","path":"/development/api/employees/protocol/get","raw":"<html>oops</html>",)"
       R"("contentType":"text/html"})",
       kDirectoryUnavailable},
      {R"({"method":"GET","path":"/development/api/employees/protocol/get","body":{"error":true,"a":{"id":1}}})",
       kDirectoryUnavailable},
      {R"({"method":"GET","path":"/development/api/employees/protocol/get","raw":""})", kDirectoryUnavailable},
      {R"({"method":"GET","path":"/development/api/employees/protocol/get","status":500,"body":{"reason":"x"}})",
       "Сервер вернул HTTP 500"},
  };
  for (const auto& c : cases) {
    fgis_->clear();
    sent_.clear();
    ASSERT_TRUE(fgis_->script(c.rule));
    loadDirectory(Context::background(), *session_, object(R"({"cmd":"getStaff"})"), emit());
    ASSERT_EQ(sent_.size(), 1u) << c.rule;
    EXPECT_EQ(wireJSON(sent_[0]), std::string(R"({"cmd":"StaffListFSA","error":true,"mess":")") + c.mess +
                                      R"(","ok":false,"requestId":null})")
        << c.rule;
  }
}

TEST_F(Lists, AListBeyondTheReplyLimit) {
  session_->jsonReplyLimit = 4096;
  ASSERT_TRUE(fgis_->script(R"({"method":"GET","path":"/development/api/equipments/protocol/501","size":4097})"));
  loadDirectory(Context::background(), *session_, object(R"({"cmd":"getEquipments"})"), emit());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(str(sent_[0], "mess"), "ответ сервера превышает допустимый размер");
  fgis_->clear();
  sent_.clear();
  ASSERT_TRUE(fgis_->script(R"({"method":"GET","path":"/development/api/equipments/protocol/501","size":4096})"));
  loadDirectory(Context::background(), *session_, object(R"({"cmd":"getEquipments"})"), emit());
  ASSERT_EQ(sent_.size(), 1u);
  // Within the limit: read whole, then refused as no list at all.
  EXPECT_EQ(str(sent_[0], "mess"), kDirectoryUnavailable);
}

TEST_F(Lists, NoShowcaseAsksNothing) {
  for (const char* showcase : {"", "0", "05", "abc"}) {
    sent_.clear();
    session_->ShowcaseID = showcase;
    loadDirectory(Context::background(), *session_, object(R"({"cmd":"getStaff"})"), emit());
    loadDirectory(Context::background(), *session_, object(R"({"cmd":"importEquipments"})"), emit());
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(
        wireJSON(sent_[0]),
        R"({"cmd":"StaffListFSA","error":true,"mess":"Не выбрана лаборатория ФГИС","ok":false,"requestId":null})");
    EXPECT_EQ(wireJSON(sent_[1]),
              R"({"cmd":"SIImportFSA","list":[],"ok":false,"requestId":"","title":"Не выбрана лаборатория ФГИС"})");
  }
  EXPECT_TRUE(requests(*fgis_, "/development/").empty());
}

TEST_F(Lists, UnknownCommand) {
  auto r = directories(Context::background(), *session_, object(R"({"cmd":"getSomething"})"), emit(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kDirectoryUnknown);
  EXPECT_TRUE(sent_.empty());
}

// ---------------------------------------------------------------- import

constexpr const char* kCard = R"({"data":{"details":{"head":{"content":{"title":"  Весы ВЛ-120  "}},)"
                              R"("tabs":{"generalInfo":{"content":{"table":{"regNumber":"12345-67","serial":"A1"}}},)"
                              R"("documents":{"content":{"table":[{"doc":"Свидетельство"}]}}}}}})";

class Import : public DirectoryPeers {
 protected:
  void SetUp() override {
    DirectoryPeers::SetUp();
    ASSERT_TRUE(fgis_->script(std::string(R"({"method":"GET","path":"/development/equipments/details/*","body":)") +
                              kCard + "}"));
  }
  void labReplies(const std::string& rule) {
    ASSERT_TRUE(lab_->script(R"({"method":"POST","path":"*/laboratory/fgis/importsi",)" + rule + "}"));
  }
  void run(const std::string& command) {
    importEquipment(ctx_, *session_, object(command), emit(), [this](const EquipmentImportResult& r) {
      results_.push_back(r);
      if (onResult_) onResult_(r);
    });
  }
  Context ctx_ = Context::background().withCancel();
  std::vector<EquipmentImportResult> results_;
  std::function<void(const EquipmentImportResult&)> onResult_;
};

TEST_F(Import, EachUniqueInstrumentOnce) {
  labReplies(R"("body":{"id":70,"ok":true,"existing":false})");
  run(R"({"cmd":"importSI","list":[11,"11",12,11],"operationId":"op-import-1"})");

  auto cards = requests(*fgis_, "/development/equipments/details/");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(str(cards[0], "path"), "/development/equipments/details/11");
  EXPECT_EQ(str(cards[1], "path"), "/development/equipments/details/12");
  auto imports = requests(*lab_, "/laboratory/fgis/importsi");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(wireJSON(body(imports[0])),
            R"({"alid":501,"data":{"regNumber":"12345-67","serial":"A1"},"id":11,"operationId":"op-import-1",)"
            R"("title":"  Весы ВЛ-120  ","verif":[{"doc":"Свидетельство"}]})");
  EXPECT_EQ(sessionText(body(imports[1]).find("id")), "12");

  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[0].externalID, 11);
  EXPECT_EQ(results_[0].equipmentID, 70);
  EXPECT_EQ(results_[0].name, "Весы ВЛ-120");
  EXPECT_FALSE(results_[0].err);

  std::vector<std::string> wire;
  for (const auto& m : sent_) wire.push_back(wireJSON(m));
  EXPECT_EQ(
      wire,
      (std::vector<std::string>{
          R"({"cmd":"editMessage","mess":"Готово 0 из 2","messID":"op-import-1","proc":0})",
          R"({"cmd":"SISuccessImportFSA","id":11,"localId":70,"ok":true,"operationId":"op-import-1"})",
          R"({"cmd":"editMessage","mess":"Готово 1 из 2","messID":"op-import-1","proc":50})",
          R"({"cmd":"SISuccessImportFSA","id":12,"localId":70,"ok":true,"operationId":"op-import-1"})",
          R"({"cmd":"editMessage","color":"success","hide":5000,"ico":"fas fa-lg fa-flag-checkered",)"
          R"("mess":"Импортировано 2 из 2","messID":"op-import-1","proc":100})",
          R"({"cmd":"SIImportDoneFSA","imported":2,"ok":true,"operationId":"op-import-1","title":null,"total":2})",
      }));
}

TEST_F(Import, ABadElementStopsBeforeAnyRequest) {
  run(R"({"cmd":"importSI","list":[5,"x",7],"operationId":"op-import-2","messID":"line-1"})");
  EXPECT_TRUE(requests(*fgis_, "/development/").empty());
  EXPECT_TRUE(requests(*lab_, "/laboratory/").empty());
  ASSERT_EQ(results_.size(), 2u);
  for (const auto& r : results_) {
    EXPECT_TRUE(r.notStarted);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), kImportBadID);
  }
  EXPECT_EQ(results_[0].externalID, 5);
  EXPECT_EQ(results_[1].externalID, 7);
  auto done = sentAs("SIImportDoneFSA");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(wireJSON(done[0]), R"({"cmd":"SIImportDoneFSA","imported":0,"ok":false,"operationId":"op-import-2",)"
                               R"("title":"Некорректный идентификатор СИ","total":1})");
  auto end = sentAs("editMessage");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(wireJSON(end[0]), R"({"cmd":"editMessage","color":"danger","ico":"fas fa-lg fa-exclamation-triangle",)"
                              R"("mess":"Импортировано 0 из 1","messID":"line-1","proc":100})");
}

TEST_F(Import, SelectionFailures) {
  struct Case {
    const char* command;
    const char* title;
    const char* notStarted;  // ids reported as not started
  } cases[] = {
      {R"({"list":[1,2]})", kImportNoOperation, "1,2"},
      {R"({"list":"1","operationId":"op-import-3"})", kImportNoOperation, ""},
      {R"({"list":[1],"operationId":"short"})", kImportNoOperation, "1"},
      {R"({"list":[],"operationId":"op-import-3"})", kImportNoIDs, ""},
      {R"({"list":[0],"operationId":"op-import-3"})", kImportBadID, ""},
  };
  for (const auto& c : cases) {
    sent_.clear();
    results_.clear();
    run(c.command);
    std::string reported;
    for (const auto& r : results_) reported += (reported.empty() ? "" : ",") + std::to_string(r.externalID);
    EXPECT_EQ(reported, c.notStarted) << c.command;
    auto done = sentAs("SIImportDoneFSA");
    ASSERT_EQ(done.size(), 1u) << c.command;
    EXPECT_EQ(str(done[0], "title"), c.title) << c.command;
    EXPECT_EQ(str(done[0], "total"), "0") << c.command;
  }
  EXPECT_TRUE(requests(*lab_, "/laboratory/").empty());
}

TEST_F(Import, NoShowcaseGivesUpEveryInstrument) {
  session_->ShowcaseID = "";
  run(R"({"list":[3,4],"operationId":"op-import-4"})");
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_TRUE(results_[1].notStarted);
  EXPECT_EQ(results_[1].err->text(), kDirectoryNoLab);
  auto done = sentAs("SIImportDoneFSA");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(str(done[0], "total"), "2");
  EXPECT_EQ(str(done[0], "title"), kDirectoryNoLab);
  EXPECT_TRUE(requests(*fgis_, "/development/").empty());
}

TEST_F(Import, ATruthyMessIDWithoutOperationGetsARandomOne) {
  labReplies(R"("body":{"id":70,"ok":true})");
  run(R"({"list":[3],"messID":42})");
  auto done = sentAs("SIImportDoneFSA");
  ASSERT_EQ(done.size(), 1u);
  std::string op = str(done[0], "operationId");
  ASSERT_EQ(op.size(), 26u);
  for (char ch : op) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7')) << op;
  EXPECT_EQ(sessionText(body(requests(*lab_, "/importsi").at(0)).find("operationId")), op);
  for (const auto& m : sentAs("editMessage")) EXPECT_EQ(str(m, "messID"), "42");
  // A valid messID is the operation id itself.
  sent_.clear();
  run(R"({"list":[3],"messID":"line-0042"})");
  EXPECT_EQ(str(sentAs("SIImportDoneFSA").at(0), "operationId"), "line-0042");
}

TEST_F(Import, OutcomesOfOneInstrument) {
  struct Case {
    const char* rule;
    const char* title;  // nullptr: imported
    bool uncertain;
    bool existing;
  } cases[] = {
      {R"("body":{"id":"71","ok":true,"existing":true})", nullptr, false, true},
      {R"("status":502,"raw":"")", "Сервер вернул HTTP 502", true, false},
      {R"("status":422,"body":{"code":"FSA_IMPORT_REJECTED","notCreated":true,"mess":"Карточка отклонена"})",
       "Карточка отклонена", false, false},
      {R"("status":422,"body":{"code":"FSA_IMPORT_REJECTED","notCreated":false,"mess":"<b>нет</b>"})",
       "Сервер вернул HTTP 422", true, false},
      {R"("status":503,"body":{"code":"FSA_IMPORT_REJECTED","notCreated":true,"mess":"Занято"})", "Занято", false,
       false},
      {R"("status":400,"body":{"mess":"Плохо"})", "Сервер вернул HTTP 400", false, false},
      {R"("body":{"ok":true})", kImportNotConfirmed, true, false},
      {R"("body":{"ok":true,"id":0,"mess":"Уже есть"})", "Уже есть", true, false},
      {R"("body":{"ok":false,"mess":"Нет прав"})", "Нет прав", false, false},
      {R"("body":{"ok":false,"mess":"<script>"})", kImportNotConfirmed, false, false},
      {R"("body":{"ok":true,"error":"x","id":5,"mess":"a\nb"})", kImportNotConfirmed, false, false},
      {R"("raw":"{\"ok\":true")", "сервер вернул некорректный JSON", true, false},
      {R"("reset":true)", nullptr, true, false},
  };
  for (const auto& c : cases) {
    lab_->clear();
    sent_.clear();
    results_.clear();
    labReplies(c.rule);
    run(R"({"list":[15],"operationId":"op-import-5"})");
    ASSERT_EQ(results_.size(), 1u) << c.rule;
    const auto& r = results_[0];
    EXPECT_EQ(r.uncertain, c.uncertain) << c.rule;
    EXPECT_EQ(r.existing, c.existing) << c.rule;
    EXPECT_FALSE(r.notStarted) << c.rule;
    if (std::string_view(c.rule).find("reset") != std::string_view::npos) {
      EXPECT_TRUE(r.err) << c.rule;
    } else if (c.title == nullptr) {
      EXPECT_FALSE(r.err) << c.rule;
      EXPECT_EQ(r.equipmentID, 71) << c.rule;
      EXPECT_EQ(sentAs("SISuccessImportFSA").size(), 1u) << c.rule;
    } else {
      ASSERT_TRUE(r.err) << c.rule;
      EXPECT_EQ(r.err->text(), c.title) << c.rule;
      auto failed = sentAs("SIErrorImportFSA");
      ASSERT_EQ(failed.size(), 1u) << c.rule;
      EXPECT_EQ(wireJSON(failed[0]), std::string(R"({"cmd":"SIErrorImportFSA","id":15,"ok":false,)"
                                                 R"("operationId":"op-import-5","title":")") +
                                         c.title + "\"}")
          << c.rule;
    }
  }
}

TEST_F(Import, ABadCardIsNotSentToTheLaboratory) {
  fgis_->clear();
  for (const char* card :
       {R"({"error":true,"data":{}})", R"({"data":{"details":{"tabs":{"generalInfo":{"content":{"table":{}}}}}}})",
        R"({"mvError":"x"})", "[]"}) {
    fgis_->clear();
    results_.clear();
    ASSERT_TRUE(fgis_->script(std::string(R"({"method":"GET","path":"/development/equipments/details/*","body":)") +
                              card + "}"));
    run(R"({"list":[15],"operationId":"op-import-6"})");
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].err->text(), kImportNoCard) << card;
    EXPECT_FALSE(results_[0].uncertain);
  }
  EXPECT_TRUE(requests(*lab_, "/importsi").empty());
}

TEST_F(Import, StoppedAfterTheSecondOfFive) {
  labReplies(R"("body":{"id":80,"ok":true})");
  onResult_ = [this](const EquipmentImportResult&) {
    if (results_.size() == 2) ctx_.cancel();
  };
  run(R"({"list":[1,2,3,4,5],"operationId":"op-import-7"})");
  EXPECT_EQ(requests(*lab_, "/importsi").size(), 2u);
  EXPECT_EQ(requests(*fgis_, "/development/equipments/details/").size(), 2u);
  ASSERT_EQ(results_.size(), 5u);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(results_[i].externalID, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(results_[i].notStarted);
    EXPECT_EQ(results_[i].err->text(), kImportInterrupted);
    EXPECT_TRUE(results_[i].err->is(ErrCanceled));
  }
  auto edits = sentAs("editMessage");
  ASSERT_FALSE(edits.empty());
  EXPECT_EQ(wireJSON(edits.back()),
            R"({"cmd":"editMessage","color":"warning","ico":"fas fa-lg fa-exclamation-triangle",)"
            R"("mess":"Импортировано 2 из 5","messID":"op-import-7","proc":100})");
  EXPECT_EQ(
      wireJSON(sentAs("SIImportDoneFSA").at(0)),
      R"({"cmd":"SIImportDoneFSA","imported":2,"ok":false,"operationId":"op-import-7","title":"Импорт прерван","total":5})");
}

}  // namespace
}  // namespace molvex::pelorin
