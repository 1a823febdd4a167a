// Create replies whose body breaks off after the status and headers came,
// through the real transport (TLS with the test CA) and a real bridge: the
// status stands whatever happens to the body, and the next run starts from
// what that status means.
#include <gtest/gtest.h>

#include "protocol_harness.h"

namespace molvex::pelorin::test {
namespace {

const std::string kCreate = "/api/v1/rpi/common/protocols";
const std::string kSearch = "/api/v1/rpi/common/showcases/get";
const std::string kCutJSON = "Тело скрыто: ответ содержит неполный или некорректный JSON.";

// The create answers with the head, "X-Request-ID: cut-<status>" and only
// the first 8 bytes of its JSON body, then the connection is reset.
std::string cutCreate(int status, bool chunked) {
  json::Value body =
      status == 200
          ? json::Value(json::Object{{"id", 9012}})
          : json::Value(json::Object{
                {"errors", json::Array{json::Object{{"field", "protocolNumber"}, {"message", "Неверный номер"}}}}});
  return wireJSON(json::Object{{"method", "POST"},
                               {"path", kCreate},
                               {"status", status},
                               {"body", body},
                               {"headers", json::Object{{"X-Request-ID", "cut-" + std::to_string(status)}}},
                               {"cut", 8},
                               {"chunked", chunked},
                               {"times", 1}});
}

std::vector<Message> withCmd(const std::vector<Message>& all, const std::string& cmd) {
  std::vector<Message> out;
  for (const auto& m : all)
    if (sessionText(m, "cmd") == cmd) out.push_back(m);
  return out;
}

TEST(CutReplies, TheStatusStandsWhateverHappensToTheBody) {
  struct Case {
    int status;
    const char* text;       // the result of protocol 12
    bool uncertain;         // the receipt stays "pending"
    bool expires;           // the FGIS session ends; protocol 13 never starts
    size_t createsNextRun;  // 1: handled like any id without a receipt
  } cases[] = {
      {200,
       "ФГИС не подтвердила создание черновика. сервер вернул некорректный JSON. Повторный запуск начнётся со "
       "сверки",
       true, false, 0},
      {401, "ФГИС отклонила создание черновика (HTTP 401)", false, true, 1},
      {422, "ФГИС отклонила создание черновика (HTTP 422)", false, false, 1},
  };
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (chunked ? " chunked" : " by length"));
      Harness h;
      lab().clear();
      fgis().clear();
      fgis().script(cutCreate(c.status, chunked));
      scriptHappy({12, 13});
      const std::vector<int64_t> ids = c.expires ? std::vector<int64_t>{12, 13} : std::vector<int64_t>{12};
      if (c.expires) {
        // The bridge ends the session after the job: the page hears it.
        ASSERT_NO_FATAL_FAILURE(h.runThroughBridge("sendProt", ids, "changeStatus", "session_is_over"));
      } else {
        ASSERT_NO_FATAL_FAILURE(h.runThroughBridge("sendProt", ids));
      }

      // The result text and flags.
      auto results = h.results();
      ASSERT_EQ(results.size(), ids.size());
      EXPECT_FALSE(results[0].find("ok")->asBool());
      EXPECT_EQ(sessionText(results[0], "message"), c.text);
      EXPECT_EQ(results[0].contains("uncertain"), c.uncertain);
      EXPECT_EQ(count(requests(fgis()), "POST", kCreate), 1u);

      // The receipt: kept as "pending" without an id after an unreadable
      // 200, dropped after a refusal.
      ReceiptMap after = h.journal();
      if (c.uncertain) {
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(
            after.begin()->second,
            (SyncReceipt{.phase = "pending", .externalId = 0, .scanId = "f-1", .number = kNumber, .date = kDate}));
      } else {
        EXPECT_TRUE(after.empty());
      }

      // The expiry: the session is over, the rest of the batch never goes
      // to FGIS, and the page is told.
      if (c.expires) {
        EXPECT_EQ(h.session->expired.load(), 1u);
        EXPECT_TRUE(results[1].contains("notStarted"));
        EXPECT_EQ(sessionText(results[1], "message"), "Сессия ФГИС истекла. Подключитесь к ФГИС повторно");
        auto errors = withCmd(h.messages, "error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(sessionText(errors[0], "mess"), "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение");
      } else {
        EXPECT_EQ(h.session->expired.load(), 0u);
        EXPECT_TRUE(withCmd(h.messages, "error").empty());
      }

      // The journal row: the technical record and the captured create keep
      // the status and the request id of the head; the body shows as cut.
      const Event* row = nullptr;
      for (const auto& e : h.events)
        if (e.ProtocolID == 12) row = &e;
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->Text, c.text);
      ASSERT_TRUE(row->Technical.has_value());
      EXPECT_EQ(row->Technical->method, "POST");
      EXPECT_EQ(row->Technical->path, kCreate);
      EXPECT_EQ(row->Technical->status, c.status);
      EXPECT_EQ(row->Technical->requestID, "cut-" + std::to_string(c.status));
      EXPECT_EQ(row->Technical->contentType, "application/json");
      ASSERT_FALSE(row->Exchanges.empty());
      const FGISExchange& create = row->Exchanges.back();
      EXPECT_EQ(create.technical.path, kCreate);
      EXPECT_EQ(create.technical.status, c.status);
      EXPECT_EQ(create.technical.requestID, "cut-" + std::to_string(c.status));
      EXPECT_EQ(create.responseBody, kCutJSON);

      // The next run, after a new connection: a refusal left nothing, so the
      // draft is created; the unreadable 200 is reconciled by search.
      lab().clear();
      fgis().clear();
      scriptHappy({12});
      ASSERT_NO_FATAL_FAILURE(h.runThroughBridge("sendProt", {12}));
      auto next = h.results();
      ASSERT_EQ(next.size(), 1u);
      EXPECT_TRUE(next[0].find("ok")->asBool()) << sessionText(next[0], "message");
      EXPECT_EQ(sessionText(next[0], "message"), "Черновик подтверждён во ФГИС и связан с протоколом в Molvex");
      EXPECT_EQ(sessionText(next[0], "externalId"), "9012");
      auto fgisLog = requests(fgis());
      EXPECT_EQ(count(fgisLog, "POST", kCreate), c.createsNextRun);
      EXPECT_EQ(count(fgisLog, "POST", kSearch), c.uncertain ? 1u : 0u);
      EXPECT_TRUE(h.journal().empty());
    }
  }
}

}  // namespace
}  // namespace molvex::pelorin::test
