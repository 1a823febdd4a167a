// Whole "sendProt" batches against the fakes: results, page updates,
// journal rows and the summary; one of them through a real bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/random.h"

#include "pelorin/fgis/protocol_batch.h"
#include "pelorin/fgis/scan_archive.h"
#include "pelorin/fgis/send_pipeline.h"
#include "protocol_harness.h"

namespace molvex::pelorin::test {
namespace {

// Runs sendProt batches against the fake FGIS and laboratory and checks what reaches the page, the
// event journal and the two servers. A test scripts its special answers first and then calls
// scriptHappy for the rest; rules with times 1 are used up in order, so successive creates can end
// differently. A straight h.run yields one event per reported result, while runThroughBridge adds
// the start, progress and end events. Further tests cover connection use, the size and entry rules
// of the scan archive, sending without a scan, and which laboratory refusal texts are shown.
std::vector<Message> withCmd(const std::vector<Message>& all, const std::string& cmd) {
  std::vector<Message> out;
  for (const auto& m : all)
    if (sessionText(m, "cmd") == cmd) out.push_back(m);
  return out;
}

TEST(SendBatch, SecondOfThreeRefusedByFGIS) {
  Harness h;
  lab().clear();
  fgis().clear();
  // The second create is refused with FGIS's error list.
  fgis().script(rule("POST", "/api/v1/rpi/common/protocols", json::Object{{"id", 9012}}, 200, 1));
  // Creates go out in list order, so this single-use rule answers protocol 13. Its message holds a
  // line break and two spaces, which must reach the page as one space.
  fgis().script(
      rule("POST", "/api/v1/rpi/common/protocols",
           json::Object{{"errors", json::Array{json::Object{{"field", "protocolNumber"},
                                                            {"message", "Номер протокола\n  уже используется"},
                                                            {"code", "DUPLICATE"}}}}},
           422, 1));
  fgis().script(rule("POST", "/api/v1/rpi/common/protocols", json::Object{{"id", 9014}}, 200, 1));
  scriptHappy({12, 13, 14});
  ASSERT_NO_FATAL_FAILURE(h.runThroughBridge("sendProt", {12, 13, 14}));

  auto results = h.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].find("ok")->asBool());
  EXPECT_TRUE(results[2].find("ok")->asBool());
  EXPECT_EQ(sessionText(results[0], "externalId"), "9012");
  EXPECT_EQ(sessionText(results[2], "externalId"), "9014");
  const Message& refused = results[1];
  EXPECT_FALSE(refused.find("ok")->asBool());
  // A 422 is a definite answer, so the result is a plain refusal with nothing left to reconcile.
  EXPECT_FALSE(refused.contains("uncertain"));
  EXPECT_FALSE(refused.contains("_technical"));  // it goes to the journal row only
  std::string text = sessionText(refused, "message");
  EXPECT_TRUE(text.starts_with("ФГИС отклонила создание черновика (HTTP 422). ")) << text;
  EXPECT_NE(text.find("Номер протокола уже используется"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(sessionText(refused, "protocolNumber"), "П-13");

  // The refused row is marked failed before its result; the others get their icon.
  auto setData = withCmd(h.messages, "setData");
  ASSERT_EQ(setData.size(), 1u);
  EXPECT_EQ(sessionText(setData[0], "id"), "13");
  EXPECT_EQ(withCmd(h.messages, "changeIco").size(), 2u);

  const Message* summary = h.summary();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(sessionText(*summary, "mess"), "Отправлено 2 из 3. Причины отказов в журнале Molvex Pelorin.");
  EXPECT_EQ(sessionText(*summary, "title"), "Отправка протоколов");
  EXPECT_EQ(sessionText(*summary, "succeeded"), "2");
  EXPECT_EQ(sessionText(*summary, "failed"), "1");
  EXPECT_EQ(sessionText(*summary, "notStarted"), "0");
  EXPECT_EQ(sessionText(*summary, "color"), "danger");
  // proc tells how much of the batch was handled, not how much succeeded, so it is 100 despite the
  // refusal.
  EXPECT_EQ(sessionText(*summary, "proc"), "100");
  EXPECT_EQ(sessionText(*summary, "messID"), "box-1");

  // Progress of the positions 1, 2 and 3.
  std::vector<std::string> procs;
  for (const auto& m : withCmd(h.messages, "editMessage"))
    if (sessionText(m, "mess").starts_with("Протокол ")) procs.push_back(sessionText(m, "proc"));
  // The value is the share finished before the position starts, rounded down: 0 of 3 is 0, 1 of 3
  // is 33, 2 of 3 is 66.
  EXPECT_EQ(procs, (std::vector<std::string>{"0", "33", "66"}));

  // One journal row per protocol, all of one operation; the refused one
  // carries the technical record of its create and the exchanges since the
  // previous row. Besides them only the start, progress and the end.
  ASSERT_FALSE(h.events.empty());
  const std::string operation = h.events.front().OperationID;
  EXPECT_EQ(operation.size(), 26u);
  std::vector<const Event*> rows;
  size_t progress = 0, ends = 0;
  for (const auto& e : h.events) {
    EXPECT_EQ(e.Command, "sendProt");
    EXPECT_EQ(e.OperationID, operation);
    // The order of these checks matters: a nonzero ProtocolID marks a row; of the others, the end
    // and progress are counted, and what remains may only be the start event, the first one, with
    // no level or text.
    if (e.ProtocolID != 0)
      rows.push_back(&e);
    else if (e.BatchFinished)
      ++ends;
    else if (e.Level == "progress")
      ++progress;
    else
      EXPECT_TRUE(e.Level.empty() && e.Text.empty() && &e == &h.events.front()) << e.Level << " " << e.Text;
  }
  EXPECT_EQ(ends, 1u);
  // There are as many progress events as editMessage messages, including those that don't begin
  // with the position text.
  EXPECT_EQ(progress, withCmd(h.messages, "editMessage").size());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->ProtocolID, 12);
  EXPECT_EQ(rows[0]->Level, "success");
  EXPECT_EQ(rows[0]->Text, "Черновик подтверждён во ФГИС и связан с протоколом в Molvex");
  EXPECT_EQ(rows[0]->ExternalID, 9012);
  EXPECT_FALSE(rows[0]->Technical.has_value());
  EXPECT_EQ(rows[1]->ProtocolID, 13);
  EXPECT_EQ(rows[1]->Level, "danger");
  EXPECT_EQ(rows[1]->Text, text);
  EXPECT_EQ(rows[1]->ProtocolNumber, "П-13");
  ASSERT_TRUE(rows[1]->Technical.has_value());
  EXPECT_EQ(rows[1]->Technical->path, "/api/v1/rpi/common/protocols");
  EXPECT_EQ(rows[1]->Technical->status, 422);
  EXPECT_EQ(rows[1]->Exchanges.size(), 2u);  // upload and create of 13
  EXPECT_EQ(rows[2]->ProtocolID, 14);
  EXPECT_EQ(rows[2]->Level, "success");
  EXPECT_EQ(rows[2]->Text, "Черновик подтверждён во ФГИС и связан с протоколом в Molvex");
  EXPECT_EQ(rows[2]->ExternalID, 9014);
  const Event& end = h.events.back();
  EXPECT_TRUE(end.BatchFinished);
  EXPECT_EQ(end.Level, "danger");
  EXPECT_EQ(end.Text, "Отправлено 2 из 3. Причины отказов в журнале Molvex Pelorin.");
  // Two receipts were removed after linking and the third after the definite refusal, so nothing
  // is left for a later run.
  EXPECT_TRUE(h.journal().empty());
}

// Straight runs: the handler reports only its messages and each id's result
// (the harness fails on an event of its own), and the rows come of the results.
// Writes (the draft creates, the scan uploads, the laboratory's link
// saves) may not be sent twice, so none rides on a kept-alive connection;
// the laboratory reads share theirs.
TEST(SendBatch, EachWriteHasAConnectionOfItsOwn) {
  Harness h;
  lab().clear();
  fgis().clear();
  scriptHappy({12, 13, 14});
  ASSERT_TRUE(h.run("sendProt", {12, 13, 14}));
  ASSERT_EQ(h.results().size(), 3u);
  for (const auto& r : h.results()) EXPECT_TRUE(r.find("ok")->asBool()) << sessionText(r, "message");

  // The laboratory's sync calls are logged under one path, so only the action in the body tells a
  // link save from a read. The FGIS creates and uploads are known by path alone.
  auto isWrite = [](const Logged& l) {
    if (l.path == "/api/v1/rpi/common/protocols" || l.path == "/api/v1/storage/common/files") return true;
    return l.path == kSyncPath && l.body.isObject() && sessionText(l.body.asObject(), "action") == "changeProtocol";
  };
  size_t creates = 0;
  for (auto* peer : {&fgis(), &lab()}) {
    const std::vector<Logged> log = requests(*peer);
    std::map<int64_t, int> perConnection;
    // Counted over the whole log before any check, so that a write is caught whether the other
    // request on its connection came earlier or later.
    for (const Logged& l : log) ++perConnection[l.connection];
    size_t reads = 0;
    std::set<int64_t> readConnections;
    for (const Logged& l : log) {
      ASSERT_GT(l.connection, 0);
      if (isWrite(l)) {
        EXPECT_EQ(perConnection[l.connection], 1) << l.path << " shared connection " << l.connection;
        if (l.path == "/api/v1/rpi/common/protocols") ++creates;
      } else {
        ++reads;
        readConnections.insert(l.connection);
      }
    }
    if (peer == &lab()) {
      EXPECT_GE(reads, 2u);                      // the packages and the scans
      // Fewer connections than reads means that at least one was reused: two reads on one
      // connection pass, two on two fail.
      EXPECT_LT(readConnections.size(), reads);  // reads reuse connections
    }
  }
  // Without this count the checks on writes would also pass if no create had been logged.
  EXPECT_EQ(creates, 3u);
}

TEST(SendBatch, RowsComeFromTheReportedResultsOnly) {
  Harness h;
  lab().clear();
  fgis().clear();
  // Used up by the first create, so 12 fails and 13 goes on to the next rule.
  fgis().script(rule("POST", "/api/v1/rpi/common/protocols", json::Object{{"title", "Неверный запрос"}}, 400, 1));
  fgis().script(rule("POST", "/api/v1/rpi/common/protocols", json::Object{{"id", 9013}}, 200, 1));
  scriptHappy({12, 13});
  ASSERT_TRUE(h.run("sendProt", {12, 13}));
  auto results = h.results();
  ASSERT_EQ(results.size(), 2u);
  // The step that ran into a failure hands its technical record on to its
  // row, never to the page; a success has none.
  EXPECT_FALSE(results[0].contains("_technical"));
  EXPECT_FALSE(results[1].contains("_technical"));
  // Exactly one row per id: a straight run has no start, progress or end events.
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].ProtocolID, 12);
  EXPECT_EQ(h.events[0].Level, "danger");
  EXPECT_EQ(h.events[0].Text, sessionText(results[0], "message"));
  ASSERT_TRUE(h.events[0].Technical.has_value());
  EXPECT_EQ(h.events[0].Technical->path, "/api/v1/rpi/common/protocols");
  EXPECT_EQ(h.events[0].Technical->status, 400);
  EXPECT_EQ(h.events[1].ProtocolID, 13);
  EXPECT_EQ(h.events[1].ExternalID, 9013);
  EXPECT_EQ(h.events[1].Level, "success");
  EXPECT_FALSE(h.events[1].Technical.has_value());
}

TEST(SendBatch, ScanArchiveBeyondTheLimitIsRefusedAndLeavesNoFile) {
  Harness h;
  lab().clear();
  fgis().clear();
  // The limit is far below the 65,536 random bytes of the scan (64 << 10), so the archive exceeds
  // 4,096 bytes by itself.
  setScanArchiveLimitForTest(4096);
  // Random bytes stay beyond the limit when deflated.
  std::vector<std::pair<std::string, std::string>> big{{"12.pdf", randomBytes(64 << 10)}};
  lab().script(wireJSON(json::Object{{"method", "POST"},
                                     {"path", std::string(kSyncPath) + "/getScan/download"},
                                     {"base64", zipBase64(big)},
                                     {"contentType", "application/zip"},
                                     {"times", 1}}));
  scriptHappy({12});
  auto r = h.run("sendProt", {12});
  // Reset before the first assertion: a failed ASSERT returns from the test at once and would
  // leave the small limit to the tests that follow.
  setScanArchiveLimitForTest(0);
  ASSERT_TRUE(r);
  auto results = h.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].find("ok")->asBool());
  EXPECT_EQ(sessionText(results[0], "message"),
            "Molvex не выдал сканы протоколов. загружаемый файл превышает допустимый размер");
  // A failed download ends the protocol before the create; it is not taken as leave to send
  // without a scan.
  EXPECT_EQ(count(requests(fgis()), "POST", "/api/v1/rpi/common/protocols"), 0u);
  std::string folder = scanFolder(h.root.path());
  // The folder outlives the run, open to its owner alone, but the refused archive must not be left
  // in it.
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ((std::filesystem::status(folder).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(SendBatch, ScanArchiveEntryRules) {
  Harness h;
  lab().clear();
  fgis().clear();
  // Ignored: no extension, empty extension, a path, a non-canonical id, an
  // empty scan, a folder, an id outside the batch.
  lab().script(wireJSON(json::Object{{"method", "POST"},
                                     {"path", std::string(kSyncPath) + "/getScan/download"},
                                     {"base64", zipBase64({{"12", "a"},
                                                           {"12.", "a"},
                                                           {"a/12.pdf", "a"},
                                                           {"012.pdf", "a"},
                                                           {"13.pdf", ""},
                                                           {"12.d/", ""},
                                                           {"99.pdf", "a"},
                                                           {"12.pdf", "%PDF-1.7 twelve"}})},
                                     {"contentType", "application/zip"},
                                     {"times", 1}}));
  // 13 has no usable scan, as its entry is empty, so it needs this permission; 12 does not ask for
  // it.
  lab().script(rule("POST", std::string(kSyncPath) + "/getScan/one", json::Object{{"skip", true}}, 200, 1));
  scriptHappy({12, 13});
  ASSERT_TRUE(h.run("sendProt", {12, 13}));
  auto fgisLog = requests(fgis());
  // Of the eight entries only 12.pdf counts, which leaves a single upload for the two protocols.
  ASSERT_EQ(count(fgisLog, "POST", "/api/v1/storage/common/files"), 1u);
  for (const auto& l : fgisLog) {
    if (l.path != "/api/v1/storage/common/files") continue;
    std::string body = l.body.isString() ? l.body.asString() : "";
    EXPECT_NE(body.find("filename=12.pdf; name=file"), std::string::npos) << body;
    EXPECT_NE(body.find("Content-Type: application/pdf"), std::string::npos) << body;
    EXPECT_NE(body.find("%PDF-1.7 twelve"), std::string::npos) << body;
  }
  // 13 went without a scan after the probe allowed it.
  EXPECT_EQ(syncCount(requests(lab()), "getScan/one"), 1u);
  std::vector<json::Value> creates;
  for (const auto& l : fgisLog)
    if (l.method == "POST" && l.path == "/api/v1/rpi/common/protocols") creates.push_back(l.body);
  ASSERT_EQ(creates.size(), 2u);
  // Creates follow the list order, so index 0 belongs to 12 and index 1 to 13.
  const json::Value* scan12 = creates[0].asObject().find("requisites")->asObject().find("protocolScan");
  ASSERT_NE(scan12, nullptr);
  EXPECT_EQ(wireJSON(*scan12), R"({"id":"f-1","link":null,"name":" "})");
  // Without a scan the member is left out entirely, not sent as null.
  EXPECT_FALSE(creates[1].asObject().find("requisites")->asObject().contains("protocolScan"));

  // Two scans of one id fail every id with a package.
  lab().clear();
  fgis().clear();
  // Both names give id 12 once the extension is cut off, and the run refuses rather than pick one
  // of them.
  lab().script(wireJSON(json::Object{{"method", "POST"},
                                     {"path", std::string(kSyncPath) + "/getScan/download"},
                                     {"base64", zipBase64({{"12.pdf", "a"}, {"12.sig", "b"}})},
                                     {"contentType", "application/zip"},
                                     {"times", 1}}));
  scriptHappy({12});
  ASSERT_TRUE(h.run("sendProt", {12}));
  ASSERT_EQ(h.results().size(), 1u);
  EXPECT_EQ(sessionText(h.results()[0], "message"), "Архив содержит несколько сканов одного протокола");
}

TEST(SendBatch, SkipProbeAnswers) {
  // A JSON true in skip permits sending without a scan even when the status is 400. The text
  // "true" under skipped, a body of 70,000 bytes and a 500 with the right body all count as no
  // permission.
  struct Case {
    const char* name;
    std::string rule;
    bool sent;
  } cases[] = {
      {"400 skip", rule("POST", std::string(kSyncPath) + "/getScan/one", json::Object{{"skip", true}}, 400, 1), true},
      {"skipped as text",
       rule("POST", std::string(kSyncPath) + "/getScan/one", json::Object{{"skipped", "true"}}, 200, 1), false},
      {"a scan instead",
       wireJSON(json::Object{
           {"method", "POST"}, {"path", std::string(kSyncPath) + "/getScan/one"}, {"size", 70'000}, {"times", 1}}),
       false},
      {"500", rule("POST", std::string(kSyncPath) + "/getScan/one", json::Object{{"skip", true}}, 500, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    lab().clear();
    fgis().clear();
    // A bare null with blanks around it counts as no archive, not as a failed download, so the run
    // goes on to the probe that each case scripts.
    lab().script(R"({"method":"POST","path":"/api/laboratory/fgis/sync/getScan/download","raw":"  null ","times":1})");
    lab().script(c.rule);
    scriptHappy({12});
    ASSERT_TRUE(h.run("sendProt", {12}));
    ASSERT_EQ(h.results().size(), 1u);
    EXPECT_EQ(count(requests(fgis()), "POST", "/api/v1/rpi/common/protocols"), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_EQ(
          sessionText(h.results()[0], "message"),
          "Molvex не выдал скан и не подтвердил отправку без него. Проверьте подписанный скан протокола в Molvex");
    }
    // This holds for the permitted case too: there is no file to upload.
    EXPECT_EQ(count(requests(fgis()), "POST", "/api/v1/storage/common/files"), 0u);
  }
}

TEST(SendBatch, LaboratoryRefusalTextsAreChecked) {
  Harness h;
  lab().clear();
  fgis().clear();
  const std::string notice = staffRolesNotice();
  std::string altered = notice;
  // Changing only the last occurrence of one word leaves the rest of the notice intact, so a
  // comparison of its beginning alone would not pass this test.
  altered.replace(altered.rfind("СНИЛС"), std::string("СНИЛС").size(), "ИНН");
  // One answer covers all five ids: plain one-line text passes to the page, while markup (13) and
  // a line break (14) are replaced with a fixed text. 15 wraps the notice in an error object and
  // 16 gives the altered one as plain text.
  lab().script(rule("POST", std::string(kSyncPath) + "/getProtocol",
                    json::Object{{"res", json::Object{{"12", "Протокол не подписан руководителем"},
                                                      {"13", "<b>Ошибка</b>"},
                                                      {"14", "строка\nвторая"},
                                                      {"15", json::Object{{"error", notice}}},
                                                      {"16", altered}}}},
                    200, 1));
  // The number of 12 comes from this list, as a refused id has no package to take it from.
  lab().script(rule("POST", "/api/laboratory/fgis/protocols",
                    json::Object{{"rows", json::Array{json::Object{{"id", 12}, {"prnum", "П-12"}}}}}, 200, 1));
  scriptHappy({12});
  ASSERT_TRUE(h.run("sendProt", {12, 13, 14, 15, 16}));
  auto results = h.results();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(sessionText(results[0], "message"), "Протокол не подписан руководителем");
  EXPECT_EQ(sessionText(results[0], "protocolNumber"), "П-12");
  EXPECT_EQ(sessionText(results[1], "message"), kHiddenLaboratoryRefusal);
  EXPECT_EQ(sessionText(results[2], "message"), kHiddenLaboratoryRefusal);
  // The staff-roles notice passes whole, line breaks included; a notice
  // that is not exactly the known one is an ordinary refusal text.
  EXPECT_EQ(sessionText(results[3], "message"), notice);
  EXPECT_EQ(sessionText(results[4], "message"), kHiddenLaboratoryRefusal);
  // With no package for any id there is nothing to fetch scans for, so the archive is not
  // requested.
  EXPECT_EQ(syncCount(requests(lab()), "getScan/download"), 0u);
}

}  // namespace
}  // namespace molvex::pelorin::test
