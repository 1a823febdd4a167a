// Identifiers, the canonical manifest form, text and date rules, and the
// stored form of records.
#include <gtest/gtest.h>

#include "archive/detail/codec.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/manifest.h"
#include "archive/detail/record.h"
#include "archive/detail/texts.h"
#include "helpers.h"

namespace molvex::archive {
namespace {

using namespace detail;

// Fixed results pin the derivation itself. A changed formula would still agree with itself but
// would give other identifiers for the same documents.
TEST(ArchiveID, KnownKeys) {
  EXPECT_EQ(archiveID("abc", 1, 0), "073d6fbfb1d426b33c383906439b4ab28ce9ae9cd8aaaf5777b7249d8a1718e6");
  EXPECT_EQ(archiveID("whatever", 3, 42), "d65845ac1a7e137d27f4019a20c47bc931e4c9d4683528b048d0fa40495de5b4");
  // The number does not take part once the server's id is known.
  EXPECT_EQ(archiveID("other", 3, 42), archiveID("whatever", 3, 42));
  // A negative source id counts as no id, the same as 0, so the number is used.
  EXPECT_EQ(archiveID("abc", 1, -5), archiveID("abc", 1, 0));
}

TEST(ArchiveID, ValidIDs) {
  const std::string id = archiveID("abc", 1, 0);
  EXPECT_TRUE(validEntryID(id));
  std::string upper = id;
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Entry ids are lower case only, whereas isHex64 below takes both cases. The two checks
  // therefore cannot replace each other.
  EXPECT_FALSE(validEntryID(upper));
  EXPECT_FALSE(validEntryID(std::string(63, 'a')));
  EXPECT_FALSE(validEntryID(std::string(64, 'g')));
  EXPECT_FALSE(validEntryID(std::string(64, 'A')));
  EXPECT_TRUE(isHex64(std::string(64, 'A')));
}

// The digest needs one spelling for equal manifests. Input is given out of order and with a
// capital hash on purpose: b.pdf comes out after a.pdf, and "B" repeated 64 times becomes "b".
TEST(ManifestDigest, CanonicalForm) {
  Manifest m{"abc",
             "Протокол <1> & co",
             1,
             {Document{.Path = "b.pdf", .SHA256 = std::string(64, 'B'), .Kind = "scan"},
              Document{.Path = "a.pdf", .SHA256 = std::string(64, 'a')}},
             {},
             std::nullopt,
             std::nullopt};
  // Also shows that the empty kind of a.pdf is left out, that <, > and & are escaped, and that
  // Cyrillic letters stay as they are.
  EXPECT_EQ(canonicalManifest(m),
            "{\"number\":\"abc\",\"title\":\"Протокол \\u003c1\\u003e \\u0026 co\",\"version\":1,\"files\":[{\"path\":"
            "\"a.pdf\",\"sha256\":\"" +
                std::string(64, 'a') + "\"},{\"path\":\"b.pdf\",\"sha256\":\"" + std::string(64, 'b') +
                "\",\"kind\":\"scan\"}]}");
  // Pins the hash of that exact text, so any change to the canonical form shows up here even if
  // the expected text above is adjusted with it.
  EXPECT_EQ(*manifestDigest(m), "ccde38c587263766141b8039181463dcd90d6f334c6617c78586cdbb0af543df");
  m.SourceID = 7;
  // False is written because the member is set; only an unset optional is left out, as in the
  // first text above.
  m.ActPresent = false;
  // Control characters and U+2028 come out as escapes. Unlike the kind of a file, an empty label
  // or group is still written.
  m.ProtocolFields.push_back({"k", "", "", "\x01\xe2\x80\xa8"});
  EXPECT_TRUE(canonicalManifest(m).ends_with(
      "\"protocolFields\":[{\"key\":\"k\",\"label\":\"\",\"group\":\"\",\"value\":\"\\u0001\\u2028\"}],"
      "\"sourceId\":7,\"actPresent\":false}"));
}

// Text may not be empty or have space at either end, where the no-break space U+00A0 counts too.
// DEL and the control U+0085 are refused inside it.
TEST(TextRules, ManifestTextAndPaths) {
  EXPECT_TRUE(validManifestText("12/34"));
  EXPECT_FALSE(validManifestText(""));
  EXPECT_FALSE(validManifestText(" 12"));
  EXPECT_FALSE(validManifestText("12\u00a0"));
  EXPECT_FALSE(validManifestText("a\x7f"));
  EXPECT_FALSE(validManifestText("a\u0085b"));
  EXPECT_TRUE(validManifestText("a\xff"));  // invalid bytes pass here

  // Dots are refused only as a whole path segment, so "..a" and "a..b" are ordinary names.
  for (const char* good : {"a", "a/b.pdf", "скан/лист 1.pdf", "..a", "a..b/c"})
    EXPECT_TRUE(validPackagePath(good)) << good;
  // Stricter than manifest text: backslash, colon, tab and the invalid byte 0xFF all fail, as do
  // empty segments from a leading, trailing or doubled slash.
  for (const char* bad : {"", ".", "..", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "a\\b", "a:b", "a\tb", "\xff"})
    EXPECT_FALSE(validPackagePath(bad)) << bad;
}

TEST(TextRules, IssueTextCountsCharacters) {
  EXPECT_TRUE(validIssueText(std::string(500, 'x'), 500));
  EXPECT_FALSE(validIssueText(std::string(501, 'x'), 500));
  std::string cyr;
  for (int i = 0; i < 500; ++i) cyr += "ж";
  // 500 Cyrillic letters take 1000 bytes and still pass, so the limit counts characters.
  EXPECT_TRUE(validIssueText(cyr, 500));
  EXPECT_FALSE(validIssueText(cyr + "ж", 500));
  // Each invalid byte counts as one character, so 200 of them fit a limit of 200 and 201 do not.
  EXPECT_TRUE(validIssueText(std::string(200, '\xff'), 200));
  EXPECT_FALSE(validIssueText(std::string(201, '\xff'), 200));
  EXPECT_FALSE(validIssueText("", 5));
  EXPECT_FALSE(validIssueText("a\nb", 5));
  EXPECT_TRUE(validIssueText("a\u2028b", 5));  // controls above U+00FF are not tested
}

TEST(TextRules, Dates) {
  for (const char* good : {"2024-02-29", "0001-01-01", "9999-12-31", "2023-12-31"})
    EXPECT_TRUE(validDate(good)) << good;
  // The form is fixed at four, two and two digits with hyphens and nothing around them. 1900 is no
  // leap year, since it divides by 100 but not by 400, and year 0 is refused.
  for (const char* bad : {"2023-02-29", "2024-02-30", "0000-01-01", "2024-1-01", "2024-13-01", "2024-00-10", "24-01-01",
                          "2024-01-01T", " 2024-01-01", "2024/01/01", "1900-02-29"})
    EXPECT_FALSE(validDate(bad)) << bad;
}

TEST(RecentValues, KeysAndOrder) {
  // Uses that differ only in case or spacing share this key: the ends are trimmed, runs of spaces
  // and tabs become one space, and letters are lowered, Cyrillic included.
  EXPECT_EQ(suggestionKey("  Приказ   №5\tот  Мая "), "приказ №5 от мая");
  RecentFormValues list;
  const SystemTime t0 = test::at("2024-01-01T00:00:00Z");
  // Each value is one hour newer than the last. Only 30 are kept, newest first, so 31 to 2 remain
  // and the values 1 and 0 fall out.
  for (int i = 0; i < 32; ++i) list.add("основание " + std::to_string(i), t0 + std::chrono::hours(i), 500);
  ASSERT_EQ(list.items().size(), 30u);
  EXPECT_EQ(list.items().front().Value, "основание 31");
  EXPECT_EQ(list.items().back().Value, "основание 2");
  // An older use of a known key changes nothing; a newer one moves it.
  list.add("ОСНОВАНИЕ  5", t0, 500);
  // Newest first puts 31 at index 0, so value 5 sits at 31 - 5 = 26, still in its old spelling.
  EXPECT_EQ(list.items()[26].Value, "основание 5");
  // Forty hours is later than every other entry, so the key moves to the front and takes the new
  // spelling with it.
  list.add("ОСНОВАНИЕ  5", t0 + std::chrono::hours(40), 500);
  EXPECT_EQ(list.items().front().Value, "ОСНОВАНИЕ  5");
  // Equal times: the smaller value represents the key.
  RecentFormValues tie;
  tie.add("b", t0, 10);
  // "B" is byte 0x42 and "b" is 0x62, so the capital replaces the first value. Adding "b" again
  // changes nothing, which makes the result independent of the order of adding.
  tie.add("B", t0, 10);
  ASSERT_EQ(tie.items().size(), 1u);
  EXPECT_EQ(tie.items()[0].Value, "B");
  tie.add("b", t0, 10);
  EXPECT_EQ(tie.items()[0].Value, "B");
  // A value of spaces leaves an empty key, and the next one has no time; both are ignored without
  // an error.
  tie.add("   ", t0, 10);
  tie.add("x", std::nullopt, 10);
  EXPECT_EQ(tie.items().size(), 1u);
}

TEST(RecordForm, StoredBytes) {
  Record r = test::makeRecord("<A&B>", 3, 0, test::at("2024-05-06T07:08:09.120Z"), 1);
  r.entry.ActPresent = true;
  const std::string text = encodeFile(toJSON(r));
  EXPECT_TRUE(text.ends_with("}\n"));
  // The only line break is the last character, so a stored record is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_NE(text.find("\"number\":\"\\u003cA\\u0026B\\u003e\""), std::string::npos);
  // Trailing zeros of the fraction are dropped: .120 is written as .12.
  EXPECT_NE(text.find("\"importedAt\":\"2024-05-06T07:08:09.12Z\""), std::string::npos);
  // Members without a value are left out, not written as null.
  EXPECT_EQ(text.find("sourceId"), std::string::npos);
  EXPECT_EQ(text.find("retention"), std::string::npos);
  EXPECT_LT(text.find("\"actPresent\":true"), text.find("\"importedAt\""));
  EXPECT_LT(text.find("\"documents\""), text.find("\"manifestHash\""));
  // Read back: the same record.
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  Record back;
  ASSERT_TRUE(decode(*v, back));
  // Compares the complete record, so a member that is written but not read back fails here.
  EXPECT_EQ(back, r);
}

TEST(RecordForm, LenientNamesAndZeroTime) {
  auto v = json::parse(R"({"ID":"x","Number":"n","unknown":1,"importedAt":"0001-01-01T00:00:00Z","version":2})");
  ASSERT_TRUE(v);
  Entry e;
  // The lenient mode takes names in another letter case, skips unknown ones, and turns the time of
  // year 1 into an absent value.
  ASSERT_TRUE(decode(*v, e, false));
  EXPECT_EQ(e.ID, "x");
  EXPECT_EQ(e.Number, "n");
  EXPECT_EQ(e.Version, 2);
  EXPECT_FALSE(e.ImportedAt.has_value());
  // The same document fails in strict mode, and the message names the unknown member.
  auto strict = decode(*v, e, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "некорректный JSON: неизвестное поле \"unknown\"");
  // An integer member does not take 1.0, even though its value is whole.
  auto frac = json::parse(R"({"version":1.0})");
  EXPECT_FALSE(decode(*frac, e, false));
}

}  // namespace
}  // namespace molvex::archive
