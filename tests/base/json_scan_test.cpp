#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/json_scan_walk.h"

namespace molvex::json {
namespace {

// The scanner takes text exactly when parse() does, and reads the same value
// (members in the same order); skip() agrees too.
void expectSameAsParse(const std::string& text) {
  auto parsed = parse(text, {.maxBytes = 1 << 20, .maxDepth = 64});
  Scanner s(text, 64);
  auto walked = test::scannedValue(s);
  const bool finished = walked && s.finish();
  ASSERT_EQ(finished, parsed.has_value()) << "text: " << text;
  if (parsed) {
    EXPECT_EQ(compact(*walked), compact(*parsed)) << "text: " << text;
  }
  Scanner skipping(text, 64);
  EXPECT_EQ(skipping.skip() && skipping.finish(), parsed.has_value()) << "skipped text: " << text;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonScan, AcceptsAndDecodesExactlyWhatParseDoes) {
  const std::vector<std::string> texts = {
      // Values and white space.
      "{}", "[]", "\"\"", "0", "-0", "12", "-1.5e-3", "1E+2", "true", "false", "null", " \t\r\n{ } \n",
      R"({"a":1,"b":[true,false,null,{"c":"d"}],"e":{}})", R"([1, "x" , {"k" : [ ]}])",
      // Strings: escapes, surrogates (paired, lone, reversed), bytes that are not UTF-8, long runs.
      R"("\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac")", R"("\ud83d\ude00")", R"("\ud83d x")", R"("\ude00")",
      R"("\ud83d\u0041")", R"("\ude00\ud83d")", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\"", "\"\xff\xfe a \xc3\"",
      "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"" + std::string(100000, 'x') + "\"",
      // Names: repeated (first place, last value), escaped, empty, not UTF-8.
      R"({"a":1,"b":2,"a":3})", R"({"\u0061":1,"a":2})", R"({"":0})", "{\"\xff\":1}",
      // Nesting at the limit and past it.
      nested(64), nested(65), "{\"a\":" + nested(63) + "}", "{\"a\":" + nested(64) + "}",
      // Broken texts.
      "", " ", "{", "}", "[", "]", "[1,]", "[,1]", "[1 2]", "{,}", R"({"a":1,})", R"({"a" 1})", R"({"a":})",
      R"({"a":1 "b":2})", R"({a:1})", R"({"a":1}})", "1 2", "01", "1.", ".5", "-", "+1", "1e", "1e+", "tru", "nul",
      "falsey", "\"abc", "\"\\", "\"\\q\"", "\"\\u12g4\"", "\"\\u12\"", "\"a\x01\"", "\"a\nb\"", "\x7f", "[\"a\"]x",
      "\xef\xbb\xbf{}"};
  for (const std::string& t : texts) expectSameAsParse(t);
}

TEST(JsonScan, AgreesWithParseOnEditedTexts) {
  // Single-byte edits of valid texts reach most of both readers' branches.
  const std::vector<std::string> seeds = {
      R"({"id":"0a1b","n":[1,-2.5e3,true,null],"s":"\u00e9\ud83d\ude00\n","o":{"x":{}}})",
      R"([{"path":"scans/лист.pdf","sha256":"AB"},"\\\"",0,[[]]])"};
  const std::string alphabet = "{}[]\",:\\ 0-1.eE+tfnu\x01\xc3\xa9\xff";
  std::mt19937 rng(80);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string t = seed;
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
        const size_t at = rng() % (t.size() + 1);
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          case 1:
            if (at < t.size()) t.erase(at, 1);
            break;
          default:
            if (at < t.size()) t[at] = c;
        }
      }
      expectSameAsParse(t);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(JsonScan, ReadsTypedMembersAndRefusesTheOthers) {
  Scanner s(R"({"n":12,"f":1.5,"big":9223372036854775808,"b":true,"s":"x\ty","z":null})");
  ASSERT_TRUE(s.beginObject());
  std::string_view name, text;
  int64_t n = 0;
  bool b = false;
  ASSERT_TRUE(s.nextMember(name));
  EXPECT_EQ(name, "n");
  EXPECT_TRUE(s.integer(n));
  EXPECT_EQ(n, 12);
  ASSERT_TRUE(s.nextMember(name));
  EXPECT_EQ(s.peek(), Scanner::Kind::Number);
  EXPECT_FALSE(s.integer(n));  // a fraction is not an integer
  EXPECT_TRUE(s.failed());
  EXPECT_FALSE(s.nextMember(name));

  for (const char* text : {R"({"big":9223372036854775808})", R"({"e":1e2})", R"({"s":"1"})"}) {
    Scanner t(text);
    ASSERT_TRUE(t.beginObject() && t.nextMember(name));
    EXPECT_FALSE(t.integer(n)) << text;
  }
  Scanner t(R"({"b":true,"s":"x\ty","z":null})");
  ASSERT_TRUE(t.beginObject() && t.nextMember(name) && t.boolean(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(t.nextMember(name) && t.string(text));
  EXPECT_EQ(text, "x\ty");
  ASSERT_TRUE(t.nextMember(name));
  EXPECT_FALSE(t.string(text));  // null is not a string
}

TEST(JsonScan, RefusesCallsOutOfOrder) {
  std::string_view name, text;
  Scanner twice(R"({"a":1,"b":2})");
  ASSERT_TRUE(twice.beginObject() && twice.nextMember(name));
  EXPECT_FALSE(twice.nextMember(name));  // the value of "a" was not taken
  EXPECT_TRUE(twice.failed());

  Scanner early(R"({"a":1})");
  ASSERT_TRUE(early.beginObject());
  EXPECT_FALSE(early.string(text));  // a value where a name belongs
  EXPECT_FALSE(early.finish());

  Scanner reused("\"\\u00e9\"");
  ASSERT_TRUE(reused.string(text));
  EXPECT_EQ(text, "\u00e9");
  reused.reset("[1]");
  EXPECT_TRUE(reused.skip() && reused.finish());
}

}  // namespace
}  // namespace molvex::json
