// The ".mlog" format: round trips, the independent Python reader, damaged
// files and the bounds an imported file must keep.
#include "pelorin/desktop/journal_archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "fakes/child_process.h"
#include "pelorin/fgis/staff_issues.h"
#include "support/tempdir.h"

namespace molvex::pelorin {
namespace {

const ArchiveKey kTestKey{"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                          "molvex-test-journal-key-26"};

// The key override is global to the process, so TearDown takes it back. Tests outside this
// fixture, such as the built-in key test, depend on that.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { setArchiveKeyForTest(kTestKey); }
  void TearDown() override { setArchiveKeyForTest(std::nullopt); }
};

// A report with one line in the " - name - problem" form between a heading and closing advice. The
// staff parser must find exactly one issue in it.
std::string staffText() {
  return "Не все сотрудники синхронизированы со ФГИС ФСА\n"
         " - Иванов Иван - отсутствует роль Стажер для проведения испытания\n\n"
         "Обновите роли сотрудников во ФГИС ФСА, затем в Molvex: Лаборатория → Синхронизация → Настройки → "
         "Сотрудники → \"Связать по СНИЛС\".";
}

// The form in which the decoder accepts an exchange: a sealed copy with the "MVCLIENT1." prefix
// and no requestBody. Tests take this valid form and break one thing in it.
FGISExchange sealedExchange(const std::string& path, const std::string& body) {
  FGISExchange e;
  e.technical.method = "POST";
  e.technical.path = path;
  e.technical.status = 200;
  e.sealedRequest = "MVCLIENT1.0123456789abcdef.c2VhbGVk";
  e.responseBody = body;
  return e;
}

// Fills many fields, including the optional ones, so that a field lost in the round trip shows up.
// Only the id and the text vary; the caller must keep ids distinct within one archive.
DesktopEntry row(const std::string& id, const std::string& text) {
  DesktopEntry e;
  e.fgisRequested = true;
  e.id = id;
  e.command = "sendProt";
  e.server = "https://lab.example";
  e.lab = "Лаборатория";
  e.text = text;
  e.level = "success";
  e.updatedAt = "2026-12-15T23:08:43+03:00";
  e.batchId = "op1";
  e.protocolId = 42;
  e.protocolNumber = "П-42";
  RequestTechnical t;
  t.method = "POST";
  t.path = "/lk/api/protocols";
  t.status = 200;
  t.requestID = "r-1";
  e.technical = t;
  return e;
}

// Three rows, newest first: one with exchanges (and markup in its texts),
// one with staff issues and an omission marker, one without exchanges.
json::Array sampleRecords() {
  json::Array records;
  records.emplace_back(
      archiveRecord(row("op1:42", "<img src=x onerror=alert(1)> & готово"),
                    {sealedExchange("/lk/api/a", "{\"ok\":\"<b>\"}"), sealedExchange("/lk/api/b", "")}));
  records.emplace_back(archiveRecord(row("op1:43", staffText()), {exchangeOmissionMarker(3)}));
  DesktopEntry plain = row("op2", "Черновики получены");
  // Covers the opposite values: a false flag and an absent technical block must come back as such,
  // not as defaults.
  plain.fgisRequested = false;
  plain.technical.reset();
  records.emplace_back(archiveRecord(plain, {}));
  return records;
}

// Builds a file by hand around any plaintext, so tests can seal lines that break the record rules.
// The header is 4 + 1 + 1 + 32 = 38 bytes; it goes into making the cipher and is also
// authenticated by the seal. The fixed salt is enough here, as no test compares two such files for
// difference.
std::string sealRaw(std::string_view plaintext, unsigned char version = 1) {
  std::string header = "MLOG";
  // Added separately, because a zero byte inside the literal would end the string there.
  header.push_back('\0');
  header.push_back(static_cast<char>(version));
  header += std::string(32, '\x5a');
  auto cipher = archiveCipher(header);
  // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
  // that returns a string.
  EXPECT_TRUE(cipher.has_value());
  auto sealed = cipher->seal(plaintext, header);
  EXPECT_TRUE(sealed.has_value());
  return header + *sealed;
}

// The plaintext holds one JSON record per line; the line break is what separates them.
std::string line(const json::Value& v) { return json::write(v) + "\n"; }

TEST_F(ArchiveTest, RoundTripKeepsRowsAndExchanges) {
  json::Array records = sampleRecords();
  auto file = encodeArchive(records);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // Guards the substr below and states the smallest possible file: the header plus the overhead of
  // the seal.
  ASSERT_GE(file->size(), kArchiveHeaderSize + kArchiveSealOverhead);
  EXPECT_EQ(file->substr(0, 6), std::string("MLOG\0\1", 6));

  auto archive = decodeArchive(*file);
  ASSERT_TRUE(archive.has_value()) << archive.error().text();
  ASSERT_EQ(archive->rows.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(json::Value(archive->rows[i].toJSON()), *records[i].find("entry")) << i;
    // at() throws for an unknown id, so this also demands a map entry for every row, even one
    // without exchanges.
    const auto& pairs = archive->exchanges.at(archive->rows[i].id);
    const json::Value* want = records[i].find("exchanges");
    json::Array got;
    for (const auto& e : pairs) got.emplace_back(exchangeJSON(e));
    // A record without an "exchanges" key must read back as an empty list.
    EXPECT_EQ(json::Value(got), want ? *want : json::Value(json::Array{})) << i;
  }
  EXPECT_TRUE(archive->exchanges.at("op2").empty());
}

TEST_F(ArchiveTest, PlaintextWritesMarkupAsItselfAndPythonReadsTheSameRows) {
  json::Array records = sampleRecords();
  auto file = encodeArchive(records);
  ASSERT_TRUE(file.has_value());
  test::TempDir dir;
  test::writeTestFile(dir.file("journal.mlog"), *file);

  auto r = runProcess(Context::background().withTimeout(std::chrono::seconds(60)),
                      {test::pythonPath(), test::fakesDir() + "/read_mlog.py", dir.file("journal.mlog"),
                       kTestKey.material, kTestKey.label});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->success()) << r->err;
  auto got = json::parse(r->out);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Compares whole records, in order, so a key that the script sees and the writer did not intend
  // fails as well.
  EXPECT_EQ(*got, json::Value(records));

  // The lines keep "<", ">" and "&" as they are.
  auto cipher = archiveCipher(file->substr(0, kArchiveHeaderSize));
  // The file is opened by hand because a JSON parser can't show the difference: "<" and its
  // escaped form parse to the same string. Only the raw plaintext tells which one was written.
  ASSERT_TRUE(cipher.has_value());
  auto plain = cipher->open(file->substr(kArchiveHeaderSize), file->substr(0, kArchiveHeaderSize));
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("<img src=x onerror=alert(1)> & готово"), std::string::npos);
  EXPECT_EQ(plain->find("\\u003c"), std::string::npos);
}

// Uses plain TEST, so no test key is set and encodeArchive takes the built-in one. The script gets
// material and label straight from the build's macros, which proves that the library uses those
// same values.
TEST(ArchiveBuiltinKeyTest, PythonReadsAFileMadeWithTheBuiltInKey) {
  auto file = encodeArchive(sampleRecords());
  ASSERT_TRUE(file.has_value());
  test::TempDir dir;
  test::writeTestFile(dir.file("j.mlog"), *file);
  auto r = runProcess(Context::background().withTimeout(std::chrono::seconds(60)),
                      {test::pythonPath(), test::fakesDir() + "/read_mlog.py", dir.file("j.mlog"),
                       MOLVEX_BUILT_JOURNAL_KEY_MATERIAL, MOLVEX_BUILT_JOURNAL_KEY_LABEL});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success()) << r->err;
  EXPECT_TRUE(decodeArchive(*file).has_value());
}

// Only the magic and version bytes are fixed. The salt fills bytes 6 to 37 and the nonce bytes 38
// to 49, and both must be new for each file, even for equal records.
TEST_F(ArchiveTest, TwoExportsDifferAfterTheSixthByteAndReadTheSame) {
  auto a = encodeArchive(sampleRecords());
  auto b = encodeArchive(sampleRecords());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 6), b->substr(0, 6));
  EXPECT_NE(a->substr(6, 32), b->substr(6, 32));    // salt
  EXPECT_NE(a->substr(38, 12), b->substr(38, 12));  // nonce
  auto va = decodeArchive(*a);
  auto vb = decodeArchive(*b);
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(va->view(), vb->view());
}

// Damages each region of the file in turn and cuts it at several lengths. Everything ends in one
// of two errors: the version error when the magic is right but byte 5 is not 1, the
// invalid-archive error otherwise.
TEST_F(ArchiveTest, DamagedFilesGetTheirTexts) {
  auto good = encodeArchive(sampleRecords());
  ASSERT_TRUE(good.has_value());
  const std::string& f = *good;
  struct Case {
    const char* name;
    std::string data;
    const Error* want;
  };
  // Flips the lowest bit of one byte in a fresh copy, so the cases don't add up.
  auto changed = [&](size_t at) {
    std::string d = f;
    d[at] = static_cast<char>(d[at] ^ 0x01);
    return d;
  };
  // The seal still belongs to version 1, so this file would fail authentication too; the version
  // error has to come first.
  std::string version2 = f;
  version2[5] = 2;
  // The offsets follow the layout: 20 is in the salt, 40 in the nonce, 60 past the nonce's end at
  // 50, and the last byte in the tag. At 38 bytes the header is whole but nothing sealed follows
  // it; at 37 the header itself is short.
  const std::vector<Case> cases = {
      {"version byte 2", version2, &errArchiveVersion},
      {"version byte 0", changed(5).substr(0, 5) + std::string(1, '\0') + f.substr(6), &errArchiveVersion},
      {"magic", changed(0), &errInvalidArchive},
      {"byte 4 not zero", changed(4), &errInvalidArchive},
      {"salt byte", changed(20), &errInvalidArchive},
      {"nonce byte", changed(40), &errInvalidArchive},
      {"ciphertext byte", changed(60), &errInvalidArchive},
      {"tag byte", changed(f.size() - 1), &errInvalidArchive},
      {"truncated by one byte", f.substr(0, f.size() - 1), &errInvalidArchive},
      {"truncated to the header", f.substr(0, 38), &errInvalidArchive},
      {"shorter than the header", f.substr(0, 37), &errInvalidArchive},
      {"empty", "", &errInvalidArchive},
      {"not a journal", std::string("{\"journal\": []}") + std::string(40, ' '), &errInvalidArchive},
  };
  for (const auto& c : cases) {
    auto r = decodeArchive(c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().text();
    // The text must equal the constant's exactly, so no detail about where reading failed is added
    // to it.
    EXPECT_EQ(r.error().text(), c.want->text()) << c.name;
  }
  EXPECT_EQ(errInvalidArchive.text(), "Файл повреждён или не является журналом Molvex Pelorin");
  EXPECT_EQ(errArchiveVersion.text(), "Версия файла .mlog не поддерживается. Проверьте обновления Pelorin");
}

// Goes through every position, so no byte of the file is left out of the checks. One tiny record
// keeps the file short, as each step is a full decode. At byte 5 the version 1 becomes 0x81, hence
// the other error there.
TEST_F(ArchiveTest, EveryChangedByteMakesTheFileUnreadable) {
  json::Array one;
  one.emplace_back(archiveRecord(row("a", "x"), {}));
  auto f = encodeArchive(one);
  ASSERT_TRUE(f.has_value());
  for (size_t i = 0; i < f->size(); ++i) {
    std::string d = *f;
    d[i] = static_cast<char>(d[i] ^ 0x80);
    auto r = decodeArchive(d);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_TRUE(r.error().is(i == 5 ? errArchiveVersion : errInvalidArchive)) << i;
  }
}

TEST_F(ArchiveTest, AnotherKeyCannotReadTheFile) {
  auto f = encodeArchive(sampleRecords());
  ASSERT_TRUE(f.has_value());
  // Only the label differs, so the label must take part in the key along with the material. The
  // reader can't tell a wrong key from damage and gives the same error.
  setArchiveKeyForTest(ArchiveKey{kTestKey.material, "molvex-other-journal-key-2"});
  auto r = decodeArchive(*f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errInvalidArchive));
}

// Each plaintext is sealed with the right key, so the decryption succeeds and only the checks on
// the records can refuse it. One bad line refuses the whole file, even after a good one.
TEST_F(ArchiveTest, LinesOfTheFileAreCheckedOneByOne) {
  json::Value good = json::Value(archiveRecord(row("a", "x"), {sealedExchange("/p", "b")}));
  json::Value other = json::Value(archiveRecord(row("b", "y"), {}));
  // Sets the list directly on a finished record, which lets a case hold exchanges that break the
  // rules.
  auto withExchanges = [](const std::string& id, std::vector<json::Value> list) {
    json::Object rec = archiveRecord(row(id, "t"), {});
    rec.set("exchanges", json::Array(list.begin(), list.end()));
    return line(json::Value(rec));
  };
  json::Value sealedJSON = json::Value(exchangeJSON(sealedExchange("/p", "b")));
  // From here on each value breaks a single rule of an otherwise valid exchange or row, so a
  // refusal points to that rule.
  json::Object withBody = exchangeJSON(sealedExchange("/p", "b"));
  withBody.set("requestBody", "{\"inn\":\"1234567890\"}");
  json::Object unsealed = exchangeJSON(sealedExchange("/p", "b"));
  unsealed.erase("sealedRequest");
  json::Object wrongSeal = exchangeJSON(sealedExchange("/p", "b"));
  wrongSeal.set("sealedRequest", "MVCLIENT2.x");
  json::Object noID = archiveRecord(row("", "t"), {});

  struct Case {
    const char* name;
    std::string plaintext;
    bool ok;
  };
  // The limit is 17 exchanges for a row, with 18 refused. Ids must be present and unique, because
  // exchanges are looked up by row id. Unknown keys are allowed, blank lines are skipped, and a
  // file must hold at least one row.
  const std::vector<Case> cases = {
      {"two rows", line(good) + line(other), true},
      {"blank lines between and after", "\n" + line(good) + "\n\n" + line(other) + "\n", true},
      {"no final line break", json::write(good), true},
      {"17 exchanges", withExchanges("c", std::vector<json::Value>(17, sealedJSON)), true},
      {"omission marker without a sealed copy",
       withExchanges("c", {json::Value(exchangeJSON(exchangeOmissionMarker(2)))}), true},
      {"unknown keys", "{\"entry\":{\"id\":\"a\",\"future\":1},\"later\":[1,2]}\n", true},
      {"repeated id", line(good) + line(good), false},
      {"empty id", line(json::Value(noID)), false},
      {"18 exchanges", withExchanges("c", std::vector<json::Value>(18, sealedJSON)), false},
      {"a request body", withExchanges("c", {json::Value(withBody)}), false},
      {"an exchange without a sealed copy", withExchanges("c", {json::Value(unsealed)}), false},
      {"a sealed copy of another kind", withExchanges("c", {json::Value(wrongSeal)}), false},
      {"exchanges not a list", "{\"entry\":{\"id\":\"a\"},\"exchanges\":{}}\n", false},
      {"entry missing", "{\"exchanges\":[]}\n", false},
      {"entry of the wrong type", "{\"entry\":{\"id\":\"a\",\"progress\":\"x\"}}\n", false},
      {"not JSON", line(good) + "not json\n", false},
      {"two values on one line", json::write(good) + json::write(other) + "\n", false},
      {"only blank lines", "\n\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = decodeArchive(sealRaw(c.plaintext));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().text());
    // The second condition keeps error() from being called on a result that unexpectedly
    // succeeded.
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().is(errInvalidArchive)) << c.name;
    }
  }
}

// {"entry":{"id":"a","pad":[0,...]}} has 10 tokens besides the padding.
std::string paddedRecord(size_t tokens) {
  std::string s = "{\"entry\":{\"id\":\"a\",\"pad\":[";
  // Writing i + 10 < tokens avoids a subtraction that would wrap for small counts. For 511 tokens
  // it adds 501 zeros. Commas and colons are not counted as tokens.
  for (size_t i = 0; i + 10 < tokens; ++i) s += i == 0 ? "0" : ",0";
  return s + "]}}";
}

// Tests the bound on the function itself and then through decodeArchive, which shows that the
// decoder really applies it.
TEST_F(ArchiveTest, ARecordMayHave511Tokens) {
  EXPECT_TRUE(boundedArchiveRecord(paddedRecord(511)));
  EXPECT_FALSE(boundedArchiveRecord(paddedRecord(512)));
  EXPECT_TRUE(decodeArchive(sealRaw(paddedRecord(511) + "\n")).has_value());
  auto r = decodeArchive(sealRaw(paddedRecord(512) + "\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errInvalidArchive));
}

// Needs no key, since the function looks at one line of text only. Apart from the token count it
// demands strict JSON: no trailing commas, no leading zeros, no unknown escapes and no raw tab
// within a string.
TEST(BoundedArchiveRecordTest, TokensAndSyntax) {
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"{\"a\":[1,-2.5e+3,true,false,null,\"s\\u00e9\\n\"],\"b\":{}}", true},
      {"  {\"a\" : 1 }  ", true},
      {"{\"a\":}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\":1", false},
      {"{\"a\":1]", false},
      {"{1:2}", false},
      {"[01]", false},
      {"[1.]", false},
      {"[tru]", false},
      {"[\"\\x\"]", false},
      {"[\"unterminated]", false},
      {"[\"tab\tinside\"]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(boundedArchiveRecord(c.line), c.ok) << c.line;
}

// A staffIssues value stored in the file is not believed. It is worked out again from the row's
// text, so a forged list is replaced in the first row and dropped in the second, whose text names
// no issues.
TEST_F(ArchiveTest, StaffIssuesAreRecomputedFromTheText) {
  json::Object withIssues = archiveRecord(row("a", staffText()), {});
  json::Object withFake = archiveRecord(row("b", "обычный текст"), {});
  withIssues.find("entry")->asObject().set("staffIssues", json::Array{json::Value("подделка")});
  withFake.find("entry")->asObject().set("staffIssues", json::Array{json::Value(json::Object{{"name", "<script>"}})});
  auto r = decodeArchive(sealRaw(line(json::Value(withIssues)) + line(json::Value(withFake))));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // decodeArchive sees only the bytes, so the file name is set afterwards by its caller and then
  // shows up in the view.
  r->name = "saved.mlog";
  json::Value view = r->view();
  EXPECT_EQ(*view.find("name"), json::Value("saved.mlog"));
  const json::Array& journal = view.find("journal")->asArray();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(*journal[0].find("staffIssues"), json::Value(staffIssuesJSON(parseStaffIssues(staffText()))));
  // Without this check the comparison above would also pass if both lists were empty.
  EXPECT_EQ(journal[0].find("staffIssues")->asArray().size(), 1u);
  EXPECT_EQ(journal[1].find("staffIssues"), nullptr);
  EXPECT_EQ(*journal[0].find("fgisRequested"), json::Value(true));
  EXPECT_NE(journal[0].find("technical"), nullptr);
}

TEST_F(ArchiveTest, SizeBoundsOfTheFile) {
  // A valid file of exactly 64 MiB: one record, then blank lines.
  std::string record = line(json::Value(archiveRecord(row("a", "x"), {})));
  // Works back from the limit: 64 MiB is 67,108,864 bytes, and taking off the header and the
  // seal's overhead leaves the plaintext. Line breaks fill the rest, as blank lines are skipped
  // and add no rows.
  size_t plainSize = kArchiveMaxBytes - kArchiveHeaderSize - kArchiveSealOverhead;
  std::string plaintext = record + std::string(plainSize - record.size(), '\n');
  std::string exact = sealRaw(plaintext);
  ASSERT_EQ(exact.size(), kArchiveMaxBytes);
  auto ok = decodeArchive(exact);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->rows.size(), 1u);

  // One more blank line changes nothing in the content, so only the size of the file can be the
  // reason for the refusal.
  std::string over = sealRaw(plaintext + "\n");
  ASSERT_EQ(over.size(), kArchiveMaxBytes + 1);
  auto r = decodeArchive(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errInvalidArchive));
}

TEST_F(ArchiveTest, RowLimit) {
  std::string plaintext;
  // The counter as id keeps the rows distinct; otherwise the file would be refused for a repeated
  // id before the row limit was reached.
  for (size_t i = 0; i < kArchiveMaxRows; ++i) plaintext += "{\"entry\":{\"id\":\"" + std::to_string(i) + "\"}}\n";
  auto full = decodeArchive(sealRaw(plaintext));
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->rows.size(), kArchiveMaxRows);
  auto r = decodeArchive(sealRaw(plaintext + "{\"entry\":{\"id\":\"one more\"}}\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errInvalidArchive));
}

TEST_F(ArchiveTest, AnExportOver64MiBIsRefused) {
  json::Array records;
  // Either row fits alone. The two bodies together make exactly 64 MiB, and the JSON around them
  // and the header push the file over the limit.
  FGISExchange big = sealedExchange("/p", std::string(kArchiveMaxBytes / 2, 'x'));
  records.emplace_back(archiveRecord(row("a", "x"), {big}));
  records.emplace_back(archiveRecord(row("b", "x"), {big}));
  auto r = encodeArchive(records);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Журнал превышает 64 МиБ");
}

}  // namespace
}  // namespace molvex::pelorin
