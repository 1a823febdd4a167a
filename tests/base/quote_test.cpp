/*
 * Checks goQuote, which writes a byte string as a double-quoted literal with escapes, and
 * goQuoteRune, which does so for one code point in single quotes. Both are run over tables of
 * input and expected text, and goQuote also over all printable ASCII characters.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace molvex {
namespace {

using namespace std::string_literals;

TEST(GoQuote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"backup", R"("backup")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00"s, R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate, byte by byte
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},  // truncated
      {"\xef\xbf\xbd", "\"\uFFFD\""},         // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028", R"("\u2028")"},
      {"\u200b", R"("\u200b")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"Привет", "\"Привет\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"e\u0301 € ™ 中文", "\"e\u0301 € ™ 中文\""},
      {"режим \"x\"\t", R"("режим \"x\"\t")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << testing::PrintToString(c.in);
  // Every printable ASCII byte as it is, but the quote and the backslash,
  // next to text that goes through the rune path.
  for (char c = 0x20; c < 0x7F; ++c) {
    const std::string escaped = c == '"' || c == '\\' ? "\\"s + c : std::string(1, c);
    // For the letter a the input is я, a and the byte 01, and the result is "яa\x01" with its
    // quotes.
    EXPECT_EQ(goQuote("я"s + c + "\x01"), "\"я" + escaped + "\\x01\"") << int(c);
  }
}

TEST(GoQuoteRune, Table) {
  struct Case {
    char32_t in;
    std::string want;
  };
  // Here the single quote is escaped and the double quote is not, the reverse of goQuote. A
  // surrogate or a value above 0x10FFFF has no encoding and becomes U+FFFD.
  const Case cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {0, R"('\x00')"},
      {0x7F, R"('\x7f')"},
      {0xA0, R"('\u00a0')"},
      {U'Ж', "'Ж'"},
      {0x1F600, "'\U0001F600'"},
      {0xE0001, R"('\U000e0001')"},
      {0xD800, "'\uFFFD'"},
      {0x110000, "'\uFFFD'"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuoteRune(c.in), c.want) << static_cast<uint32_t>(c.in);
}

}  // namespace
}  // namespace molvex
