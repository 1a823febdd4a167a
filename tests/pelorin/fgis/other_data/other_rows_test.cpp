/*
 * Pins down how records about verifications and absences are decoded from JSON, fingerprinted,
 * selected by the user and turned into FGIS requests and verdicts. The tests share two helpers:
 * one parses JSON text, the other decodes it into a row of a given kind, with verification as the
 * default. The cases then feed such rows or raw JSON to the functions under test and compare exact
 * results, including the Russian error texts. No state passes from one test to another, so they
 * can run in any order.
 */
#include "pelorin/fgis/other_data_rows.h"

#include <gtest/gtest.h>

namespace molvex::pelorin {
namespace {

// A parse failure is recorded without stopping the test, and a default-constructed value is
// returned so that the caller can go on. The offending text is printed with the failure.
json::Value parsed(std::string_view text) {
  auto v = decodeJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The streamed r.error() is evaluated only when the expectation fails, so it is not touched on a
// successful decode. After a failure an empty row comes back, and later expectations may fail as a
// consequence.
OtherRow row(std::string_view text, std::string_view kind = kOtherVerification) {
  auto r = decodeOtherRow(parsed(text), kind);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : OtherRow{};
}

TEST(OtherRows, FingerprintGoldenVectors) {
  // Frozen: receipts written by earlier builds must still compare equal.
  OtherRow numeric = row(R"({"id":1,"fid":15,"nsvid":"С-123/24","v_start":"01.02.2024","v_end":"31.01.2025"})");
  // The id differs here (1 against "2") while the fingerprint must match, so the id takes no part
  // in it. The fid 15, "15" and, below, 15.0 must all hash alike.
  OtherRow text = row(R"({"id":"2","fid":"15","nsvid":"С-123/24","v_start":"01.02.2024","v_end":"31.01.2025"})");
  EXPECT_EQ(numeric.fingerprint(), "38bb69e60d3296de763d70be42d49d947bd5c193eea6e7f4f22847788ca04775");
  EXPECT_EQ(text.fingerprint(), numeric.fingerprint());
  OtherRow fraction = row(R"({"id":1,"fid":15.0,"nsvid":"С-123/24","v_start":"01.02.2024","v_end":"31.01.2025"})");
  EXPECT_EQ(fraction.fingerprint(), numeric.fingerprint());

  // An absence has its own frozen value. Its reason is normalised like the fid, so 3 and "3" give
  // one fingerprint.
  OtherRow absence = row(R"({"id":3,"fid":15,"v_start":"01.02.2024","v_end":"05.02.2024","reason":3})", kOtherVocation);
  EXPECT_EQ(absence.fingerprint(), "0c891758358359f75d8aa8331a155ac3d93cab0a62c6c0a9c7ecc53c350d316d");
  OtherRow reasonText =
      row(R"({"id":3,"fid":"15","v_start":"01.02.2024","v_end":"05.02.2024","reason":"3"})", kOtherVocation);
  EXPECT_EQ(reasonText.fingerprint(), absence.fingerprint());

  // The raw literal leaves the escapes to the JSON decoder, so the hash covers the decoded
  // characters: quote, backslash, tab, no-break space, controls, and U+1F600 built from a
  // surrogate pair. Any change in how these are encoded before hashing breaks the value. The row
  // also shows that decoding accepts a v_start that is not a date.
  OtherRow escapes = row(
      R"({"id":4,"fid":"x\"\\","nsvid":"a\tb\u00a0\u00ad\u007f","v_start":"\u2028\ud83d\ude00","v_end":"\u0001","reason":1.50})");
  EXPECT_EQ(escapes.fingerprint(), "6c6b49c11148cdb57e0b5ffbc7d1b7190baa81cafac42480e4e302255da12d91");
}

// Numbers come out in plain decimal without an exponent or a needless fraction: 1e20 gets all 21
// digits, 15.0 becomes 15 and -2.5e-3 becomes -0.0025. Strings keep their outer spaces, so " 7 "
// is not trimmed.
TEST(OtherRows, Scalar) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"123", "123"}, {"0.5", "0.5"},     {"1e20", "100000000000000000000"},
      {"15.0", "15"}, {"\" 7 \"", " 7 "}, {"null", ""},
      {"true", ""},   {"[1]", ""},        {"-2.5e-3", "-0.0025"},
  };
  for (const auto& c : cases) {
    json::Value v = parsed(c.json);
    EXPECT_EQ(otherScalar(&v), c.want) << c.json;
  }
}

// Two messages are told apart: one for an id that is missing, fractional, zero or negative, the
// other for a field of the wrong type or a row that is not an object.
TEST(OtherRows, DecodeErrorsAreRussian) {
  struct Case {
    const char* json;
    std::string_view kind;
    const char* want;
  } cases[] = {
      {R"({"id":0})", kOtherVerification, "Molvex вернул некорректный ID записи"},
      {R"({"id":"-4"})", kOtherVerification, "Molvex вернул некорректный ID записи"},
      {R"({"id":"12.5"})", kOtherVerification, "Molvex вернул некорректный ID записи"},
      {R"({"fid":1})", kOtherVerification, "Molvex вернул некорректный ID записи"},
      {R"({"id":1,"reason":"x"})", kOtherVocation, "Molvex вернул некорректный список сведений"},
      {R"({"id":1,"reason":true})", kOtherVocation, "Molvex вернул некорректный список сведений"},
      {R"({"id":1,"nsvid":5})", kOtherVerification, "Molvex вернул некорректный список сведений"},
      {R"({"id":1,"v_start":[]})", kOtherVocation, "Molvex вернул некорректный список сведений"},
      {R"([1])", kOtherVocation, "Molvex вернул некорректный список сведений"},
  };
  for (const auto& c : cases) {
    auto r = decodeOtherRow(parsed(c.json), c.kind);
    // Stops the test on an unexpected success, because the next line needs an error to read.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.want) << c.json;
  }
  // Verifications do not use the reason, so a bad one does not spoil them.
  EXPECT_TRUE(decodeOtherRow(parsed(R"({"id":1,"reason":"x"})"), kOtherVerification));
  EXPECT_EQ(row(R"({"id":"12"})").ID, 12);
}

// Rows may arrive as an array or as an object whose values are the rows. With the object form,
// keys "a" and "b" give ids 5 and 6 in that order.
TEST(OtherRows, ReplyShapes) {
  json::Value list = parsed(R"([{"id":1},{"id":"2"}])");
  auto rows = decodeOtherRows(&list, kOtherVerification);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  json::Value object = parsed(R"({"a":{"id":5},"b":{"id":6}})");
  rows = decodeOtherRows(&object, kOtherVerification);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(1).ID, 6);
  EXPECT_EQ(decodeOtherRows(nullptr, kOtherVerification).error().text(), "Molvex не подтвердил чтение списка сведений");
  // JSON null is a malformed list, whereas the null pointer above means an unconfirmed read and
  // has its own message. A zero id inside the object form also gives the general list error,
  // unlike the array form below, which names the id.
  for (const char* bad : {"null", "5", "\"x\"", R"({"a":{"id":0}})"}) {
    json::Value v = parsed(bad);
    EXPECT_EQ(decodeOtherRows(&v, kOtherVerification).error().text(), "Molvex вернул некорректный список сведений")
        << bad;
  }
  json::Value badID = parsed(R"([{"id":1},{"id":0}])");
  EXPECT_EQ(decodeOtherRows(&badID, kOtherVerification).error().text(), "Molvex вернул некорректный ID записи");
}

// Entries are compared by kind and parsed number, not by spelling: "verification-007" and
// "verification-7" are both 7, and "vocation-+3" repeats 3. Five entries therefore leave three,
// and the verifications keep their first-seen order, 7 then 2.
TEST(OtherRows, Selection) {
  const json::Value chosen =
      parsed(R"(["vocation-3","verification-007","verification-7","verification-2","vocation-+3"])");
  auto sel = otherSelection(&chosen);
  ASSERT_TRUE(sel) << sel.error().text();
  EXPECT_EQ(sel->verifications, (std::vector<int32_t>{7, 2}));
  EXPECT_EQ(sel->vocations, (std::vector<int32_t>{3}));
  EXPECT_EQ(sel->total(), 3u);

  std::string many = "[";
  // Builds 1001 distinct ids, one above the limit, so the refusal cannot be avoided by dropping
  // duplicates.
  for (int i = 1; i <= 1001; ++i) many += (i > 1 ? ",\"verification-" : "\"verification-") + std::to_string(i) + "\"";
  many += "]";
  for (const std::string& bad : {std::string("[]"), std::string("{}"), std::string("\"verification-1\""), many}) {
    json::Value v = parsed(bad);
    EXPECT_EQ(otherSelection(&v).error().text(), "Выберите от одной до 1000 записей") << bad.substr(0, 40);
  }
  EXPECT_EQ(otherSelection(nullptr).error().text(), "Выберите от одной до 1000 записей");
  // One bad entry rejects the whole selection, even after a good one. The prefix is
  // case-sensitive, spaces are not skipped, and 2147483648 is one more than int32_t can hold; the
  // largest value that fits is accepted below.
  for (const char* bad :
       {R"(["verification-0"])", R"(["verification-x"])", R"(["verification-2147483648"])", R"(["absence-5"])",
        R"([5])", R"(["verification-1","verification"])", R"(["verification- 1"])", R"(["Verification-1"])"}) {
    json::Value v = parsed(bad);
    EXPECT_EQ(otherSelection(&v).error().text(), "Некорректный идентификатор поверки или отсутствия") << bad;
  }
  json::Value max = parsed(R"(["vocation-2147483647"])");
  EXPECT_TRUE(otherSelection(&max));
}

// Both ends are inclusive, so a one-day period is valid. Order is judged by date, not by text:
// 31.12.2023 precedes 01.01.2024 although it sorts after it as a string. Days must exist in the
// calendar, so 29.02 passes in 2024 and fails in 2023.
TEST(OtherRows, Periods) {
  EXPECT_TRUE(otherPeriod("01.02.2024", "01.02.2024"));
  EXPECT_TRUE(otherPeriod("29.02.2024", "01.03.2024"));
  EXPECT_TRUE(otherPeriod("31.12.2023", "01.01.2024"));
  EXPECT_FALSE(otherPeriod("02.02.2024", "01.02.2024"));
  EXPECT_FALSE(otherPeriod("1.02.2024", "01.03.2024"));
  EXPECT_FALSE(otherPeriod("29.02.2023", "01.03.2023"));
  EXPECT_FALSE(otherPeriod("2024-02-01", "2024-02-02"));
  EXPECT_FALSE(otherPeriod("31.04.2024", "01.05.2024"));
  EXPECT_FALSE(otherPeriod("", "01.05.2024"));
}

TEST(OtherRows, SaveVerdict) {
  struct Case {
    const char* reply;
    const char* want;  // "" success
    // True only for a definite refusal by status "fail". Otherwise the outcome is unknown, and the
    // message asks to check the record before repeating the save.
    bool rejection;
  } cases[] = {
      {R"({"error":false,"ok":true,"data":{"status":"ok"}})", "", false},
      {R"({"data":{"status":" Success "}})", "", false},
      {R"({"ok":true,"data":{}})", "", false},
      {R"({"ok":true})", "", false},
      // "error": true is a failure in both branches.
      {R"({"error":true,"ok":true,"data":{"status":""}})",
       "ФГИС не подтвердила сохранение. Проверьте запись перед повтором", false},
      {R"({"error":true,"data":{"status":"ok","caption":"Сотрудник уволен"}})",
       "ФГИС не подтвердила сохранение. Проверьте запись перед повтором. Сотрудник уволен", false},
      {R"({"ok":false,"data":{"status":"pending"}})", "ФГИС не подтвердила сохранение. Проверьте запись перед повтором",
       false},
      {R"({"data":{"status":"FAIL ","caption":"Период  пересекается"}})",
       "ФГИС отклонила сохранение. Период пересекается", true},
      {R"({"data":{"status":"fail"}})", "ФГИС отклонила сохранение", true},
      {R"({"data":{"status":"fail","caption":"Отказ token=abc"}})", "ФГИС отклонила сохранение. Отказ", true},
      {R"({"data":{"status":"fail","caption":"<b>жирный</b>"}})", "ФГИС отклонила сохранение. ‹b›жирный‹/b›", true},
  };
  // The status is matched without regard to case or outer spaces, as " Success " and "FAIL " show.
  // A caption is tidied before it joins the message: double spaces collapse, the token=abc part is
  // dropped and angle brackets are replaced by ‹ and ›.
  for (const auto& c : cases) {
    auto r = otherSaveVerdict(parsed(c.reply));
    if (*c.want == 0) {
      EXPECT_TRUE(r) << c.reply;
      continue;
    }
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().text(), c.want) << c.reply;
    EXPECT_EQ(r.error().is(ErrOtherRejection), c.rejection) << c.reply;
  }
}

TEST(OtherRows, MatchingAndIntactDocuments) {
  OtherRow r = row(R"({"id":1,"fid":5,"nsvid":"N1","v_start":"01.02.2024","v_end":"31.01.2025"})");
  // The auto return type copies the array out, so it outlives the temporary value it was parsed
  // from.
  auto docs = [](std::string_view text) { return parsed(text).asArray(); };
  const char* same =
      R"({"id":{"value":10},"docType":{"value":1},"docNumber":{"value":"N1"},"docDate":{"value":"01.02.2024"},"docEndDate":{"value":"31.01.2025"}})";
  const char* other =
      R"({"id":{"value":11},"docType":{"value":1},"docNumber":{"value":"N2"},"docDate":{"value":"01.02.2024"},"docEndDate":{"value":"31.01.2025"}})";
  const char* wrongEnd =
      R"({"id":{"value":12},"docType":{"value":"1"},"docNumber":{"value":"N1"},"docDate":{"value":"01.02.2024"},"docEndDate":{"value":"01.01.2030"}})";
  auto find = [&](const std::string& list) { return otherFindVerification(docs(list), r); };
  EXPECT_TRUE(find(std::string("[") + same + "," + other + "]").found);
  EXPECT_FALSE(find(std::string("[") + other + "]").found);
  EXPECT_FALSE(find(std::string("[") + other + "]").conflict);
  // The same type, number and start date with another end date is a conflict, not merely a missing
  // match. It stays a conflict when an exact match stands beside it, and two exact matches
  // conflict as well, since neither can be chosen.
  EXPECT_TRUE(find(std::string("[") + wrongEnd + "]").conflict);
  EXPECT_TRUE(find(std::string("[") + same + "," + wrongEnd + "]").conflict);
  OtherMatch twice = find(std::string("[") + same + "," + same + "]");
  EXPECT_FALSE(twice.found);
  EXPECT_TRUE(twice.conflict);

  json::Array before = docs(std::string("[") + other + "]");
  // The first list is the later one and must still hold each document of the second; additions are
  // allowed. Losing a document or changing its number from N2 to N3 under the same id fails the
  // check.
  EXPECT_TRUE(otherContainsDocuments(docs(std::string("[") + same + "," + other + "]"), before));
  EXPECT_TRUE(otherContainsDocuments(docs("[]"), docs("[]")));
  EXPECT_FALSE(otherContainsDocuments(docs(std::string("[") + same + "]"), before));
  std::string changed = other;
  changed.replace(changed.find("N2"), 2, "N3");
  EXPECT_FALSE(otherContainsDocuments(docs("[" + changed + "]"), before));
  EXPECT_FALSE(otherContainsDocuments(docs(std::string("[") + other + "]"), docs(R"([{"docNumber":{"value":"x"}}])")));
}

TEST(OtherRows, AbsenceForm) {
  OtherRow r = row(R"({"id":1,"fid":5,"v_start":"01.02.2024","v_end":"05.02.2024","reason":"4"})", kOtherVocation);
  // The comparison is on serialised text, so key order matters as well as values. The reason, held
  // as text "4" in the row, must leave as the number 4.
  EXPECT_EQ(
      otherFormJSON(otherAbsenceForm(r, 4)),
      R"({"absence":[{"alias":"absence","id":-1,"value":{"absenceDateFrom":{"alias":"absence-0-absenceDateFrom","value":"01.02.2024"},)"
      R"("absenceDateTo":{"alias":"absence-0-absenceDateTo","value":"05.02.2024"},"absenceReasonFile":{"alias":"absence-0-absenceReasonFile","value":null},)"
      R"("alias":"absence","reasonAbsence":{"alias":"absence-0-reasonAbsence","value":4}}}]})");
}

}  // namespace
}  // namespace molvex::pelorin
