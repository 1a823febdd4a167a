// Form suggestions from the journal, the destruction records and the
// retention files: newest first, one per spelling, at most 30 per list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "archive/detail/codec.h"
#include "archive/detail/issue.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/json.h"
#include "base/encoding.h"
#include "base/path.h"
#include "helpers.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::writeTestFile;
using std::chrono::hours;
using std::chrono::minutes;
using Texts = std::vector<std::string>;

// Times in these tests are offsets from this fixed noon, so order never depends on the clock.
// Retention dates of 2025-06-09 lie a day before it and have run out.
const SystemTime kToday = test::at("2025-06-10T12:00:00Z");

class SuggestionsTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("root"); }
  Store store() const { return Store{root(), ""}; }
  // On an error the test is marked failed and empty lists come back, so the caller's later checks
  // still run without touching a missing value.
  FormSuggestions suggestions() const {
    auto s = store().formSuggestions(Context::background());
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : FormSuggestions{};
  }

  // A journal record of an issue, as the issue writes it.
  void journal(const std::string& kind, const std::string& recipient, const std::string& basis, SystemTime at) {
    // Sixteen bytes make the id: the counter, then fifteen 'x'. The first call gives "00" followed
    // by "78" fifteen times. A fresh id per call keeps each record in its own file.
    const std::string id = hexEncode(std::string(1, static_cast<char>(n_)) + std::string(15, 'x'));
    ++n_;
    Event e{.Kind = kind,
            .Detail = "N, версия 1",
            .At = at,
            .IssueID = id,
            .EntryID = std::string(64, 'a'),
            .Recipient = recipient,
            .Basis = basis,
            .Actor = "ivanova",
            .FileName = "f.zip"};
    if (kind == "issue_cancelled") e.CloseBasis = "причина";
    // Delivered and cancelled events go under the outcome name, the other kinds under the issue
    // name. As each call takes a new id, an outcome written here has no issue record beside it.
    const bool outcome = kind == "issue_delivered" || kind == "issue_cancelled";
    auto saved = saveIssueEvent(root() + "/events/" + (outcome ? outcomeRecordName(id) : issueRecordName(id)), e);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // The starting retention is set by the rules' actor, so its basis "правила" must not turn up in
  // any expected list.
  Record revision(const std::string& number) {
    Record rec = test::makeRecord(number, 1, 0, test::at("2020-01-01T08:00:00Z"));
    rec.entry.Retention = Retention{"2025-06-09", "правила", "Molvex Архив", test::at("2020-01-01T08:00:00Z")};
    test::putRecord(root(), rec);
    return rec;
  }

  molvex::test::TempDir dir_;
  int n_ = 0;
};

TEST_F(SuggestionsTest, EmptyArchiveGivesFourEmptyLists) {
  FormSuggestions s = suggestions();
  // Nothing has created the root yet, so a missing archive counts as an empty one, not as an
  // error.
  EXPECT_EQ(json::compact(toJSON(s)),
            R"({"issueRecipient":[],"issueBasis":[],"retentionBasis":[],"destructionBasis":[]})");
  // A root of blanks only is refused as not given.
  EXPECT_EQ((Store{" ", ""}.formSuggestions(Context::background()).error().text()),
            "не указан каталог локального архива");
}

TEST_F(SuggestionsTest, ThirtyMostRecentRecipientsNewestFirst) {
  // Minute steps make number 39 the newest. Thirty places hold 39 down to 10, and 9 to 0 drop out.
  // The basis repeated forty times takes one place.
  for (int i = 0; i < 40; ++i)
    journal("issue_prepared", "Получатель " + std::to_string(i), "основание", kToday + minutes(i));
  FormSuggestions s = suggestions();
  ASSERT_EQ(s.IssueRecipient.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(s.IssueRecipient[i], "Получатель " + std::to_string(39 - i));
  EXPECT_EQ(s.IssueBasis, Texts{"основание"});
}

TEST_F(SuggestionsTest, OneSpellingPerValue) {
  // Outer blanks, the doubled inner blank and letter case do not make a new value. The delivery an
  // hour later is newer, so its lower-case spelling is the one shown.
  journal("issue_prepared", " ООО  «Ромашка» ", "Письмо", kToday);
  journal("issue_delivered", "ооо «ромашка»", "письмо", kToday + hours(1));
  journal("issue_prepared", "Б", "Основание Б", kToday + hours(2));
  // Same time as the record before, so recency cannot choose; the spelling with the capital is
  // expected.
  journal("issue_prepared", "б", "основание б", kToday + hours(2));
  // Started and cancelled issues suggest nothing; exports carry no values.
  journal("issue_pending", "Начатая", "начатая", kToday + hours(3));
  // Being the newest, these two would head both lists if they counted.
  journal("issue_cancelled", "Отменённая", "отменённая", kToday + hours(3));
  writeTestFile(root() + "/events/event-x.json",
                json::compact(toJSON(Event{.Kind = "export", .Detail = "d", .At = kToday})) + "\n");
  FormSuggestions s = suggestions();
  EXPECT_EQ(s.IssueRecipient, (Texts{"Б", "ооо «ромашка»"}));
  EXPECT_EQ(s.IssueBasis, (Texts{"Основание Б", "письмо"}));
}

TEST_F(SuggestionsTest, RetentionAndDestructionBases) {
  Record live = revision("Живой");
  ASSERT_TRUE(store().setRetention(live.entry.ID, {"2030-01-01", "приказ 1"}, "ivanova", kToday));
  // Replacing the retention moves "приказ 1" into the file's history, where it is still found.
  ASSERT_TRUE(store().setRetention(live.entry.ID, {"2031-01-01", "приказ 2"}, "Molvex Архив", kToday + hours(1)));

  Record gone = revision("Уничтоженный");
  // The basis must outlive the package: after the destruction below it is still expected in the
  // retention list.
  ASSERT_TRUE(store().setRetention(gone.entry.ID, {"2025-06-09", "решение комиссии"}, "petrov", kToday - hours(48)));
  auto destroyed =
      store().destroy(gone.entry.ID, {"А-1", "2025-06-10", "акт списания", "Уничтоженный"}, "petrov", kToday);
  ASSERT_TRUE(destroyed) << destroyed.error().text();

  // A pending destruction gives its retention bases, not its basis.
  Record pending = revision("Ожидающий");
  ASSERT_TRUE(store().setRetention(pending.entry.ID, {"2025-06-09", "срок вышел"}, "petrov", kToday - hours(72)));
  ASSERT_TRUE(store().destroy(pending.entry.ID, {"А-2", "2025-06-10", "акт ожидания", "Ожидающий"}, "petrov", kToday));
  // The finished record is read back and saved over itself as pending, which imitates a
  // destruction that stopped midway.
  Destruction d = readDestruction(root(), pending.entry.ID).value();
  d.event.Kind = "destroy_pending";
  ASSERT_TRUE(saveLifecycleJSON(root() + "/lifecycle/" + pending.entry.ID + ".json", toJSON(d)));

  // A damaged retention file of a live revision is passed over.
  Record damaged = revision("Повреждённый");
  writeTestFile(root() + "/packages/" + damaged.entry.ID + "/retention.json", "{");

  FormSuggestions s = suggestions();
  // "приказ 2" was set by the rules' actor; the basis it replaced stays.
  EXPECT_EQ(s.RetentionBasis, (Texts{"приказ 1", "решение комиссии", "срок вышел"}));
  EXPECT_EQ(s.DestructionBasis, Texts{"акт списания"});
  EXPECT_TRUE(s.IssueRecipient.empty());
}

TEST_F(SuggestionsTest, FailuresFailTheWholeCall) {
  journal("issue_prepared", "А", "Б", kToday);
  // Valid JSON but no event. Unlike a damaged retention file, a damaged journal record stops the
  // call, and the error names the file.
  writeTestFile(root() + "/events/event-bad.json", "{}\n");
  EXPECT_EQ(store().formSuggestions(Context::background()).error().text(),
            "некорректная запись журнала \"event-bad.json\"");
  ::unlink((root() + "/events/event-bad.json").c_str());
  // The bad record is removed first, so the ended context is the only cause left for a failure.
  Context ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_FALSE(store().formSuggestions(ended));
}

TEST(RecentValuesTest, RetentionOfTheRulesIsNotSuggested) {
  RecentFormValues list;
  RetentionDocument doc{Retention{"2030-01-01", "по правилам", "Molvex Архив", kToday},
                        {{"ранее", kToday - hours(1), ""}}};
  // Only the current retention is skipped for its actor; the history of the same document is still
  // taken.
  list.addRetention(doc);
  EXPECT_EQ(list.texts(), Texts{"ранее"});
  doc.retention.Actor = "Molvex Архив ";  // not exactly the rules' actor
  // The second pass adds "по правилам", newer by an hour and so first, while "ранее" is met again
  // and stays single.
  list.addRetention(doc);
  EXPECT_EQ(list.texts(), (Texts{"по правилам", "ранее"}));
}

}  // namespace
}  // namespace molvex::archive
