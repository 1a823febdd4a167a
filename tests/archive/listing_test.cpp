// The listing and its compact form: the answer written from it is the one
// the entries' value trees give, record forms the writer never makes read as
// readRecord reads them, and a revision costs no failing call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "archive/detail/codec.h"
#include "archive/detail/manifest.h"
#include "archive/detail/record.h"
#include "archive/entry_list.h"
#include "base/json.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "helpers.h"
#include "hostile_store.h"
#include "platform/fs/fs.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::writeTestFile;

// The list as the page got it before the compact form: each entry read
// alone by Get (its record, retention file and cards through value trees),
// in list order, written from toJSON.
std::string answerOfEachEntry(const Store& store, std::vector<std::string> ids) {
  std::vector<Entry> entries;
  for (const std::string& id : ids) {
    auto e = store.get(id);
    // EXPECT is used because ASSERT cannot return from a function with a value. An unreadable
    // entry is left out, and the comparison with the listing then fails as well.
    EXPECT_TRUE(e) << e.error().text();
    if (e) entries.push_back(std::move(*e));
  }
  // Newest import first, and the smaller ID first when the times are equal. The second rule
  // matters in the tests below that import several revisions at the same instant.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.ImportedAt != b.ImportedAt) return a.ImportedAt > b.ImportedAt;
    return a.ID < b.ID;
  });
  json::Array a;
  for (const Entry& e : entries) a.push_back(toJSON(e));
  return json::compact(a);
}

std::string answerOf(const EntryList& list) {
  std::string text;
  list.writeJSON(text);
  return text;
}

class ListingTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("root"); }
  Store store() const { return Store{root(), ""}; }

  molvex::test::TempDir dir_;
};

TEST_F(ListingTest, HostileTextsAnswerAsTheEntriesValueTreesDid) {
  const std::vector<std::string> ids = test::putHostileStore(root(), 240, 80);
  auto listed = store().listEntries();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), ids.size());
  const std::string text = answerOf(*listed);
  EXPECT_EQ(text, answerOfEachEntry(store(), ids));
  // The fixture reached what it is for: retention files, local signatures,
  // escapes, long values.
  EXPECT_NE(text.find("\"local\":true"), std::string::npos);
  EXPECT_NE(text.find("\"until\":\"2031-02-03\""), std::string::npos);
  EXPECT_NE(text.find("\\u2028"), std::string::npos);
  EXPECT_NE(text.find("\\u0000"), std::string::npos);
  EXPECT_NE(text.find(std::string(70'000, 'x')), std::string::npos);

  auto entries = store().list();
  ASSERT_TRUE(entries) << entries.error().text();
  // Going by index compares the order too, so the full entries and those rebuilt from the compact
  // form must agree place by place.
  for (size_t i = 0; i < entries->size(); ++i) EXPECT_EQ((*entries)[i], listed->entry(i)) << i;
  EXPECT_EQ(answerOf(EntryList{}), "[]");
}

// A record in the writer's form with a retention, a signature and a file
// whose path holds U+FFFD.
Record plainRecord() {
  // U+FFFD is what a decoder puts in place of a broken byte or a lone surrogate. A record with
  // either of those in that spot therefore reads back to this same path, and its digest still
  // holds.
  Record r = test::makeRecord("12/34-П", 2, 42, test::at("2024-05-06T07:08:09.5Z"), 3);
  Entry& e = r.entry;
  e.Title = "Протокол <1> & \"co\"";
  e.Documents[1].Path = "scans/\xEF\xBF\xBD.pdf";
  e.Documents[2].Kind = "signature";
  e.Documents[2].Signs = e.Documents[1].Path;
  // The path change can break the order of the documents, so they are sorted again before the
  // digest is taken over them.
  std::sort(e.Documents.begin(), e.Documents.end(),
            [](const Document& a, const Document& b) { return a.Path < b.Path; });
  e.Retention = Retention{"2030-01-01", "правила архивации", "Molvex Архив", e.ImportedAt};
  // The title and documents were changed, so the digest is computed anew. The retention is not
  // handed to the manifest, which is why the cases below can replace or remove it and stay
  // readable.
  Manifest m{e.Number, e.Title, e.Version, e.Documents, e.ProtocolFields, e.SourceID, std::nullopt};
  r.ManifestHash = *manifestDigest(m);
  return r;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  // A pattern that is no longer found must fail the test. Otherwise the case would go on with
  // unchanged text and check nothing. Just the first match is replaced, so a lone "{" means the
  // record's own opening brace.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST_F(ListingTest, OtherRecordFormsReadAsReadRecordReadsThem) {
  const Record r = plainRecord();
  const std::string text = encodeFile(toJSON(r));
  const std::string other =
      R"({"until":"2040-01-01","basis":"иное","actor":"Иванов","updatedAt":"2024-06-01T00:00:00Z"})";
  const std::string tail = R"(}})";  // the import event's end and the record's
  ASSERT_TRUE(text.ends_with(tail + "\n"));
  // The text ends with two braces and a newline. Cutting two characters removes the newline and
  // the record's brace but keeps the event's, so the member lands at the top level of the record,
  // after those already there.
  auto beforeEnd = [&](const std::string& member) { return text.substr(0, text.size() - 2) + "," + member + "}\n"; };
  struct Case {
    const char* name;
    std::string text;
    // Readable means that both readers accept the text and give the same entry. Otherwise both
    // must refuse it with the same message.
    bool readable;
  } cases[] = {
      {"as written", text, true},
      {"indented", json::write(*json::parse(text), {.indent = 2}), true},
      {"members sorted", json::write(*json::parse(text), {.sortKeys = true}), true},
      {"escaped names", replaced(text, "\"title\":", "\"\\u0074itle\":"), true},
      {"unknown members", replaced(text, "{", R"({"extra":{"a":[1,{"b":null},-2.5e3],"c":"\u00e9"},)"), true},
      {"a byte that is not UTF-8", replaced(text, "\xEF\xBF\xBD", "\xFF"), true},
      {"a lone surrogate", replaced(text, "\xEF\xBF\xBD", "\\udc00"), true},
      {"a repeated member", beforeEnd("\"retention\":" + other), true},
      {"a name in another case", beforeEnd("\"Retention\":" + other), true},
      {"a null member", replaced(text, "\"retention\":{", "\"retention\":null,\"x\":{"), true},
      {"local members on a package file",
       replaced(text, "\"kind\":\"scan\"", R"("kind":"scan","local":true,"signedBy":"X")"), true},
      {"an integer written with a fraction", replaced(text, "\"version\":2", "\"version\":2.0"), false},
      {"trailing data", text + "x", false},
      {"not an object", "[]", false},
      {"empty", "", false},
      {"too deep", replaced(text, "{", "{\"deep\":" + std::string(70, '[') + std::string(70, ']') + ","), false},
      {"another digest", replaced(text, r.entry.Documents[0].SHA256, std::string(64, 'c')), false},
      {"an upper-case ID", replaced(text, r.entry.ID, std::string(64, 'A')), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string caseRoot = dir_.file("case" + std::to_string(n++));
    // The whole revision is put in place first and then just entry.json is overwritten, so the
    // folder around the altered text is a normal one.
    test::putRecord(caseRoot, r);
    writeTestFile(caseRoot + "/packages/" + r.entry.ID + "/entry.json", c.text);
    const Store s{caseRoot, ""};
    auto got = s.get(r.entry.ID);
    auto listed = s.listEntries();
    ASSERT_EQ(got.has_value(), c.readable) << (got ? "" : got.error().text());
    ASSERT_EQ(listed.has_value(), c.readable);
    if (c.readable) {
      // The expected answer comes from Get on the same bytes, not from the original record,
      // because several cases change the retention on purpose. What counts is that the two readers
      // agree.
      EXPECT_EQ(answerOf(*listed), json::compact(json::Array{toJSON(*got)}));
    } else {
      EXPECT_EQ(listed.error().text(), got.error().text());
    }
  }
}

TEST_F(ListingTest, FolderShapesReadAsBefore) {
  const Record a = test::makeRecord("A", 1, 0, test::at("2024-01-01T00:00:00Z"));
  // A complete revision outside the store under test, there for the links to point at. A linked
  // folder is skipped while a linked record file is read, although both lead to the same data.
  const std::string elsewhere = dir_.file("elsewhere");
  test::putRecord(elsewhere, a);
  const std::string id = a.entry.ID;
  // Skipped means the listing succeeds without the item; Refused means that one bad folder fails
  // the listing as a whole, not just its own line.
  enum Outcome { Skipped, Listed, Refused };
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> make;  // the revision folder's path under packages
    Outcome outcome;
  } cases[] = {
      {"a link to a revision folder",
       [&](const std::string& f) { ASSERT_EQ(::symlink((elsewhere + "/packages/" + id).c_str(), f.c_str()), 0); },
       Skipped},
      {"a plain file", [&](const std::string& f) { writeTestFile(f, "x"); }, Skipped},
      {"a link to the record file",
       [&](const std::string& f) {
         test::mkdirs(f);
         ASSERT_EQ(::symlink((elsewhere + "/packages/" + id + "/entry.json").c_str(), (f + "/entry.json").c_str()), 0);
       },
       Listed},
      {"a record file that is a folder", [&](const std::string& f) { test::mkdirs(f + "/entry.json"); }, Refused},
      {"a FIFO for the record file",
       [&](const std::string& f) {
         test::mkdirs(f);
         ASSERT_EQ(::mkfifo((f + "/entry.json").c_str(), 0600), 0);
       },
       Refused},
      {"no record file", [&](const std::string& f) { test::mkdirs(f + "/local-signatures"); }, Refused},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string caseRoot = dir_.file("case" + std::to_string(n++));
    test::mkdirs(caseRoot + "/packages");
    // An ASSERT inside the lambda returns from the lambda alone, so the checks below still run
    // after a failed setup.
    c.make(caseRoot + "/packages/" + id);
    const Store s{caseRoot, ""};
    auto listed = s.listEntries();
    ASSERT_EQ(listed.has_value(), c.outcome != Refused);
    if (c.outcome == Refused) {
      EXPECT_EQ(listed.error().text(), s.get(id).error().text());
    } else {
      EXPECT_EQ(answerOf(*listed), c.outcome == Skipped ? "[]" : json::compact(json::Array{toJSON(*s.get(id))}));
    }
  }
  // A revision folder named with upper-case digits fails the listing as
  // reading it by that name does.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // stay as they are and the letters a to f change.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  test::mkdirs(root() + "/packages/" + upper);
  auto listed = store().listEntries();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), readRecord(root() + "/packages", upper).error().text());
}

TEST_F(ListingTest, ARevisionCostsTwoOpensAndNoFailingCall) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    const Record r = test::makeRecord("N" + std::to_string(i), 1, 0, test::at("2024-01-01T00:00:00Z"));
    test::putRecord(root(), r);
    ids.push_back(r.entry.ID);
  }
  // The expected answer is read before the counting file system is installed, so its calls do not
  // enter the totals.
  const std::string before = answerOfEachEntry(store(), ids);
  molvex::test::FaultFileSystem faults;
  fs::ScopedFileSystem scoped(faults);
  auto listed = store().listEntries();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(answerOf(*listed), before);
  // "packages", then each revision's folder and record: nothing is looked up
  // by path and nothing is opened that is not there.
  EXPECT_EQ(faults.calls(fs::Call::Open), 1 + 2 * 6);
  EXPECT_EQ(faults.calls(fs::Call::Stat), 6);

  // A call that fails in the quick reading is made again by readRecord.
  faults.failCall(fs::Call::Read, 1, EIO, "entry.json");
  listed = store().listEntries();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(answerOf(*listed), before);
  // The listing succeeded, so this count is what shows that the failure really happened and was
  // recovered from.
  EXPECT_EQ(faults.fired(), 1);
  // One that keeps failing fails the listing as it fails Get.
  faults.failAlways(fs::Call::Read, EIO, ids[3]);
  listed = store().listEntries();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), store().get(ids[3]).error().text());
}

}  // namespace
}  // namespace molvex::archive
