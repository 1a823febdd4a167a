// The commands through the protocol batch driver, and the notice a
// one-record batch shows for the step's texts.
#include <gtest/gtest.h>

#include <set>

#include "pelorin/fgis/batch_notices.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/fgis/job_table.h"
#include "pelorin/fgis/publication.h"
#include "publication_fixture.h"

namespace molvex::pelorin::pubtest {
namespace {

// A boolean member that is true.
bool flag(const Message& m, std::string_view key) {
  // A missing member or one of another type gives false, so EXPECT_FALSE(flag(...)) also accepts a
  // result without the key.
  const json::Value* v = m.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

// Takes the bridge's place around runDraftChanges: job() builds a context whose callbacks record
// into sent_ and reported_, and rows() then turns the reported results into journal events the way
// the bridge does. Call rows() after the run, with the same context.
class PublicationBatch : public PublicationFixture {
 protected:
  // list is JSON text pasted into the command, so a test can pass strings and duplicates as well
  // as numbers.
  JobContext job(const std::string& command, const std::string& list) {
    JobContext j;
    j.session = session_;
    j.name = command;
    auto data = decodeJSON(R"({"cmd":")" + command + R"(","list":)" + list + R"(,"messID":"m-1"})");
    j.data = data->asObject();
    j.emit = [this](const Message& m) { sent_.push_back(m); };
    j.protocolResult = [this](int64_t id, const ProtocolResult& r) { reported_.emplace_back(id, r); };
    // The driver reports its messages and results only; the bridge journals them.
    j.event = [](const Event& e) { ADD_FAILURE() << "the driver journalled by itself: " << e.Text; };
    return j;
  }
  // The journal rows the bridge makes of the reported results: one per
  // listed id, from its first result.
  std::vector<Event> rows(const JobContext& j) const {
    const Event base = newBridgeEvent(j.session.get(), j.name);
    auto ids = protocolIDs(j.data.find("list"));
    // erase gives 1 the first time a listed id is reported and 0 afterwards or for an id not
    // listed, so two results for 7 make one row.
    std::set<int64_t> pending(ids.begin(), ids.end());
    std::vector<Event> out;
    for (const auto& [id, r] : reported_)
      if (pending.erase(id) > 0)
        out.push_back(protocolJournalEvent(id, r, base, jobTable().jobs.at(base.Command).journal));
    return out;
  }
  std::vector<Message> sent(const std::string& cmd) const {
    std::vector<Message> out;
    for (const auto& m : sent_)
      if (sessionText(m, "cmd") == cmd) out.push_back(m);
    return out;
  }
  std::vector<Message> sent_;
  std::vector<std::pair<int64_t, ProtocolResult>> reported_;
};

TEST_F(PublicationBatch, RemovalWithALegacyAcknowledgement) {
  // The two rules change the laboratory's answers for record 9 only; the 503 keeps getInfo from
  // confirming that its link is gone. 7 keeps the normal answers.
  ASSERT_TRUE(lab_->script(R"({"method":"LAB:remove","path":"*/laboratory/fgis/sync","id":9,"raw":""})"));
  ASSERT_TRUE(
      lab_->script(R"({"method":"LAB:getInfo","path":"*/laboratory/fgis/sync","id":9,"status":503,"body":{}})"));
  // Ids are accepted as numbers or as text. The repeated 7 is dropped and "07" adds no record, so
  // four entries give two results.
  JobContext j = job("removeProt", "[7, \"9\", 7, \"07\"]");
  ASSERT_TRUE(runDraftChanges(j));

  auto results = sent("protocolResult");
  ASSERT_EQ(results.size(), 2u);
  // Comparing the whole message also rules out extra members, such as legacyAck on the confirmed
  // removal.
  EXPECT_EQ(results[0], (Message{{"cmd", "protocolResult"},
                                 {"operation", "removeProt"},
                                 {"id", 7},
                                 {"ok", true},
                                 {"externalId", 7},
                                 {"protocolNumber", "П-7"},
                                 {"message", "Черновик удалён во ФГИС, связь в Molvex снята"}}));
  EXPECT_EQ(sessionText(results[1], "id"), "9");
  EXPECT_TRUE(flag(results[1], "legacyAck"));
  EXPECT_TRUE(flag(results[1], "ok"));
  EXPECT_EQ(sent("removeRow").size(), 2u);
  EXPECT_EQ(sent("getDraft").size(), 1u);
  EXPECT_FALSE(receipt("removeProt", 7));
  ASSERT_TRUE(receipt("removeProt", 9));
  // The receipt of 9 stays because the laboratory didn't confirm that the link was removed; 7
  // needs none any more.
  EXPECT_EQ(receipt("removeProt", 9)->phase, "confirmed");
  // For each record the card is read, deleted and read again to see that it is gone, and the first
  // record is finished before the second begins.
  EXPECT_EQ(fgisRequests(), (std::vector<std::string>{
                                "GET " + kCard, "DELETE " + kCard, "GET " + kCard, "GET /api/v1/rpi/common/protocols/9",
                                "DELETE /api/v1/rpi/common/protocols/9", "GET /api/v1/rpi/common/protocols/9"}));
  // Journal rows name the FGIS record.
  auto journal = rows(j);
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& e : journal) {
    EXPECT_EQ(e.Command, "removeProt");
    // The ids in this command's list are those of FGIS records, so the row carries them in
    // ExternalID and leaves ProtocolID at 0.
    EXPECT_EQ(e.ProtocolID, 0);
  }
  EXPECT_EQ(journal[0].ExternalID, 7);
  EXPECT_EQ(journal[0].Level, "success");
  EXPECT_EQ(journal[1].ExternalID, 9);
  EXPECT_TRUE(journal[1].LegacyAck);
  // ok is true, yet the row is a warning, so the unconfirmed link stays visible in the journal.
  EXPECT_EQ(journal[1].Level, "warning");
}

TEST_F(PublicationBatch, UncertainPublicationKeepsTheDraftList) {
  // A 500 after a publication request doesn't tell whether FGIS carried it out, so the result must
  // be uncertain and not a refusal.
  ASSERT_TRUE(fgis_->script(R"({"method":"POST","path":")" + kCard + R"(/send","status":500,"body":{},"times":1})"));
  JobContext j = job("publicPro", "[7]");
  ASSERT_TRUE(runDraftChanges(j));
  auto results = sent("protocolResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(flag(results[0], "uncertain"));
  EXPECT_FALSE(flag(results[0], "ok"));
  // The technical record of the failed send goes to the journal only.
  EXPECT_FALSE(results[0].contains("_technical"));
  // The record may still be a draft, so its row is not removed and the page gets no getDraft
  // either.
  EXPECT_TRUE(sent("removeRow").empty());
  EXPECT_TRUE(sent("getDraft").empty());
  auto progress = sent("editMessage");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(sessionText(progress.back(), "mess"),
            "Подтверждено 0 из 1. Запись ФГИС ID 7. ФГИС не подтвердила результат по черновику. Повторный запуск "
            "начнётся со сверки. HTTP 500");
  // The journal row carries the technical record of the failed send.
  auto journal = rows(j);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal[0].Uncertain);
  ASSERT_TRUE(journal[0].Technical.has_value());
  EXPECT_EQ(journal[0].Technical->path, kCard + "/send");
  EXPECT_EQ(journal[0].Technical->status, 500);
}

// The second record's publication goes over a connection the first one
// left open; FGIS takes it and the connection dies. It is sent once.
TEST_F(PublicationBatch, APublicationIsSentOnceWhenTheConnectionDies) {
  ASSERT_TRUE(
      fgis_->script(R"({"method":"POST","path":")" + kCard + R"(/send","reset":true,"commit":true,"times":1})"));
  JobContext j = job("publicPro", "[5, 7]");
  ASSERT_TRUE(runDraftChanges(j));
  // The list is exact: a resend would appear as a third entry, and so would a check of the card
  // within the same run.
  EXPECT_EQ(fgisRequests(),
            (std::vector<std::string>{"POST /api/v1/rpi/common/protocols/5/send", "POST " + kCard + "/send"}));
  auto results = sent("protocolResult");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(flag(results[0], "ok"));
  EXPECT_TRUE(flag(results[1], "uncertain"));
  ASSERT_TRUE(receipt("publicPro", 7));
  // The pending receipt is what lets the next run start with a check instead of publishing 7
  // again.
  EXPECT_EQ(receipt("publicPro", 7)->phase, "pending");
}

TEST_F(PublicationBatch, JournalBusyLeavesEveryRecordNotStarted) {
  // held keeps the receipt journal open until the test ends; released before the run, it would let
  // the batch proceed.
  auto held = openReceipts(*session_);
  ASSERT_TRUE(held);
  JobContext j = job("publicPro", "[7, 8]");
  ASSERT_TRUE(runDraftChanges(j));
  auto results = sent("protocolResult");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(sessionText(r, "message"), "Для этого подключения уже выполняется операция");
    EXPECT_TRUE(flag(r, "notStarted"));
  }
  // The busy journal is noticed before the first request, so FGIS is left untouched.
  EXPECT_EQ(fgisRequests(), std::vector<std::string>{});
}

// The one-record notice for the step's own texts: whether the subject shows
// the id, and the 200-character limit.
TEST(PublicationNotice, OneRecord) {
  // Lengths are in characters, not bytes. A shortened notice still fills the limit: 18 for the
  // subject, 46 and 97 for the message, 1 for the ellipsis and 38 for this tail make 200.
  const std::string tail = " Подробности в журнале Molvex Pelorin.";             // 38 characters
  const std::string refused = "ФГИС отклонила изменение черновика. HTTP 422. ";  // 46 characters
  // For a message that fits, the subject gives the number if there is one, else the id. Next to a
  // number the id is added in brackets only when the message doesn't name it; with no number and
  // the id in the message, the subject is dropped altogether.
  struct Case {
    std::string operation;
    int64_t id;
    std::string number;
    std::string message;
    std::string notice;
  } cases[] = {
      {"publicPro", 7, "", "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки. HTTP 500",
       "Запись ФГИС ID 7. ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки. HTTP 500"},
      {"removeProt", 7, "П-7", "Во ФГИС запись 7 не является черновиком",
       "Запись ФГИС № П-7. Во ФГИС запись 7 не является черновиком"},
      {"publicPro", 12, "П-12", "ФГИС опубликовал запись 12, но Molvex не подтвердил статус",
       "Запись ФГИС № П-12. ФГИС опубликовал запись 12, но Molvex не подтвердил статус"},
      {"removeProt", 7, "", "Molvex сохраняет связь с удалённым черновиком ФГИС 7",
       "Molvex сохраняет связь с удалённым черновиком ФГИС 7"},
      {"removeProt", 7, "П-7", "ФГИС отклонила изменение черновика. HTTP 403",
       "Запись ФГИС № П-7 (ID 7). ФГИС отклонила изменение черновика. HTTP 403"},
      // "Запись ФГИС ID 7. " is 18 characters: 182 more fit exactly, 183 do not.
      {"publicPro", 7, "", refused + std::string(136, 'x'), "Запись ФГИС ID 7. " + refused + std::string(136, 'x')},
      {"publicPro", 7, "", refused + std::string(137, 'x'),
       "Запись ФГИС ID 7. " + refused + std::string(97, 'x') + "…" + tail},
      // Shortened, a reason that names the id keeps the id in the subject.
      {"removeProt", 7, "П-7", "Во ФГИС запись 7 не является черновиком. " + std::string(200, 'y'),
       "Запись ФГИС № П-7 (ID 7). Во ФГИС запись 7 не является черновиком. " + std::string(94, 'y') + "…" + tail},
  };
  for (const auto& c : cases) {
    Message result{{"cmd", "protocolResult"},
                   {"operation", c.operation},
                   {"id", static_cast<long long>(c.id)},
                   {"ok", false},
                   {"message", c.message}};
    if (!c.number.empty()) result.set("protocolNumber", c.number);
    EXPECT_EQ(protocolNoticeDetails(&result, 1, 0, 0, 0), c.notice) << c.message;
  }
}

}  // namespace
}  // namespace molvex::pelorin::pubtest
