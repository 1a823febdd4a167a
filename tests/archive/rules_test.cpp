// The archiving rules: the rule for one file, the selection with
// signatures, the approval date and the retention an import gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "archive/messages.h"
#include "archive/policy.h"
#include "helpers.h"

namespace molvex::archive {
namespace {

using namespace std::chrono;

// Arguments follow the order protocol, act, protocol scans, act scans. The retention members keep
// their defaults.
Policy rules(bool protocol, bool act, bool protocolScans, bool actScans) {
  Policy p = defaultPolicy();
  p.ArchiveProtocol = protocol;
  p.ArchiveAct = act;
  p.ArchiveProtocolScans = protocolScans;
  p.ArchiveActScans = actScans;
  return p;
}

// Sets a time zone for one test and puts the previous one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs on every way out of the test, including the early return of a failed ASSERT, so later
  // tests in the process see the old zone.
  ~ZoneGuard() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  // Tells a variable that was not set from one set to an empty string: the first is removed again,
  // the second is put back.
  bool had_ = false;
};

// The file name selects the flag, and the kind selects between the document flag and the scan
// flag. With protocol scans off, Protocol.jpg is dropped as "scan" but kept as "electronic". Names
// match whole and in any letter case, so PROTOCOL.ZIP follows the protocol flag, while
// protocol.scan.pdf matches nothing and is kept with all flags off.
TEST(RulesTest, KeepFile) {
  struct Case {
    const char* path;
    const char* kind;
    Policy p;
    bool want;
  } cases[] = {
      {"protocol.zip", "electronic", rules(false, true, true, true), false},
      {"PROTOCOL.ZIP", "", rules(true, false, false, false), true},
      {"signed/x.sig", "signature", rules(false, true, true, true), false},
      {"Signed/deeper/x.pdf", "", rules(false, true, true, true), false},
      {"scans/page1.pdf", "scan", rules(false, false, false, false), true},
      {"protocol.pdf", "electronic", rules(false, true, true, true), false},
      {"protocol", "", rules(false, true, true, true), false},
      {"Protocol.jpg", "scan", rules(true, true, false, true), false},
      {"Protocol.jpg", "electronic", rules(true, true, false, true), true},
      {"protocol.scan.pdf", "scan", rules(false, false, false, false), true},
      {"akt.pdf", "scan", rules(true, true, true, false), false},
      {"akt.pdf", "electronic", rules(true, true, true, false), true},
      {"akt", "", rules(true, false, true, true), false},
      {"AKTN.pdf", "", rules(true, false, true, true), false},
      {"aktn.pdf", "scan", rules(true, true, true, true), true},
      {"akt.scan.pdf", "scan", rules(false, false, false, false), true},
      {".akt", "", rules(false, false, false, false), true},
      // KELVIN SIGN lower-cases to "k".
      {"A\u212AT.pdf", "", rules(true, false, true, true), false},
      {"notes.txt", "attachment", rules(false, false, false, false), true},
  };
  for (const Case& c : cases) {
    // Path and kind are printed because several rows share a path.
    EXPECT_EQ(c.p.keepFile(Document{.Path = c.path, .Kind = c.kind}), c.want) << c.path << " " << c.kind;
  }
}

// Twelve files in byte order of their paths, so the capital "Protocol.jpg" comes first. Each
// signature names the file it signs, which the selection needs to keep or drop the two together.
std::vector<Document> packageFiles() {
  // The third argument is given only for signatures; other files sign nothing.
  auto doc = [](const char* p, const char* k, const char* s = "") {
    return Document{.Path = p, .SHA256 = std::string(64, 'a'), .Kind = k, .Signs = s};
  };
  return {doc("Protocol.jpg", "scan"),
          doc("Protocol.jpg.sig", "signature", "Protocol.jpg"),
          doc("akt.pdf", "scan"),
          doc("akt.pdf.sig", "signature", "akt.pdf"),
          doc("akt.scan.pdf", "scan"),
          doc("aktn.pdf", "electronic"),
          doc("notes.txt", "attachment"),
          doc("protocol.pdf", "electronic"),
          doc("protocol.zip", "electronic"),
          doc("scans/page1.pdf", "scan"),
          doc("scans/page1.sig", "signature", "scans/page1.pdf"),
          doc("signed/protocol.pdf.sig", "signature", "protocol.pdf")};
}

// A signature shares the fate of its file, whatever its own name. With both scan flags off,
// Protocol.jpg and akt.pdf go and take their two signatures along, so eight of the twelve files
// remain. With everything off, the page under scans/ still stays with its signature.
TEST(RulesTest, SelectedFilesFollowSignatures) {
  struct Case {
    Policy p;
    std::vector<std::string> want;
  } cases[] = {
      {rules(true, true, false, false),
       {"akt.scan.pdf", "aktn.pdf", "notes.txt", "protocol.pdf", "protocol.zip", "scans/page1.pdf", "scans/page1.sig",
        "signed/protocol.pdf.sig"}},
      // Without the protocol, "signed/protocol.pdf.sig" goes with protocol.pdf.
      {rules(false, true, true, true),
       {"akt.pdf", "akt.pdf.sig", "akt.scan.pdf", "aktn.pdf", "notes.txt", "scans/page1.pdf", "scans/page1.sig"}},
      {rules(true, true, true, false),
       {"Protocol.jpg", "Protocol.jpg.sig", "akt.scan.pdf", "aktn.pdf", "notes.txt", "protocol.pdf", "protocol.zip",
        "scans/page1.pdf", "scans/page1.sig", "signed/protocol.pdf.sig"}},
      {rules(false, false, false, false), {"akt.scan.pdf", "notes.txt", "scans/page1.pdf", "scans/page1.sig"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Document& d : c.p.selectedFiles(packageFiles())) got.push_back(d.Path);
    // Compares the order too: a selection keeps the order of its input.
    EXPECT_EQ(got, c.want);
  }
  // The default rules return every file with all members unchanged, not only the same paths.
  EXPECT_EQ(defaultPolicy().selectedFiles(packageFiles()), packageFiles());
}

// Two forms are read, 05.03.2024 and 2024-03-05, with surrounding white space allowed but no
// missing zeros. The key must be exactly "pdate". A value that is no real date is passed over, so
// the later 29.02.2024 is found after "bad".
TEST(RulesTest, ApprovalDate) {
  struct Case {
    std::vector<ProtocolField> fields;
    std::optional<year_month_day> want;
  } cases[] = {
      {{{"pdate", "", "", "05.03.2024"}}, 2024y / March / 5},
      {{{"pdate", "", "", " 2024-03-05\t"}}, 2024y / March / 5},
      {{{"pdate", "", "", "5.3.2024"}}, std::nullopt},
      {{{"pdate", "", "", "2024-3-5"}}, std::nullopt},
      {{{"pdate", "", "", "2024-02-30"}}, std::nullopt},
      {{{"pdate", "", "", "29.02.2023"}}, std::nullopt},
      {{{"pdate", "", "", "0000-01-01"}}, std::nullopt},
      {{{"PDATE", "", "", "2024-03-05"}}, std::nullopt},
      {{{"pdate", "", "", "bad"}, {"pdate", "", "", "29.02.2024"}}, 2024y / February / 29},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(approvalDate(c.fields), c.want) << c.fields.size();
}

// The end date is counted from the approval date: 29 February 2024 plus 12 months has no 29
// February in 2025 and gives the 28th. A start that is not a date gives no retention; the import
// day does not stand in for it.
TEST(RulesTest, RetentionFromApprovalDate) {
  struct Case {
    const char* pdate;
    int64_t amount;
    const char* unit;
    const char* want;  // nullptr: no retention
  } cases[] = {
      {"05.03.2024", 3, "years", "2027-03-05"},   {"2024-01-31", 1, "months", "2024-02-29"},
      {"2024-02-29", 12, "months", "2025-02-28"}, {"2024-02-29", 1, "years", "2025-02-28"},
      {"2024-01-01", 30, "days", "2024-01-31"},   {"2024-02-30", 3, "years", nullptr},
      {"9999-01-01", 1, "years", nullptr},        {"9999-12-01", 31, "days", nullptr},
  };
  // Differs from every approval date in the table, so counting from the import day by mistake
  // would give another end date.
  const SystemTime imported = test::at("2025-01-10T10:00:00Z");
  for (const Case& c : cases) {
    Policy p = defaultPolicy();
    p.RetentionAmount = c.amount;
    p.RetentionUnit = c.unit;
    Entry e{.ImportedAt = imported, .ProtocolFields = {{"pdate", "Дата утверждения", "", c.pdate}}};
    auto r = p.retention(e);
    // The two rows from 9999 end here as well: one more year, or 31 days from 1 December, would
    // reach the year 10000.
    if (!c.want) {
      EXPECT_FALSE(r.has_value()) << c.pdate;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.pdate;
    // The time recorded in the result is that of the import, not the moment of the call, so the
    // same entry gives the same retention again.
    EXPECT_EQ(*r, (Retention{c.want, "Правило архивации от даты утверждения", "Molvex Архив", imported}));
  }
}

// The day of receipt is taken in the local zone, so the test sets one in which it differs from the
// UTC day.
TEST(RulesTest, RetentionFromTheLocalImportDay) {
  // POSIX zone strings count westwards, so "-3" means three hours ahead of UTC. The guard has to
  // live until the last call of retention below.
  ZoneGuard zone("<+03>-3");
  Policy p = defaultPolicy();
  p.RetentionStart = "archived";
  p.RetentionAmount = 1;
  p.RetentionUnit = "months";
  // 23:30 UTC on 31 March is 1 April three hours ahead.
  const SystemTime imported = test::at("2025-03-31T23:30:00Z");
  // The entry has no protocol fields; a start of "archived" needs none. One month from the local 1
  // April is 1 May, while the UTC day, 31 March, would have given 30 April.
  auto r = p.retention(Entry{.ImportedAt = imported});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            (Retention{"2025-05-01", "Правило архивации от даты приёма в локальный архив", "Molvex Архив", imported}));
  // Not validated rules give nothing rather than a wrapped date.
  p.RetentionAmount = 3'659'634;
  EXPECT_FALSE(p.retention(Entry{.ImportedAt = imported}).has_value());
  // 1073741824 months is far more than std::chrono::year can hold, which ends at 32767, so the
  // range has to be checked before a year is formed.
  p.RetentionAmount = 1 << 30;
  EXPECT_FALSE(p.retention(Entry{.ImportedAt = imported}).has_value());
}

}  // namespace
}  // namespace molvex::archive
