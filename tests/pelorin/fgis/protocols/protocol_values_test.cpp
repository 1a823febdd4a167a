// The small readers of the protocol commands, and the batch driver over
// scripted steps.
#include <gtest/gtest.h>

#include <set>

#include "pelorin/bridge/bridge.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/fgis/job_table.h"
#include "pelorin/fgis/protocol_batch.h"
#include "pelorin/fgis/send_pipeline.h"
#include "pelorin/session/session.h"
#include "support/tempdir.h"

namespace molvex::pelorin {
namespace {

// A bad literal marks the test failed and gives a default value, because a function that returns a
// value cannot use the fatal assertions.
json::Value J(const std::string& text) {
  auto v = decodeJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// An id is a positive whole number in plain decimal digits, given as a number or as text with
// optional spaces around it. Signs, leading zeros, fractions and exponents are refused, even where
// the value would be whole, as in 5.0 or 1e3. Zero stands for "no id". The largest 64-bit value
// passes, and one more gives 0 instead of wrapping round.
TEST(ProtocolValues, ProtocolID) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {{"5", 5},
               {"\"5\"", 5},
               {"\" 12 \"", 12},
               {"\"05\"", 0},
               {"\"+5\"", 0},
               {"5.0", 0},
               {"1e3", 0},
               {"-3", 0},
               {"0", 0},
               {"\"abc\"", 0},
               {"true", 0},
               {"null", 0},
               {"[5]", 0},
               {"9223372036854775807", 9223372036854775807},
               {"9223372036854775808", 0}};
  for (const auto& c : cases) EXPECT_EQ(protocolID(J(c.json)), c.want) << c.json;
  EXPECT_EQ(protocolID(nullptr), 0);
  // The number 5 and the text "5" are one id and are kept once, at the first place; the unusable
  // entries are dropped without failing the list, which leaves 5 and 7.
  json::Value list = J(R"([5, "5", "05", -3, "abc", 7])");
  EXPECT_EQ(protocolIDs(&list), (std::vector<int64_t>{5, 7}));
  json::Value notList = J(R"({"a":5})");
  EXPECT_TRUE(protocolIDs(&notList).empty());
}

TEST(ProtocolValues, ReplyTests) {
  // The second test is the stricter one: in this table it fails whatever the first fails, and also
  // replies with filled violations, errors or fieldErrors. Empty text, false and null in "error"
  // mean no error, while the number 0 and an empty object count as one. A status counts from 400
  // up, also when written as text, so 399 passes and "400" fails; of the words, "FAILED" fails and
  // "ok" does not.
  struct Case {
    const char* json;
    bool failed;
    bool fgisFailed;
  } cases[] = {
      {R"({"ok":true,"error":""})", false, false},
      {R"({"error":0})", true, true},
      {R"({"error":false})", false, false},
      {R"({"error":null})", false, false},
      {R"({"error":{}})", true, true},
      {R"({"status":"FAILED"})", true, true},
      {R"({"status":399})", false, false},
      {R"({"status":"400"})", true, true},
      {R"({"status":"ok"})", false, false},
      {R"({"success":false})", true, true},
      {R"({"data":{"violations":["x"]}})", false, true},
      {R"({"errors":[]})", false, false},
      {R"({"errors":{"a":1}})", false, true},
      {R"({"fieldErrors":"x"})", false, true},
      {R"({"errors":"0"})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocolReplyFailed(J(c.json)), c.failed) << c.json;
    EXPECT_EQ(fgisProtocolReplyFailed(J(c.json)), c.fgisFailed) << c.json;
  }
}

// This is not a plain test for the 4xx range: 409 and 429 are left out, as are the server errors
// and a failure that has no HTTP status at all. Widening the range would turn those into refusals.
TEST(ProtocolValues, WriteRefused) {
  for (int s : {400, 401, 403, 404, 405, 413, 415, 422}) EXPECT_TRUE(protocolWriteRefused(httpError(s))) << s;
  for (int s : {409, 500, 502, 503, 429}) EXPECT_FALSE(protocolWriteRefused(httpError(s))) << s;
  EXPECT_FALSE(protocolWriteRefused(Error("сбой соединения")));
}

TEST(ProtocolValues, RequestErrorComposition) {
  HTTPError he{422, Message{{"message", "Номер занят"}}};
  // The text is built as the head, then the status in brackets, then the detail from the response
  // body.
  Error e = protocolRequestError("Molvex не подготовил пакеты протоколов", httpError(422), &he, nullptr);
  EXPECT_EQ(e.text(), "Molvex не подготовил пакеты протоколов (HTTP 422). Номер занят");
  // Laboratory details: the listed keys in order, repeats once.
  json::Value reply = J(R"({"mess":"Б","error":"А","title":"А"})");
  // The reply lists "mess" first, yet the text of "error" leads. "title" repeats that text and is
  // dropped, so the two details are "А" and then "Б".
  EXPECT_EQ(protocolRequestError("Molvex отказал", std::nullopt, nullptr, &reply).text(), "Molvex отказал. А. Б");
  // Unfit laboratory details are left out; the cause stays reachable.
  Error cause("сбой соединения");
  json::Value markup = J(R"({"error":"<script>"})");
  Error withCause = protocolRequestError("Molvex отказал", cause, nullptr, &markup);
  // With the markup left out there is no detail, so the cause's own text takes its place.
  EXPECT_EQ(withCause.text(), "Molvex отказал. сбой соединения");
  EXPECT_TRUE(withCause.is(cause));
  // An HTTP error without readable body: the head alone, the cause dropped.
  HTTPError empty{500, {}};
  // The status is already in the head, so the text of the HTTP cause is not added after it.
  EXPECT_EQ(protocolRequestError("ФГИС отклонила создание черновика", httpError(500), &empty, nullptr).text(),
            "ФГИС отклонила создание черновика (HTTP 500)");
}

TEST(ProtocolValues, Dates) {
  // ISO and day-first dates both come out in ISO form, and a time after "T" or a space is cut off.
  // The day has to exist: 29.02 passes in 2024, a leap year, and gives empty text in 2023.
  // Unpadded parts, slashes and stray characters after the date also give empty text.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"2024-03-05T10:00:00Z", "2024-03-05"},
               {"05.03.2024 10:00", "2024-03-05"},
               {"2024-03-05", "2024-03-05"},
               {"29.02.2024", "2024-02-29"},
               {"29.02.2023", ""},
               {"2024-3-5", ""},
               {"31.02.2024", ""},
               {"05/03/2024", ""},
               {"2024-03-05x", ""},
               {"", ""}};
  for (const auto& c : cases) {
    json::Value v(c.in);
    EXPECT_EQ(protocolDate(&v), c.want) << c.in;
  }
  // A blank top-level sendDate does not block the one in requisites, which is used after trimming.
  // Numbers are not taken as dates in either place.
  EXPECT_EQ(protocolPublishDate(J(R"({"sendDate":"  ","requisites":{"sendDate":" 2024-01-01 "}})")), "2024-01-01");
  EXPECT_EQ(protocolPublishDate(J(R"({"sendDate":1,"requisites":{"sendDate":2}})")), "");
  // The route has no leading slash, and the FGISBase set in this file ends with one.
  EXPECT_EQ(protocolRoute(42), "api/v1/rpi/common/protocols/42");
}

TEST(ProtocolValues, PreparedPackages) {
  // Gives the error text, or "ok" when the package was accepted, so that each case below is one
  // comparison.
  auto text = [](const std::string& j) {
    json::Value v = J(j);
    auto p = preparedProtocol(&v);
    return p.err ? p.err->text() : std::string("ok");
  };
  EXPECT_EQ(text(R"({"requisites":{"protocolNumber":"1"},"ALUserInfo":{}})"), "ok");
  EXPECT_EQ(text(R"({"requisites":{"protocolNumber":"1"},"ALUserInfo":null})"),
            "В подготовленном пакете Molvex отсутствуют сведения об аккредитованной лаборатории");
  EXPECT_EQ(text(R"({"requisites":{},"ALUserInfo":{}})"), "В подготовленном пакете Molvex отсутствует номер протокола");
  // An explicit "ok":false wins over a package that is otherwise complete.
  EXPECT_EQ(text(R"({"ok":false,"requisites":{"protocolNumber":"1"},"ALUserInfo":{}})"),
            "Molvex отклонил подготовку протокола без пояснения");
  EXPECT_EQ(text(R"({"error":"Нет подписи"})"), "Нет подписи");
  // An empty object and a blank text both count as no protocol returned, and share one message.
  EXPECT_EQ(text(R"({})"),
            "Molvex не вернул протокол в ответе на подготовку. Проверьте статус протокола и "
            "наличие связи с ФГИС в Molvex");
  EXPECT_EQ(text(R"("   ")"),
            "Molvex не вернул протокол в ответе на подготовку. Проверьте статус протокола и "
            "наличие связи с ФГИС в Molvex");
}

// The driver over a step the test scripts.
class Driver : public ::testing::Test {
 protected:
  // The session has no client and its addresses are placeholders, since the scripted steps make no
  // requests. Root, organization and addresses are still needed, because the driver opens a
  // receipt journal for this session.
  void SetUp() override {
    session_ = std::make_shared<Session>();
    session_->Root = dir_.path();
    session_->Organization = Message{{"id", "77"}};
    session_->API = "http://127.0.0.1:1/api/";
    session_->FGISBase = "https://127.0.0.1:2/";
    job_.session = session_;
    job_.emit = [this](const Message& m) { messages_.push_back(m); };
    job_.protocolResult = [this](int64_t id, const ProtocolResult& r) { reported_.emplace_back(id, r); };
    // The driver reports its messages and results only; the bridge journals them.
    job_.event = [](const Event& e) { ADD_FAILURE() << "the driver journalled by itself: " << e.Text; };
  }
  // The list is pasted in as raw JSON, so a test can also pass null or a plain text. Messages and
  // results add up over several runs in one test; nothing here clears them.
  Result<void> run(const std::string& name, const std::string& list, std::function<ProtocolOutcome(int64_t)> step) {
    job_.name = name;
    job_.data = J(R"({"cmd":")" + name + R"(","messID":7,"list":)" + list + "}").asObject();
    // Stands in for the preparation stage: it ignores the ids, receipts and progress it is given
    // and hands back the scripted step alone.
    return runProtocolBatch(job_, [step](JobContext&, const std::vector<int64_t>&, SyncReceipts&,
                                         const ProtocolProgress&) { return ProtocolBatchSteps{.step = step}; });
  }
  // The journal rows the bridge makes of the reported results.
  std::vector<Event> rows() {
    // Follows the same rule as Harness::run: the first result of a listed id makes the row, later
    // ones are ignored.
    const Event base = newBridgeEvent(session_.get(), job_.name);
    std::set<int64_t> pending;
    for (int64_t id : protocolIDs(job_.data.find("list"))) pending.insert(id);
    std::vector<Event> out;
    for (const auto& [id, r] : reported_)
      if (pending.erase(id) > 0)
        out.push_back(protocolJournalEvent(id, r, base, jobTable().jobs.at(base.Command).journal));
    return out;
  }
  std::vector<Message> of(const std::string& cmd) {
    std::vector<Message> out;
    for (const auto& m : messages_)
      if (sessionText(m, "cmd") == cmd) out.push_back(m);
    return out;
  }
  // Declared first and so destroyed last, after the session and job that use the directory.
  test::TempDir dir_;
  std::shared_ptr<Session> session_;
  JobContext job_;
  std::vector<Message> messages_;
  std::vector<std::pair<int64_t, ProtocolResult>> reported_;
};

TEST_F(Driver, NoIDsSendNothing) {
  // Each of these lists leaves no usable id: an empty one, a text instead of an array, entries
  // that are all invalid, and null.
  for (const char* list : {"[]", "\"5\"", "[0,\"05\",-1]", "null"}) {
    auto r = run("sendProt", list, [](int64_t) { return ProtocolOutcome{}; });
    ASSERT_FALSE(r) << list;
    EXPECT_EQ(r.error().text(), "Выберите протоколы для обработки");
  }
  // Checked after the loop because the messages add up, so one look covers the four runs.
  EXPECT_TRUE(messages_.empty());
}

TEST_F(Driver, CancelledAfterTheFirstOfFour) {
  auto r = run("sendProt", "[1,2,3,4]", [this](int64_t id) {
    // Cancels while the first step is still running. That step's result is kept, and the three ids
    // after it are not begun. The fixture is new for each test, so the cancelled state does not
    // carry over.
    job_.ctx.cancel();
    return ProtocolOutcome{.number = "N" + std::to_string(id), .externalID = 100};
  });
  // A stopped batch still returns success: the stop shows in the results and the summary, not in
  // the return value.
  ASSERT_TRUE(r);
  auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].find("ok")->asBool());
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(results[i].find("ok")->asBool());
    EXPECT_TRUE(results[i].contains("notStarted"));
    EXPECT_FALSE(results[i].contains("externalId"));
    EXPECT_FALSE(results[i].contains("_technical"));
    EXPECT_EQ(sessionText(results[i], "message"), "Обработка остановлена до начала работы с этим протоколом");
  }
  // One row per id: the result of 1 and three not started.
  auto journal = rows();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].ProtocolID, 1);
  EXPECT_EQ(journal[0].ExternalID, 100);
  EXPECT_EQ(journal[0].ProtocolNumber, "N1");
  EXPECT_EQ(journal[0].Level, "success");
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(journal[i].NotStarted);
  EXPECT_EQ(of("setData").size(), 3u);
  auto edits = of("editMessage");
  EXPECT_EQ(sessionText(edits.back(), "notStarted"), "3");
  // One of four ids was done, so progress stays at 25; ids that were not started do not move it.
  EXPECT_EQ(sessionText(edits.back(), "proc"), "25");
  EXPECT_EQ(sessionText(edits.back(), "messID"), "7");
  EXPECT_EQ(sessionText(edits.back(), "mess"),
            "Отправлено 1 из 4. Пропущено: 3. Результаты по каждому протоколу в журнале Molvex Pelorin.");
}

// Id 5 succeeds with the older acknowledgement, 6 fails with an uncertain outcome and stops the
// batch, and 7 is reported without its step being called, hence two calls for three results.
TEST_F(Driver, JournalStopAndRemovalCounters) {
  int calls = 0;
  auto r = run("removeProt", "[5,6,7]", [&](int64_t id) {
    ++calls;
    if (id == 5) return ProtocolOutcome{.legacyACK = true};
    return ProtocolOutcome{.err = Error("Не удалось сохранить журнал сверки"), .uncertain = true, .stopBatch = true};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 2);
  auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].contains("legacyAck"));
  // The step set no external id; for a removal the listed id is itself the external one.
  EXPECT_EQ(sessionText(results[0], "externalId"), "5");
  EXPECT_TRUE(results[1].contains("uncertain"));
  EXPECT_EQ(sessionText(results[2], "message"),
            "Обработка остановлена из-за ошибки локального журнала сверки. Не удалось сохранить журнал сверки");
  auto summary = of("editMessage").back();
  // The older acknowledgement counts as succeeded but not as confirmed, so the text says 0 of 3
  // while the counter says 1. Just the start of the text is compared, cut by its length in bytes.
  EXPECT_EQ(sessionText(summary, "mess").substr(0, std::string("Подтверждено 0 из 3.").size()), "Подтверждено 0 из 3.");
  EXPECT_EQ(sessionText(summary, "succeeded"), "1");
  EXPECT_EQ(sessionText(summary, "failed"), "1");
  EXPECT_EQ(sessionText(summary, "notStarted"), "1");
  EXPECT_TRUE(summary.contains("legacyAck"));
  EXPECT_TRUE(summary.contains("uncertain"));
  // Rows leave the page for successes alone, so the failed 6 and the untouched 7 remain.
  EXPECT_EQ(of("removeRow").size(), 1u);
  EXPECT_TRUE(of("getDraft").empty());  // an uncertain outcome: no refresh
}

TEST_F(Driver, BusyJournalStartsNothing) {
  // Holds the receipt journal of this same session. It has to stay open through the run, because
  // that is what makes the driver's own opening fail.
  auto held = openReceipts(*session_);
  ASSERT_TRUE(held);
  int calls = 0;
  ASSERT_TRUE(run("publicPro", "[5,6]", [&](int64_t) {
    ++calls;
    return ProtocolOutcome{};
  }));
  EXPECT_EQ(calls, 0);
  auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(sessionText(results[0], "message"), "Для этого подключения уже выполняется операция");
  EXPECT_EQ(sessionText(of("editMessage").back(), "notStarted"), "2");
  // Nothing was started, so no outcome is in doubt and the draft list is still refreshed, unlike
  // after the uncertain removal above.
  EXPECT_EQ(of("getDraft").size(), 1u);
  auto journal = rows();
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& e : journal) {
    EXPECT_TRUE(e.NotStarted);
    EXPECT_EQ(e.Level, "warning");
    EXPECT_EQ(e.Text, "Для этого подключения уже выполняется операция");
  }
  // For publishing, too, the listed ids are the external ones, so even rows that were not started
  // carry them.
  EXPECT_EQ(journal[0].ExternalID, 5);
  EXPECT_EQ(journal[1].ExternalID, 6);
}

TEST_F(Driver, AllSucceedAndProgressIsEscaped) {
  ASSERT_TRUE(run("sendProt", "[1,2,3]", [](int64_t id) { return ProtocolOutcome{.externalID = id + 10}; }));
  auto summary = of("editMessage").back();
  EXPECT_EQ(sessionText(summary, "mess"), "Отправлено 3 из 3.");
  EXPECT_EQ(sessionText(summary, "color"), "success");
  EXPECT_EQ(sessionText(summary, "hide"), "3000");
  EXPECT_EQ(sessionText(summary, "proc"), "100");
  // Both kinds of quotes become numeric references, so the text can also stand inside an
  // attribute.
  EXPECT_EQ(escapeProgressText(R"(a&b<c>'d")"), "a&amp;b&lt;c&gt;&#39;d&#34;");
  // Credentials never reach the page.
  session_->fgisHeaders = {{"Authorization", "Bearer top-secret-1"}};
  // The first run's messages are dropped so that index 0 below is the result of the second run.
  messages_.clear();
  ASSERT_TRUE(
      run("sendProt", "[1]", [](int64_t) { return ProtocolOutcome{.err = Error("ключ top-secret-1 отклонён")}; }));
  // The header value starts with a scheme word, but the error quotes the key alone; the key has to
  // be hidden without that word in front of it.
  EXPECT_EQ(sessionText(of("protocolResult")[0], "message"), "ключ [скрыто] отклонён");
}

}  // namespace
}  // namespace molvex::pelorin
