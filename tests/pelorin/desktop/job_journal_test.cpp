// The journal of a job without a bridge: what a job that never ran leaves,
// and the exchanges of a row.
#include "pelorin/desktop/job_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelorin/fixture/bridge_page.h"
#include "pelorin/session/capture.h"

namespace molvex::pelorin {
namespace {

// Flattens a row to one comparable line: command, level, text, protocol id, external id, then "n"
// if it never started. A refused protocol 5 reads "sendProt|warning|Нет|5|0|n".
std::string describe(const Event& e) {
  return e.Command + "|" + e.Level + "|" + e.Text + "|" + std::to_string(e.ProtocolID) + "|" +
         std::to_string(e.ExternalID) + "|" + (e.NotStarted ? "n" : "");
}

TEST(JobJournal, AJobThatNeverRan) {
  JobSpec protocols{.journal = JournalKind::Protocols};
  JobSpec records{.journal = JournalKind::FGISProtocols};
  JobSpec plain;
  JobSpec silent{.journal = JournalKind::None};
  // A job with its own unstarted hook decides its rows itself: here one row, whatever the list
  // holds. The hook sets no level, yet the expected row has "danger" when the job was admitted and
  // a blank level when it was refused.
  JobSpec items{.journal = JournalKind::Equipment,
                .unstarted = [](const Message&, const Error& err, const Event& base, const JobRecord& record) {
                  Event e = base;
                  e.EquipmentID = 4;
                  e.ExternalID = 4;
                  e.Text = err.text();
                  record(e);
                }};
  struct Case {
    const char* name;
    // Held by reference, so the specs above must outlive the cases.
    const JobSpec& spec;
    bool admitted;
    std::vector<std::string> rows;
  };
  // Four entries give two rows, for 5 and 6: the strings "5" and "05" add none of their own.
  const Message data{{"list", json::Array{5, "5", "05", 6}}};
  const std::string e = "Нет";
  // The journal kind decides where a list id lands: Protocols puts 5 in ProtocolID ("5|0"),
  // FGISProtocols in ExternalID ("0|5").
  const std::vector<Case> cases = {
      {"sendProt", protocols, true, {"sendProt|warning|" + e + "|5|0|n", "sendProt|warning|" + e + "|6|0|n"}},
      {"sendProt", protocols, false, {"sendProt|warning|" + e + "|5|0|n", "sendProt|warning|" + e + "|6|0|n"}},
      {"publicPro", records, true, {"publicPro|warning|" + e + "|0|5|n", "publicPro|warning|" + e + "|0|6|n"}},
      {"importSI", items, true, {"importSI|danger|" + e + "|0|4|"}},
      {"importSI", items, false, {"importSI||" + e + "|0|4|"}},
      // A job of one row keeps its refusal off the journal: the page had it.
      {"getDrafts", plain, true, {"getDrafts|danger|" + e + "|0|0|n"}},
      {"getDrafts", plain, false, {}},
      {"getStatus", silent, true, {}},
  };
  auto session = test::sampleSession();
  for (const auto& c : cases) {
    // Fresh for each case, as the sink below appends to it by reference.
    std::vector<std::string> rows;
    auto journals = jobJournals([&](const Event& ev) { rows.push_back(describe(ev)); });
    const std::string name = c.name;
    auto journal = journals(JobStart{.spec = c.spec, .name = name, .data = data, .session = *session});
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->rowBase().Command, name);
    EXPECT_EQ(journal->rowBase().Journal, c.spec.journal);
    journal->notStarted(Error(e), c.admitted);
    EXPECT_EQ(rows, c.rows) << c.name << (c.admitted ? " admitted" : " refused");
  }
}

// A row takes the exchanges recorded since the previous row; a row of a
// protocol that never started takes none.
TEST(JobJournal, RowsTakeTheExchangesSinceTheLast) {
  JobSpec spec{.journal = JournalKind::Protocols};
  const Message data{{"list", json::Array{1, 2, 3}}};
  // Shared by the captures, which fill it, and the journal, which takes from it for each row.
  ExchangeRecorder recorder;
  std::vector<Event> rows;
  auto journal = jobJournals([&](const Event& e) { rows.push_back(e); })(JobStart{
      .spec = spec, .name = "sendProt", .data = data, .session = *test::sampleSession(), .exchanges = &recorder});
  // ASSERT_TRUE returns only from this lambda, so a failed capture does not end the test by
  // itself.
  auto record = [&](const char* path) {
    auto capture = ExchangeCapture::start(&recorder, {}, "GET", path, {});
    ASSERT_TRUE(capture);
    capture->finish();
  };
  // The order of calls is the test: "a" is recorded before the result of 1 and goes with it, while
  // "b" comes before the unstarted 2 and must wait for a later row.
  journal->started();
  record("api/v1/a");
  journal->protocolResult(1, ProtocolResult{.ok = true, .text = "Отправлен"});
  record("api/v1/b");
  // A result may also arrive as a message with the "protocolResult" command, and it makes a row
  // just as the direct call does.
  journal->message(Message{{"cmd", "protocolResult"}, {"id", 2}, {"ok", false}, {"notStarted", true}});
  journal->message(Message{{"cmd", "protocolResult"}, {"id", 1}, {"ok", false}});  // 1 has its row
  journal->finished({}, false);
  // One start, one row for each of the protocols 1, 2 and 3, and one finish make five; the
  // repeated result for 1 adds nothing.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].Exchanges.empty());  // the start
  EXPECT_EQ(rows[1].ProtocolID, 1);
  EXPECT_EQ(rows[1].Level, "success");
  ASSERT_EQ(rows[1].Exchanges.size(), 1u);
  // The path was recorded without its leading slash and is stored with one.
  EXPECT_EQ(rows[1].Exchanges[0].technical.path, "/api/v1/a");
  EXPECT_EQ(rows[2].ProtocolID, 2);
  EXPECT_TRUE(rows[2].NotStarted);
  EXPECT_TRUE(rows[2].Exchanges.empty());
  EXPECT_EQ(rows[3].ProtocolID, 3);  // no result: uncertain, at the end
  EXPECT_TRUE(rows[3].Uncertain);
  EXPECT_TRUE(rows[4].BatchFinished);
  ASSERT_EQ(rows[4].Exchanges.size(), 1u);  // the last exchange goes with the final row
  EXPECT_EQ(rows[4].Exchanges[0].technical.path, "/api/v1/b");
}

}  // namespace
}  // namespace molvex::pelorin
