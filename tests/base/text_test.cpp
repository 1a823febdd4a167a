/*
 * Checks the text helpers: decoding and encoding UTF-8, repairing and cutting it, trimming,
 * character classes, normalisation and case mapping. Most tests are tables with cases right at the
 * edge of a range. One rule runs through them: a byte that belongs to no valid sequence is treated
 * as a unit of its own, either kept or replaced by U+FFFD, depending on the function.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace molvex {
namespace {

using namespace std::string_literals;

std::string utf8(char32_t cp) {
  std::string s;
  appendUTF8(s, cp);
  return s;
}

TEST(DecodeRune, Table) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
    bool valid;
  };
  // A failed decode gives U+FFFD with length 1 however many bytes looked right, so a caller can go
  // on at the next byte. Only the valid flag tells it from a real U+FFFD, which has length 3.
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\x00"s, 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xd0\x9f", U'П', 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},  // a real U+FFFD is valid
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},  // lone continuation
      {"\xbf", 0xFFFD, 1, false},
      {"\xc0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xc1\xbf", 0xFFFD, 1, false},          // overlong
      {"\xe0\x80\x80", 0xFFFD, 1, false},      // overlong
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},      // overlong
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},  // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate U+D800
      {"\xed\xbf\xbf", 0xFFFD, 1, false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // U+110000
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
      {"\xc2", 0xFFFD, 1, false},              // truncated
      {"\xe2\x82", 0xFFFD, 1, false},          // truncated
      {"\xf0\x9f\x98", 0xFFFD, 1, false},      // truncated
      {"\xe2\x28\xa1", 0xFFFD, 1, false},      // bad continuation
      {"\xf0\x9f\x28\x80", 0xFFFD, 1, false},  // bad third byte
  };
  for (const auto& c : cases) {
    Rune r = decodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(r.len, c.len) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(isValidUTF8(c.in), c.valid);
  }
  // At the end of the text the length is 0, so a loop that advances by it has to check the
  // position itself.
  Rune end = decodeRune("ab", 2);
  EXPECT_EQ(end.len, 0u);
  EXPECT_FALSE(end.valid);
  // The offset counts bytes, not characters.
  EXPECT_EQ(decodeRune("aП", 1).cp, U'П');
}

TEST(AppendUTF8, EncodesAndReplacesImpossibleValues) {
  // The values sit at the borders between encoded lengths: 0x7FF takes two bytes, 0x800 and 0xFFFF
  // three, 0x10000 four.
  for (char32_t cp :
       {U'\0', U'a', char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s = utf8(cp);
    Rune r = decodeRune(s, 0);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.len, s.size());
  }
  // These three bytes are U+FFFD in UTF-8.
  EXPECT_EQ(utf8(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(utf8(0x110000), "\xef\xbf\xbd");
  EXPECT_EQ(utf8(0xFFFFFFFF), "\xef\xbf\xbd");
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  EXPECT_EQ(toValidUTF8("Привет"), "Привет");
  EXPECT_EQ(toValidUTF8(""), "");
  EXPECT_EQ(toValidUTF8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(toValidUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
  // The cut-off emoji gives three replacements, one for each byte, and the exclamation mark after
  // it survives.
  EXPECT_EQ(toValidUTF8("\xf0\x9f\x98!"), "\uFFFD\uFFFD\uFFFD!");
  EXPECT_EQ(toValidUTF8("\xc0\xaf"), "\uFFFD\uFFFD");
  EXPECT_EQ(toValidUTF8("x\x00y"s), "x\x00y"s);
  EXPECT_TRUE(isValidUTF8(toValidUTF8("\x80\xc2\xe2\x82\xf4\x90\x80\x80")));
}

TEST(Space, WhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces) EXPECT_TRUE(isUnicodeSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
  // Direct neighbours of the ranges above, such as 0x08 and 0x0E around 0x09 to 0x0D, and
  // zero-width characters that look like spaces but are not.
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,
                             0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x1FFF, 0x3001};
  for (char32_t cp : others) EXPECT_FALSE(isUnicodeSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
}

TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  };
  // Trimming goes by whole characters: the bytes E2 80 80 are U+2000 and go together, while an
  // invalid byte is no space and stops the trimming.
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"key", "key"},
      {"  key \r\n", "key"},
      {"key\u00a0", "key"},  // a pasted trailing no-break space
      {"\u3000\u2003a b\u2028\u0085", "a b"},
      {"\u200bkey\u200b", "\u200bkey\u200b"},  // zero width space is not White_Space
      {" \xff ", "\xff"},
      {"\xc2 ", "\xc2"},  // a truncated sequence before a space stays
      {"a\xe2\x80\x80", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Control, C0AndC1AfterDecoding) {
  for (char32_t cp : {0x00, 0x1F, 0x7F, 0x80, 0x85, 0x9F}) EXPECT_TRUE(isControl(cp));
  for (char32_t cp : {0x20, 0x7E, 0xA0, 0x2028, 0xFFFD}) EXPECT_FALSE(isControl(cp));

  EXPECT_FALSE(hasControl("Обычный текст"));
  EXPECT_TRUE(hasControl("a\tb"));
  EXPECT_TRUE(hasControl("a\x00"s));
  EXPECT_TRUE(hasControl("a\x7f"));
  EXPECT_TRUE(hasControl("a\u0085"));
  EXPECT_TRUE(hasControl("a\u009f"));
  // U+0085 is encoded as C2 85. The byte 85 alone decodes to no character, so it is not a control.
  EXPECT_FALSE(hasControl("a\x85"));  // a lone byte, not U+0085
  EXPECT_FALSE(hasControl("\xc2"));
}

TEST(CutUTF8, KeepsWholeCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // The limit is in bytes. "aПб" takes 1 + 2 + 2, so a limit of 4 would split the last letter and
  // the result ends after 3.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"aПб", 2, "a"},
      {"aПб", 3, "aП"},
      {"aПб", 4, "aП"},
      {"\xf0\x9f\x98\x80x", 3, ""},
      {"\xf0\x9f\x98\x80x", 4, "\xf0\x9f\x98\x80"},
      {"\xff\xfe\xfd", 2, "\xff\xfe"},  // invalid bytes are characters of one byte
      {"a\xe2\x82", 2, "a\xe2"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUTF8(c.in, c.max), c.want) << c.max;
  // The project's 160-byte cut of Cyrillic text (2 bytes each) drops the
  // split character.
  std::string ru;
  for (int i = 0; i < 100; ++i) ru += "ж";
  EXPECT_EQ(cutUTF8(ru, 160).size(), 160u);
  // With the one-byte letter in front, 79 letters of two bytes fit: 1 + 158 = 159. An eightieth
  // would end at 161.
  EXPECT_EQ(cutUTF8("a" + ru, 160).size(), 159u);
}

// The folded form in reused room is the three passes one after the other,
// whatever came before it: longer and shorter names, names that grow as
// they fold (ß, ŉ), four-byte characters whose encoding fills the room,
// and input that is not UTF-8.
TEST(Normalise, FoldedFormIsNfcOfTheCaseFoldOfNfc) {
  std::string longName;
  for (int i = 0; i < 300; ++i) longName += "Ё\u0308ß";
  // The last entry cuts longName after 7 bytes: three characters of two bytes each and the first
  // half of the next, so it ends in invalid UTF-8.
  const std::string names[] = {
      "Docs/Report.TXT",
      "",
      "Straße",
      "\u0149\u0149\u0149",
      "ǅ\u01c4",
      "e\u0301\u0327",
      "\ud55c\uae00",
      "\U0001f4c4\U0001f4c4\U0001f4c4\U0001f4c4",
      "\u1e9e",
      longName,
      "a",
      "x\xffY",
      "\xc3",
      "\u212b/\u2126",
      "ПРИВЕТ/Мир",
      longName.substr(0, 7),
  };
  // One object serves all names, and the second round runs with whatever room the first one left,
  // so leftovers of an earlier name would show.
  FoldedForm folded;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(folded.of(name), nfc(caseFold(nfc(name))));
    }
  }
}

TEST(Normalise, NfcAndCaseMapping) {
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfc("\u00e9"), "\u00e9");
  EXPECT_EQ(nfc("\u0419"), "\u0419");
  EXPECT_EQ(nfc("\u0418\u0306"), "\u0419");  // И + combining breve = Й
  EXPECT_EQ(nfc("\u212b"), "\u00c5");        // Angstrom sign
  EXPECT_EQ(nfc(""), "");
  // The literal is split because the compiler would otherwise read the e as a further digit of the
  // hex escape.
  EXPECT_EQ(nfc("a\xff"
                "e\u0301"),
            "a\uFFFD\u00e9");

  // Full case folding may lengthen the text: ß becomes ss. toLowerSimple below maps one character
  // to one and keeps ß.
  EXPECT_EQ(caseFold("Straße"), "strasse");
  EXPECT_EQ(caseFold("ПРИВЕТ Мир"), "привет мир");
  // Folding has a single form for sigma, so the last letter does not become ς.
  EXPECT_EQ(caseFold("ΣΑΣ"), "σασ");
  EXPECT_EQ(caseFold("A\xffZ"), "a\uFFFDz");
  EXPECT_EQ(caseFold("x\x00y"s), "x\x00y"s);

  EXPECT_EQ(toLowerSimple("Lab.EXAMPLE.ru"), "lab.example.ru");
  EXPECT_EQ(toLowerSimple("ЛАБОРАТОРИЯ.РФ"), "лаборатория.рф");
  EXPECT_EQ(toLowerSimple("Straße ẞ"), "straße ß");  // one-to-one only
  // The full lower case of İ would be i followed by a combining dot above; the simple mapping has
  // only the i.
  EXPECT_EQ(toLowerSimple("\u0130"), "i");           // İ, simple mapping
  EXPECT_EQ(toLowerSimple("\u212a"), "k");           // Kelvin sign
  EXPECT_EQ(toLowerSimple("A\xc0Z"), "a\uFFFDz");
}

TEST(ASCIICase, OnlyASCIILettersChange) {
  EXPECT_EQ(asciiLower("Report.XLSX"), "report.xlsx");
  EXPECT_EQ(asciiLower("ПРИВЕТ"), "ПРИВЕТ");
  // C3 89 is É, which stays as it is. The four signs stand right beside the ASCII letter ranges.
  EXPECT_EQ(asciiLower("\xc3\x89@[`{"), "\xc3\x89@[`{");

  EXPECT_TRUE(equalFoldASCII("file.XLSX", "FILE.xlsx"));
  EXPECT_TRUE(equalFoldASCII("", ""));
  EXPECT_FALSE(equalFoldASCII("a.xlsx", "a.xls"));
  EXPECT_FALSE(equalFoldASCII("Я", "я"));
  // 0x40 and 0x60 differ only in bit 0x20, just like a capital and its small letter, so a
  // comparison that merely ignores that bit would call them equal.
  EXPECT_FALSE(equalFoldASCII("@", "`"));
  EXPECT_FALSE(equalFoldASCII("[", "{"));
}

TEST(IsPrintRune, Categories) {
  // The plain space is the only space that counts as printable; U+00A0, U+2000 and U+3000 are in
  // the list below.
  const char32_t printable[] = {U' ',   U'a', U'~', U'П',    0x0301, 0x00e9, U'٣',
                                0x2160, U'€', U'«', 0x1F600, 0xFFFD, 0x4E2D, 0x00AC};
  for (char32_t cp : printable) EXPECT_TRUE(isPrintRune(cp)) << std::hex << static_cast<uint32_t>(cp);
  const char32_t not_printable[] = {0x00,   0x09,   0x0A,   0x7F,   0x85,   0xA0,   0x2000,   0x3000,  0x2028,
                                    0x00AD, 0x200B, 0xFEFF, 0xE000, 0xD800, 0x0378, 0x10FFFF, 0x110000};
  for (char32_t cp : not_printable) EXPECT_FALSE(isPrintRune(cp)) << std::hex << static_cast<uint32_t>(cp);
}

}  // namespace
}  // namespace molvex
