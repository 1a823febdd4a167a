/*
 * Checks the JSON reader, the writer, the number conversions and the object and value operations,
 * mostly by comparing exact text. The reading tests go through two helpers: mustParse() hands back
 * the value, and parseError() hands back the whole message after checking its kind and prefix.
 * compact() is the common yardstick, because it shows member order and number text that equality
 * of values would hide or that is tedious to check by hand. The tests share no mutable state; the
 * one that changes the process locale puts it back itself.
 */
#include "base/json.h"

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace molvex::json {

// Readable failure messages.
void PrintTo(const Value& v, std::ostream* os) { *os << compact(v); }

namespace {

// A refused text adds a non-fatal failure and yields a null Value, so the calling test goes on.
// Callers that then use a typed accessor check the type with ASSERT first.
Value mustParse(std::string_view text, ReadLimits limits = {}) {
  auto r = parse(text, limits);
  EXPECT_TRUE(r.has_value()) << "input: " << text << "\nerror: " << (r ? "" : r.error().text());
  return r ? *r : Value();
}

// Returns the full message so that a caller can compare the position as well. If the text is
// accepted, the failure is recorded and an empty string comes back, which makes the caller's own
// comparison fail too.
std::string parseError(std::string_view text, ReadLimits limits = {}) {
  auto r = parse(text, limits);
  EXPECT_FALSE(r.has_value()) << "accepted: " << text;
  if (r) return {};
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  // rfind() with start 0 can match at index 0 alone, so this is a "starts with" test.
  EXPECT_EQ(r.error().text().rfind("некорректный JSON: ", 0), 0u) << r.error().text();
  return r.error().text();
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// ------------------------------------------------------------------ reading

TEST(JsonRead, NumbersKeepTheirExactText) {
  // The list holds integers beyond 64 bits and spellings such as 1.50, -0 and 1E+2. A detour
  // through a double or an int64 would lose digits, the sign or the spelling.
  for (const char* text : {"1e3", "-0", "12345678901234567890123", "1.50", "0", "-0.0", "1E+2", "1e-7", "123.456e789",
                           "-1", "0.000", "9223372036854775808"}) {
    Value v = mustParse(text);
    // ASSERT leaves the test before asNumber() is called on the null Value that a failed
    // mustParse() returns.
    ASSERT_TRUE(v.isNumber()) << text;
    EXPECT_EQ(v.asNumber().text, text);
    EXPECT_EQ(compact(v), text);
  }
}

TEST(JsonRead, CompactRoundTripIsByteExact) {
  // Each text is already in the form compact() writes: no blanks, short escapes where they exist,
  // lower-case hex digits and members in their own order. A text that breaks this could be read
  // correctly and still fail here.
  for (const char* text : {
           R"([1e3,-0,12345678901234567890123,1.50])",
           R"({"a":[1,2,{"b":null}],"c":"x","d":true,"e":false,"f":{},"g":[]})",
           R"("")",
           R"("Привет, мир €😀")",
           R"(["\"\\\b\f\n\r\t\u0001\u001f\u2028\u2029"])",
           "null",
           "true",
       }) {
    EXPECT_EQ(compact(mustParse(text)), text);
  }
}

TEST(JsonRead, WhiteSpaceAroundOneValue) {
  // The comparison with Value(1) holds because the blanks are not part of the number: its stored
  // text is "1".
  EXPECT_EQ(mustParse(" \t\r\n 1 \n\t\r "), Value(1));
  EXPECT_EQ(compact(mustParse("\n{ \"a\" :\t[ 1 , 2 ] }\n")), R"({"a":[1,2]})");
}

TEST(JsonRead, TrailingDataRefused) {
  // The position is a byte offset from 0 and names the first non-blank byte after the value. In
  // "{} {}" the value ends at 2, the blank is skipped, and the second brace is at 3.
  EXPECT_EQ(parseError("1 2"), "некорректный JSON: лишние данные после значения (позиция 2)");
  EXPECT_EQ(parseError("{}x"), "некорректный JSON: лишние данные после значения (позиция 2)");
  EXPECT_EQ(parseError("{} {}"), "некорректный JSON: лишние данные после значения (позиция 3)");
  // "nullx" and "truefalse" count as a complete literal with something after it, not as an unknown
  // word, so they give this message too.
  for (const char* text : {"[1]]", "nullx", "\"a\"\"b\"", "1,", "0 0", "truefalse"}) {
    EXPECT_TRUE(contains(parseError(text), "лишние данные после значения")) << text;
  }
}

TEST(JsonRead, StrictGrammar) {
  // Covers number forms, stray or missing commas, comments, quoting, escapes, cut-off texts and a
  // leading byte order mark. In the last entry it is 0x1f that makes the string invalid; 0x7f by
  // itself is accepted in a string, as a later test shows.
  for (const char* text : {
           "",
           "   ",
           "01",
           "-01",
           "00",
           "+1",
           "NaN",
           "Infinity",
           "-Infinity",
           "-",
           "1.",
           ".5",
           "1e",
           "1e+",
           "1.e3",
           "0x10",
           "[1,]",
           "[,1]",
           "{\"a\":1,}",
           "{,}",
           "// c\n1",
           "/* c */1",
           "1 // c",
           "'a'",
           "\"a\tb\"",
           "\"a\nb\"",
           "\"\\x\"",
           "\"\\u12\"",
           "\"\\u12G4\"",
           "\"\\U0041\"",
           "\"abc",
           "\"abc\\",
           "tru",
           "nul",
           "True",
           "[",
           "]",
           "{",
           "}",
           "{\"a\" 1}",
           "{\"a\":}",
           "{1:2}",
           "{a:1}",
           "[1 2]",
           "{\"a\":1 \"b\":2}",
           "\xEF\xBB\xBF"
           "1",
           "\x01",
           "[1,,2]",
           "\"\x7f\x1f\"",
       }) {
    // Most checks inside parseError() do not print the input, so the trace names it. The returned
    // message is dropped: here it matters just that the text is refused with the right kind and
    // prefix.
    SCOPED_TRACE(text);
    parseError(text);
  }
}

TEST(JsonRead, ErrorTexts) {
  // At the end of the data the position equals the length of the text: 0 for an empty text, 2 for
  // "1." and 3 for "tru".
  EXPECT_EQ(parseError(""), "некорректный JSON: неожиданный конец данных (позиция 0)");
  EXPECT_EQ(parseError("[1,]"), "некорректный JSON: неожиданный символ ']' (позиция 3)");
  // A leading zero is a whole integer part, so the digit after it, at offset 1, is what gets
  // reported.
  EXPECT_EQ(parseError("01"), "некорректный JSON: некорректное число (позиция 1)");
  EXPECT_EQ(parseError("1."), "некорректный JSON: неожиданный конец числа (позиция 2)");
  EXPECT_EQ(parseError("\"a\x01\""), "некорректный JSON: управляющий символ в строке (позиция 2)");
  EXPECT_EQ(parseError("[1 2]"), "некорректный JSON: ожидалась ',' или ']' (позиция 3)");
  EXPECT_EQ(parseError("{\"a\":1 2}"), "некорректный JSON: ожидалась ',' или '}' (позиция 7)");
  EXPECT_EQ(parseError("{\"a\" 1}"), "некорректный JSON: ожидалось ':' после имени поля (позиция 5)");
  EXPECT_EQ(parseError("{1:2}"), "некорректный JSON: ожидалось имя поля в кавычках (позиция 1)");
  // An unclosed string is reported at its opening quote, not where the data ran out. In the same
  // way a bad escape is reported at its backslash, offset 1, and not at the letter after it.
  EXPECT_EQ(parseError("\"ab"), "некорректный JSON: незакрытая строка (позиция 0)");
  EXPECT_EQ(parseError("\"\\q\""), "некорректный JSON: недопустимая escape-последовательность (позиция 1)");
  EXPECT_EQ(parseError("tru"), "некорректный JSON: неожиданный конец данных (позиция 3)");
  EXPECT_EQ(parseError("trux"), "некорректный JSON: неожиданный символ 'x' (позиция 3)");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xBF1" would
  // be read as one oversized escape. The message gives the byte in hex, as 0xef alone is not valid
  // UTF-8 and could not be shown as a character.
  EXPECT_EQ(parseError("\xEF\xBB\xBF"
                       "1"),
            "некорректный JSON: неожиданный байт 0xef (позиция 0)");
}

TEST(JsonRead, DeepNestingRefusedWithoutRecursion) {
  // The default limit is 64 levels. The brackets at offsets 0 to 63 fill them, so the one at
  // offset 64 is refused and the remaining text does not matter.
  std::string deep(100000, '[');
  EXPECT_EQ(parseError(deep), "некорректный JSON: слишком глубокая вложенность (позиция 64)");
  // Objects count towards the same limit as arrays, even when each one sits in a member value.
  std::string deepObjects;
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
  EXPECT_TRUE(contains(parseError(deepObjects), "слишком глубокая вложенность"));

  // Exactly the limit is fine, one more is not.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  Value v = mustParse(nested(64));
  EXPECT_EQ(compact(v), nested(64));
  EXPECT_TRUE(contains(parseError(nested(65)), "слишком глубокая вложенность"));
  EXPECT_TRUE(mustParse(nested(3), {.maxDepth = 3}).isArray());
  EXPECT_TRUE(contains(parseError(nested(4), {.maxDepth = 3}), "слишком глубокая вложенность"));
  // Depth counts containers, so a limit of 0 still lets a lone number through but refuses even
  // "[]".
  EXPECT_TRUE(mustParse("1", {.maxDepth = 0}).isNumber());
  EXPECT_TRUE(contains(parseError("[]", {.maxDepth = 0}), "слишком глубокая вложенность"));

  // The reader keeps no native stack per level, so a generous limit is safe
  // for the reader itself.
  EXPECT_TRUE(contains(parseError(deep, {.maxDepth = 200000}), "неожиданный конец данных"));
}

TEST(JsonRead, SizeLimit) {
  // This text is exactly 10 bytes long, so the limit is inclusive. The next one has 11 bytes and
  // is reported at offset 10, the first byte past the limit.
  EXPECT_TRUE(mustParse("[1,2,3,44]", {.maxBytes = 10}).isArray());
  EXPECT_EQ(parseError("[1,2,3,4,5]", {.maxBytes = 10}), "некорректный JSON: превышен размер (позиция 10)");
  // White space counts too.
  EXPECT_TRUE(contains(parseError("1          ", {.maxBytes = 10}), "превышен размер"));
  // One byte over 16 MiB, under the default limits. A text of blanks would be refused anyway for
  // want of a value, so the wording of the error is what shows that the size was the reason.
  EXPECT_TRUE(contains(parseError(std::string((16 << 20) + 1, ' ')), "превышен размер"));
}

TEST(JsonRead, InvalidUtf8BecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Each byte that cannot be part of a valid sequence turns into its own U+FFFD, and reading
  // resumes at the next byte. E2 82 followed by "a" therefore gives two replacements and keeps the
  // "a", and the five-byte F8 form gives five. Some literals are split so that a hex escape does
  // not swallow the letter after it.
  for (const Case& c : std::initializer_list<Case>{
           {"a\xFF"
            "b",
            "a" + fffd + "b"},
           {"\x80", fffd},
           {"\xE2\x82", fffd + fffd},  // truncated
           {"\xE2\x82"
            "a",
            fffd + fffd + "a"},
           {"\xC0\xAF", fffd + fffd},                        // overlong '/'
           {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong
           {"\xED\xA0\x80", fffd + fffd + fffd},             // UTF-8 surrogate
           {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
           {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
           {"Привет €😀", "Привет €😀"},
           {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF is fine
           {"\x7F", "\x7F"},
       }) {
    // The cases hold just the contents of the string; the quotes are added here.
    Value v = mustParse("\"" + c.in + "\"");
    ASSERT_TRUE(v.isString());
    EXPECT_EQ(v.asString(), c.out) << c.in;
  }
  // Keys too.
  Value v = mustParse("{\"k\xFF\":1}");
  // The replaced form is the key that is stored, so a lookup must use it and not the original
  // bytes.
  EXPECT_TRUE(v.asObject().contains("k" + fffd));
}

TEST(JsonRead, Escapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
           {R"(\u0041\u00e9\u00E9)", "Aéé"},
           {R"(\u20ac)", "€"},
           {R"(\ud83d\ude00)", "😀"},
           {R"(\uD83D\uDE00)", "😀"},
           {R"(\ud83d)", fffd},
           {R"(\ude00)", fffd},
           {R"(\ud83dx)", fffd + "x"},
           {R"(\ud83d\u0041)", fffd + "A"},
           {R"(\ud83d\ud83d\ude00)", fffd + "😀"},
           {R"(\ude00\ud83d)", fffd + fffd},
           {R"(\ud83d\n)", fffd + "\n"},
           {R"(\u2028)", "\xE2\x80\xA8"},
       }) {
    Value v = mustParse("\"" + c.in + "\"");
    ASSERT_TRUE(v.isString());
    EXPECT_EQ(v.asString(), c.out) << c.in;
  }
  Value nul = mustParse(R"("a\u0000b")");
  // The length is passed because the constructor from a plain C string would stop at the NUL and
  // expect just "a".
  EXPECT_EQ(nul.asString(), std::string("a\0b", 3));
  EXPECT_EQ(compact(nul), R"("a\u0000b")");
}

TEST(JsonRead, DuplicateKeysKeepFirstPositionAndLastValue) {
  Value v = mustParse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.asObject().size(), 2u);
  EXPECT_EQ(compact(v), R"({"a":3,"b":2})");

  // Large objects take another path inside the reader; same rule.
  std::string text = "{";
  // Every member ends with a comma here because the repeated keys are appended after the loop.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"five\",\"k39\":[],\"k0\":null}";
  Value big = mustParse(text);
  // A reference into big, not a copy. The 43 members read leave 40, since k5, k39 and k0 come back
  // with values of other types; k7 is checked as a member that must stay untouched.
  const Object& o = big.asObject();
  ASSERT_EQ(o.size(), 40u);
  EXPECT_EQ(o.members()[0].first, "k0");
  EXPECT_TRUE(o.members()[0].second.isNull());
  EXPECT_EQ(o.members()[5].second, Value("five"));
  EXPECT_EQ(o.members()[39].second, Value(Array{}));
  EXPECT_EQ(o.members()[7].second, Value(7));
}

TEST(JsonRead, SiblingContainersAtOneDepthStayApart) {
  // The reader keeps its lists per depth from one container to the next:
  // nothing of a closed one (members, elements, the index of a large
  // object) may reach the one after it.
  std::string big = "{";
  for (int i = 0; i < 20; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"three\"}";
  // The same object as compact() should write it: k3 stays in fourth place but carries the later
  // value "three".
  std::string bigWritten = "{";
  for (int i = 0; i < 20; ++i)
    bigWritten += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":") + (i == 3 ? "\"three\"" : std::to_string(i));
  bigWritten += "}";
  // The large object stands at both ends, so anything left from the first could spoil the second.
  // The small object right after it reuses the key k3, which a stale index would find in the wrong
  // place.
  const std::string text =
      "[" + big + R"(,{"k3":1,"k3":2},[1,2,3],{},[[],[4]],{"x":[{"y":1},{"z":[]}]},[],)" + big + "]";
  EXPECT_EQ(compact(mustParse(text)),
            "[" + bigWritten + R"(,{"k3":2},[1,2,3],{},[[],[4]],{"x":[{"y":1},{"z":[]}]},[],)" + bigWritten + "]");
}

TEST(JsonRead, ManyMembersAndElements) {
  std::string text = "{";
  // Every key is different and every value is a small array. Comparing each new key with all
  // earlier ones would take about five billion comparisons, so a linear search for duplicates
  // would show up here as a very slow test.
  for (int i = 0; i < 100000; ++i) {
    if (i) text += ",";
    text += "\"key" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  }
  text += "}";
  Value v = mustParse(text);
  EXPECT_EQ(v.asObject().size(), 100000u);
  // The text was built without blanks or repeated keys, so it must come back byte for byte.
  EXPECT_EQ(compact(v), text);
}

// ------------------------------------------------------------------ writing

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, plain, html;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"abc", R"("abc")", R"("abc")"},
           {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
           {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
           {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")", R"("\u0000\u0001\u000b\u001f")"},
           {"\x7f", "\"\x7f\"", "\"\x7f\""},
           {"a/b", R"("a/b")", R"("a/b")"},
           {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")",
            R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
           {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
           {"\xE2\x80\xAA", "\"\xE2\x80\xAA\"", "\"\xE2\x80\xAA\""},  // U+202A stays
           {"Привет €😀", "\"Привет €😀\"", "\"Привет €😀\""},
           {"\xFF", R"("\ufffd")", R"("\ufffd")"},
           {"a\xE2\x82", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
           {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
           {"\xED\xA0\x80z", R"("\ufffd\ufffd\ufffdz")", R"("\ufffd\ufffd\ufffdz")"},
           {"\xE2\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // cut before U+2028
       }) {
    EXPECT_EQ(write(Value(c.in)), c.plain) << c.in;
    EXPECT_EQ(write(Value(c.in), {.escapeHTML = true}), c.html) << c.in;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(compact(Object{{"<\n\xFF", 1}}), R"({"<\n\ufffd":1})");
  EXPECT_EQ(write(Object{{"<\n\xFF", 1}}, {.escapeHTML = true}), R"({"\u003c\n\ufffd":1})");
  // The slash option escapes every "/", in keys and values, and nothing else.
  EXPECT_EQ(write(Object{{"a/b", "//x\\/</"}}, {.escapeSlash = true}), R"({"a\/b":"\/\/x\\\/<\/"})");
  EXPECT_EQ(write(Value("</&>"), {.escapeHTML = true, .escapeSlash = true}), R"("\u003c\/\u0026\u003e")");
}

TEST(JsonWrite, SizeCounterCountsWhatWouldBeWritten) {
  // The samples cover every kind of output length: plain bytes, two-byte escapes, six-byte
  // escapes, and a long plain run that ends in a cut-off sequence.
  for (const std::string& in : std::initializer_list<std::string>{
           "", "abc", "a\"b\\c/", "\b\f\n\r\t", std::string("\0\x01\x1f\x7f", 4), "<&>", "\xE2\x80\xA8\xE2\x80\xA9",
           "Привет €😀", "\xFF\xC0\xAF", "a\xE2\x82", "\xED\xA0\x80z", std::string(5000, 'x') + "\xE2\x80"}) {
    for (const WriteOptions& o : {WriteOptions{}, WriteOptions{.escapeHTML = true}, WriteOptions{.escapeSlash = true},
                                  WriteOptions{.escapeHTML = true, .escapeSlash = true}}) {
      // writeString() appends, so the output starts with one byte that is not counted; that is the
      // 1 taken off in the comparison below. The counter takes the same calls in place of a string
      // and has to reach the same length under each set of options.
      std::string out = "x";
      writeString(out, in, o);
      SizeCounter count;
      writeString(count, in, o);
      EXPECT_EQ(count.size, out.size() - 1) << in;
    }
  }
}

TEST(JsonWrite, WrittenInvalidUtf8ReadsBackAsReplacement) {
  std::string written = compact(Value("x\xFFy"));
  Value back = mustParse(written);
  EXPECT_EQ(back.asString(), "x\xEF\xBF\xBDy");
}

Value nestedRecord() {
  return Object{
      {"name", "молвекс"},
      {"count", 3},
      {"list", Array{1, "two", nullptr, false}},
      {"emptyList", Array{}},
      {"emptyObject", Object{}},
      {"nested", Object{{"z", true}, {"a", Array{Object{{"k", Number{"1.50"}}}}}}},
  };
}

TEST(JsonWrite, Compact) {
  EXPECT_EQ(compact(nestedRecord()), R"({"name":"молвекс","count":3,"list":[1,"two",null,false],"emptyList":[],)"
                                     R"("emptyObject":{},"nested":{"z":true,"a":[{"k":1.50}]}})");
  EXPECT_EQ(write(nestedRecord(), {.trailingNewline = true}), compact(nestedRecord()) + "\n");
  // The appending forms write the same after what is there.
  std::string out = "x";
  // The leading "x" must still be there afterwards, which shows that both calls append to the
  // string instead of replacing its contents.
  writeTo(out, nestedRecord(), {.escapeHTML = true});
  writeString(out, "<a/>", {.escapeSlash = true});
  EXPECT_EQ(out, "x" + write(nestedRecord(), {.escapeHTML = true}) + R"("<a\/>")");
}

TEST(JsonWrite, IndentedExactText) {
  // The leading spaces in this raw string are part of the expected text, so it must not be
  // re-indented with the code around it. Empty containers stay on one line, and the last line has
  // no newline after it.
  const char* expected = R"({
  "name": "молвекс",
  "count": 3,
  "list": [
    1,
    "two",
    null,
    false
  ],
  "emptyList": [],
  "emptyObject": {},
  "nested": {
    "z": true,
    "a": [
      {
        "k": 1.50
      }
    ]
  }
})";
  EXPECT_EQ(indented(nestedRecord()), expected);
  EXPECT_EQ(write(nestedRecord(), {.indent = 2, .trailingNewline = true}), std::string(expected) + "\n");
  EXPECT_EQ(write(Object{{"a", Array{1}}}, {.indent = 4}), "{\n    \"a\": [\n        1\n    ]\n}");
  EXPECT_EQ(indented(Array{}), "[]");
  EXPECT_EQ(indented(Object{}), "{}");
  EXPECT_EQ(indented(Value(5)), "5");
  // A scalar has no levels to indent, so the indent option changes nothing and just the final
  // newline is added.
  EXPECT_EQ(write(Value("s"), {.indent = 2, .trailingNewline = true}), "\"s\"\n");
  // Reading the indented text gives the same value back.
  EXPECT_EQ(mustParse(expected), nestedRecord());
}

TEST(JsonWrite, SortKeys) {
  Value v = Object{{"b", 1}, {"a", Object{{"d", 1}, {"c", 2}}}, {"B", 0}, {"é", 4}, {"z", 5}, {"", 6}};
  // Keys are ordered by their bytes, not by a language's rules: the empty key comes first, "B"
  // (0x42) stands before "a" (0x61), and "é" (first byte 0xC3) after "z" (0x7A). The nested object
  // is sorted as well.
  EXPECT_EQ(write(v, {.sortKeys = true}), R"({"":6,"B":0,"a":{"c":2,"d":1},"b":1,"z":5,"é":4})");
  // Sorting affects the output alone; the value still has its members in the order they were
  // given.
  EXPECT_EQ(compact(v), R"({"b":1,"a":{"d":1,"c":2},"B":0,"é":4,"z":5,"":6})");
  EXPECT_EQ(write(Object{{"b", 1}, {"a", 2}}, {.indent = 1, .sortKeys = true}), "{\n \"a\": 2,\n \"b\": 1\n}");
}

TEST(JsonWrite, NumbersAsStoredText) {
  EXPECT_EQ(compact(Value(-5)), "-5");
  // The extremes of both 64-bit types have to be written digit for digit; a double could not hold
  // either maximum exactly.
  EXPECT_EQ(compact(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(compact(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(compact(Value(Number{"1e3"})), "1e3");
  EXPECT_EQ(compact(Array{Number{"-0"}, Number{"1.50"}}), "[-0,1.50]");
}

// ------------------------------------------------------------------ numbers

TEST(JsonNumber, ToInt64) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // Each end of the range is tested with the last value that fits and the first that does not. 1.0
  // and 1e2 are refused although they are whole numbers, because the spelling decides: a fraction
  // or an exponent is not an integer here.
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0},
           {"-0", 0},
           {"42", 42},
           {"-42", -42},
           {"9223372036854775807", std::numeric_limits<int64_t>::max()},
           {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
           {"9223372036854775808", std::nullopt},
           {"-9223372036854775809", std::nullopt},
           {"12345678901234567890123", std::nullopt},
           {"1.0", std::nullopt},
           {"1e2", std::nullopt},
           {"1E2", std::nullopt},
           {"-1.5", std::nullopt},
       }) {
    EXPECT_EQ(mustParse(c.text).toInt64(), c.want) << c.text;
  }
  // Texts that are not JSON numbers, made by hand.
  for (const char* text : {"", "+1", "01", " 1", "1 ", "0x10", "-", "1a"}) {
    // A Number made by hand has not been through the reader, so the conversions must check the
    // grammar of the whole text themselves. Reading as many digits as possible would turn "1a"
    // into 1 and "01" into 1.
    EXPECT_EQ(Value(Number{text}).toInt64(), std::nullopt) << text;
    EXPECT_EQ(Value(Number{text}).toUint64(), std::nullopt) << text;
    EXPECT_EQ(Value(Number{text}).toDouble(), std::nullopt) << text;
  }
  // No conversion between types: a string that looks like a number gives no result, and neither
  // does a bool or null.
  EXPECT_EQ(Value("1").toInt64(), std::nullopt);
  EXPECT_EQ(Value(true).toInt64(), std::nullopt);
  EXPECT_EQ(Value().toInt64(), std::nullopt);
}

TEST(JsonNumber, ToUint64) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // 9223372036854775808 is 2^63, which toInt64() refuses but which fits here. A minus sign is not
  // refused as such: -0 gives 0, while -1 has no unsigned value.
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0},
           {"-0", 0},
           {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
           {"18446744073709551616", std::nullopt},
           {"9223372036854775808", uint64_t{9223372036854775808u}},
           {"-1", std::nullopt},
           {"1.0", std::nullopt},
           {"1e2", std::nullopt},
       }) {
    EXPECT_EQ(mustParse(c.text).toUint64(), c.want) << c.text;
  }
  EXPECT_EQ(Value(7u).toUint64(), 7u);
}

TEST(JsonNumber, ToDouble) {
  EXPECT_EQ(mustParse("1.5").toDouble(), 1.5);
  EXPECT_EQ(mustParse("1e3").toDouble(), 1000.0);
  EXPECT_EQ(mustParse("-2.5E-1").toDouble(), -0.25);
  EXPECT_EQ(mustParse("12345678901234567890123").toDouble(), 12345678901234567890123.0);
  auto negZero = mustParse("-0").toDouble();
  ASSERT_TRUE(negZero);
  // 0.0 and -0.0 compare equal, so this check cannot see the sign; signbit() on the next line
  // does.
  EXPECT_EQ(*negZero, 0.0);
  EXPECT_TRUE(std::signbit(*negZero));
  // A number too large for a double gives infinity, not an empty result. A caller that needs a
  // finite number has to test for that separately.
  auto huge = mustParse("1e400").toDouble();
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(*huge));
  EXPECT_EQ(Value("1.5").toDouble(), std::nullopt);
  EXPECT_EQ(Value().toDouble(), std::nullopt);
}

TEST(JsonNumber, ToDoubleIgnoresTheProcessLocale) {
  // A null locale name just queries the current one. The returned text may be overwritten by the
  // next setlocale() call, so it is copied before anything is changed.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  // Both locales write a decimal comma. A failed setlocale() changes nothing, so the skip can
  // return without restoring.
  if (!std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  // A conversion that follows the locale, such as strtod(), would stop at the point here and give
  // 1.
  auto d = mustParse("1.5").toDouble();
  // Put back before the check, because the locale belongs to the whole process and other tests run
  // after this one.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(d, 1.5);
}

// ------------------------------------------------------------------ objects and values

TEST(JsonObject, Operations) {
  Object o{{"a", 1}, {"b", 2}, {"a", 3}};  // a repeated key keeps its first place
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(compact(o), R"({"a":3,"b":2})");
  EXPECT_TRUE(o.contains("b"));
  EXPECT_FALSE(o.contains("c"));
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(*o.find("b"), Value(2));

  // set() returns a reference to the stored value. A new key goes to the end, while an existing
  // one keeps its place and takes the new value.
  Value& c = o.set("c", "x");
  EXPECT_EQ(c, Value("x"));
  o.set("a", Array{});  // in place
  EXPECT_EQ(compact(o), R"({"a":[],"b":2,"c":"x"})");
  *o.find("b") = true;
  EXPECT_EQ(compact(o), R"({"a":[],"b":true,"c":"x"})");

  // The result tells whether the key was there, so erasing it a second time gives false. The
  // members left keep their order.
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(compact(o), R"({"a":[],"c":"x"})");
  EXPECT_FALSE(o.empty());
  o.erase("a");
  o.erase("c");
  EXPECT_TRUE(o.empty());

  Object keys{{"x", 1}, {"y", 2}};
  std::string seen;
  for (const auto& [k, v] : keys) seen += k;
  EXPECT_EQ(seen, "xy");
}

TEST(JsonValue, FindAndAccessors) {
  Value v = mustParse(R"({"a":{"b":[1,"s",true,null]}})");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("x"), nullptr);
  // find() on a value that is not an object gives null instead of failing, so a lookup needs no
  // type check first. Chaining two lookups, as done below, still requires that the first one
  // succeeds.
  EXPECT_EQ(Value(1).find("a"), nullptr);
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);
  // Refers to the array inside v; nothing is copied.
  const Array& arr = v.find("a")->find("b")->asArray();
  ASSERT_EQ(arr.size(), 4u);
  EXPECT_EQ(arr[0].type(), Type::Number);
  EXPECT_EQ(arr[1].asString(), "s");
  EXPECT_TRUE(arr[2].asBool());
  EXPECT_TRUE(arr[3].isNull());
  // The non-const accessors reach the stored values themselves, so the element added at the bottom
  // shows up when the whole of v is written.
  v.asObject().find("a")->asObject().find("b")->asArray().push_back("new");
  EXPECT_EQ(compact(v), R"({"a":{"b":[1,"s",true,null,"new"]}})");
}

TEST(JsonValue, Equality) {
  EXPECT_EQ(Value(), Value(nullptr));
  EXPECT_EQ(Value(1), mustParse("1"));
  // Numbers are compared by their text, not by their value, so 1 differs from 1.0, and 0 from -0.
  EXPECT_NE(Value(1), mustParse("1.0"));
  EXPECT_NE(mustParse("0"), mustParse("-0"));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(false), Value());
  EXPECT_NE(Value(Array{}), Value(Object{}));
  EXPECT_EQ(Value(Array{1, 2}), mustParse("[1,2]"));
  EXPECT_NE(Value(Array{1, 2}), mustParse("[2,1]"));
  EXPECT_NE(Value(Array{1, 2}), mustParse("[1,2,3]"));
  // Objects compare as unordered sets of members.
  EXPECT_EQ(mustParse(R"({"a":1,"b":[2],"c":{"d":3,"e":4}})"), mustParse(R"({"c":{"e":4,"d":3},"b":[2],"a":1})"));
  EXPECT_NE(mustParse(R"({"a":1,"b":2})"), mustParse(R"({"a":1,"c":2})"));
  EXPECT_NE(mustParse(R"({"a":1,"b":2})"), mustParse(R"({"b":2,"a":2})"));
  // Every member on the left is also on the right with an equal value, so looking members up in
  // one direction is not enough; the sizes have to be compared too.
  EXPECT_NE(mustParse(R"({"a":1})"), mustParse(R"({"a":1,"b":2})"));
}

TEST(JsonOnlyKeys, KnownAndUnknown) {
  Object o{{"name", 1}, {"size", 2}};
  // The list is what may appear, not what must: "extra" is missing from the object and that is no
  // error.
  EXPECT_TRUE(onlyKeys(o, {"name", "size", "extra"}).has_value());
  EXPECT_TRUE(onlyKeys(Object{}, {}).has_value());
  auto r = onlyKeys(o, {"name"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "некорректный JSON: неизвестное поле \"size\"");
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);

  struct Case {
    std::string key, quoted;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a\"b\\c", R"("a\"b\\c")"},
           {"new\nline\ttab", R"("new\nline\ttab")"},
           {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
           {"поле", "\"поле\""},
           {"bad\xFF", R"("bad\xff")"},
           {"\xC2\xA0nbsp", R"("\u00a0nbsp")"},
           {"\xE2\x80\x8B", R"("\u200b")"},  // zero width space (format)
           {"😀", "\"😀\""},
       }) {
    auto e = onlyKeys(Object{{c.key, 1}}, {"other"});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), "некорректный JSON: неизвестное поле " + c.quoted);
  }
}

}  // namespace
}  // namespace molvex::json
