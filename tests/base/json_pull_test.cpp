/*
 * Drives the pull reader over sources that hand out text in small pieces, so tokens, escapes and
 * numbers are cut at awkward places. tokens() flattens a whole read into strings, which lets most
 * tests compare lists; others call next() directly to see error identity, depth or position. The
 * limits on token size and nesting are checked on both sides of their bounds. The last test
 * rebuilds a value from the tokens and compares it with what parse() reads.
 */
#include "base/json_pull.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace molvex::json {
namespace {

// A source handing out the text in pieces of at most chunk bytes.
ByteSource chunks(std::string text, size_t chunk) {
  // The text and the read position sit behind shared pointers because the lambda is not mutable,
  // and so that copies of it go on from the same place.
  auto data = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<size_t>(0);
  return [data, at, chunk](char* buf, size_t n) -> Result<size_t> {
    // Never more than the buffer holds. Once the text is used up this gives 0, which marks the end
    // of input.
    size_t k = std::min({n, chunk, data->size() - *at});
    std::memcpy(buf, data->data() + *at, k);
    *at += k;
    return k;
  };
}

// Every token with its text, or the error text last.
std::vector<std::string> tokens(const std::string& text, size_t chunk = 1 << 20, PullLimits limits = {}) {
  // The loop has two ways out, an error or Token::End, and either one adds the last element, so
  // callers can look at back() for the outcome.
  PullReader r(chunks(text, chunk), limits);
  std::vector<std::string> out;
  for (;;) {
    auto t = r.next();
    if (!t) {
      out.push_back("error: " + t.error().text());
      return out;
    }
    switch (*t) {
      case Token::ArrayStart:
        out.push_back("[");
        break;
      case Token::ArrayEnd:
        out.push_back("]");
        break;
      case Token::ObjectStart:
        out.push_back("{");
        break;
      case Token::ObjectEnd:
        out.push_back("}");
        break;
      case Token::Name:
        out.push_back("name " + r.text());
        break;
      case Token::String:
        out.push_back("string " + r.text());
        break;
      case Token::Number:
        out.push_back("number " + r.text());
        break;
      case Token::True:
        out.push_back("true");
        break;
      case Token::False:
        out.push_back("false");
        break;
      case Token::Null:
        out.push_back("null");
        break;
      case Token::End:
        out.push_back("end");
        return out;
    }
  }
}

using Tokens = std::vector<std::string>;

TEST(JsonPull, TokensAreTheSameWhateverTheChunks) {
  struct Case {
    std::string text;
    Tokens want;
  };
  const std::vector<Case> cases = {
      {"[]", {"[", "]", "end"}},
      {" { } \n", {"{", "}", "end"}},
      {R"([1,-0,2.50,-3e+7,"a\"\\\/\b\f\n\r\t",true,false,null])",
       {"[", "number 1", "number -0", "number 2.50", "number -3e+7", "string a\"\\/\b\f\n\r\t", "true", "false", "null",
        "]", "end"}},
      {R"({"a":{"b":[[]]},"c":"x"})",
       {"{", "name a", "{", "name b", "[", "[", "]", "]", "}", "name c", "string x", "}", "end"}},
      {R"("\u00e9\ud83d\ude00\ud800x\udc00\ud800\ud83d\ude00")",
       {"string \xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80", "end"}},
      {R"("\ud800\n")", {"string \xef\xbf\xbd\n", "end"}},
      // Bytes that are not UTF-8 stay as they are.
      {"\"\xff\xfe\"", {"string \xff\xfe", "end"}},
      {"7", {"number 7", "end"}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split every escape, surrogate pair and keyword; the largest size delivers
    // each text in one go.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{1} << 20}) {
      EXPECT_EQ(tokens(c.text, chunk), c.want) << c.text << " in pieces of " << chunk;
    }
  }
}

TEST(JsonPull, SyntaxErrorsAreRussianAndSticky) {
  const std::vector<std::string> bad = {
      "",          "[",           "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{1:2}", "{\"a\":1,}",
      "[01]",      "[1.]",        "[-]",  "[1e]",  "[.5]",      "tru",      "nul",   "[\"a\nb\"]",
      "[\"\\x\"]", "\"\\u12G4\"", "[}",   "{]",    "[1]x",      "[1] [",    "1 2",   "\"abc",
  };
  for (const auto& text : bad) {
    PullReader r(chunks(text, 3));
    Result<Token> t;
    // The body runs before the condition, so t holds a real result by the time it is tested.
    // Errors such as the one in "[1]x" come only after valid tokens, so the whole text has to be
    // read.
    do {
      t = r.next();
    } while (t && *t != Token::End);
    ASSERT_FALSE(t.has_value()) << "accepted: " << text;
    EXPECT_TRUE(t.error().is(ErrPullSyntax)) << text;
    EXPECT_EQ(t.error().text().rfind("некорректный JSON: ", 0), 0u) << t.error().text();
    EXPECT_NE(t.error().text().find("(позиция "), std::string::npos);
    // Asking again after a failure must repeat the same error, position included, and not resume
    // in the middle of the text.
    auto again = r.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), t.error().text());
  }
}

TEST(JsonPull, TheWindowBoundsOneTokenWithTheSpaceBeforeIt) {
  PullLimits limits{.window = 16};
  // 14 bytes of string plus quotes, then a comma and space count afresh.
  EXPECT_EQ(tokens("[\"" + std::string(13, 'a') + "\", " + std::string(12, ' ') + "1]", 5, limits).back(), "end");
  // Each of these needs 17 bytes where 16 are allowed. Fifteen letters and two quotes make 17;
  // sixteen digits do as well, because a number ends only at the byte after it. In the other two
  // the spaces before the number use up the room.
  for (const std::string& text : {"[\"" + std::string(15, 'a') + "\"]", "[" + std::string(16, ' ') + "1]",
                                  "[" + std::string(16, '1') + "]", "[1," + std::string(15, ' ') + "2]"}) {
    auto got = tokens(text, 4, limits);
    EXPECT_EQ(got.back().rfind("error: слишком длинный элемент JSON", 0), 0u) << text << " -> " << got.back();
  }
  // The default window: a string of 65,533 bytes fits, 65,535 does not.
  EXPECT_EQ(tokens("[\"" + std::string(65'533, 'x') + "\"]", 4096).back(), "end");
  // tokens() returns only text, so the reader is driven by hand here to check the error's
  // identity. With its quotes the string takes 65,537 bytes, against 65,535 for the one that fits.
  PullReader r(chunks("[\"" + std::string(65'535, 'x') + "\"]", 4096));
  ASSERT_TRUE(r.next());
  auto t = r.next();
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().is(ErrPullTokenTooLong));
}

TEST(JsonPull, DepthIsBounded) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(tokens(nested(256), 64).back(), "end");
  auto got = tokens(nested(257), 64);
  // 256 opening brackets and then the error. Positions count from zero, so 256 is the offset of
  // the 257th bracket, the one refused.
  EXPECT_EQ(got.size(), 257u);
  EXPECT_EQ(got.back(), "error: слишком глубокая вложенность JSON (позиция 256)");
  EXPECT_EQ(tokens(nested(3), 64, {.maxDepth = 2}).back(), "error: слишком глубокая вложенность JSON (позиция 2)");
}

TEST(JsonPull, ExactIntegersAndPositions) {
  // The first two numbers are the int64 limits and the third is one past the maximum. 1.0 and 1e3
  // are whole in value but not written as integers, so int64() gives nullopt, while -0 gives 0.
  PullReader r(chunks(R"([9223372036854775807,-9223372036854775808,9223372036854775808,1.0,1e3,-0])", 5));
  ASSERT_EQ(*r.next(), Token::ArrayStart);
  std::vector<std::optional<int64_t>> got;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(*r.next(), Token::Number);
    got.push_back(r.int64());
  }
  EXPECT_EQ(got,
            (std::vector<std::optional<int64_t>>{INT64_MAX, INT64_MIN, std::nullopt, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(r.depth(), 1u);
  ASSERT_EQ(*r.next(), Token::ArrayEnd);
  EXPECT_EQ(r.depth(), 0u);
  // The text is 73 bytes long, so the position after the closing bracket counts everything read.
  EXPECT_EQ(r.position(), 73u);
  EXPECT_EQ(*r.next(), Token::End);
}

TEST(JsonPull, SourceErrorsComeBackAsTheyCame) {
  const Error broken("поток прерван", ErrorKind::IO);
  int calls = 0;
  // The first call delivers "[1," and later ones fail. The comma matters: it ends the number, so
  // both tokens come out before the reader needs more input.
  PullReader r([&](char* buf, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, "[1,", 3);
      return 3;
    }
    return fail(broken);
  });
  ASSERT_EQ(*r.next(), Token::ArrayStart);
  ASSERT_EQ(*r.next(), Token::Number);
  for (int i = 0; i < 2; ++i) {
    auto t = r.next();
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().is(broken));
  }
  // Two failed reads but only one failing call: the second error comes from the reader, which must
  // not go back to a broken source.
  EXPECT_EQ(calls, 2);
}

// The tokens of any accepted text rebuild the value parse() reads.
TEST(JsonPull, AgreesWithParse) {
  // The key "a" appears twice, so rebuilding must treat a duplicate as parse() does.
  const std::vector<std::string> texts = {
      R"({"a":[1,2,{"b":null}],"a":"again","c":{"d":[true,false]},"e":"\u2028\/"})",
      R"([[],{},"",0,-1.5e-3])",
  };
  for (const auto& text : texts) {
    PullReader r(chunks(text, 2));
    std::vector<Value> stack;
    std::vector<std::string> names;
    Value result;
    // Puts a finished value where it belongs: the result when no container is open, otherwise the
    // innermost one. An object takes the latest name and drops it, so for {"c":{"d":[]}} the names
    // c, d are used as d, then c.
    auto put = [&](Value v) {
      if (stack.empty()) {
        result = std::move(v);
      } else if (stack.back().isArray()) {
        stack.back().asArray().push_back(std::move(v));
      } else {
        stack.back().asObject().set(names.back(), std::move(v));
        names.pop_back();
      }
    };
    for (;;) {
      auto t = r.next();
      ASSERT_TRUE(t.has_value()) << t.error().text();
      if (*t == Token::End) break;
      switch (*t) {
        case Token::ArrayStart:
          stack.emplace_back(Array{});
          break;
        case Token::ObjectStart:
          stack.emplace_back(Object{});
          break;
        case Token::ArrayEnd:
        case Token::ObjectEnd: {
          // The container must leave the stack before put() runs, since put() takes the top of the
          // stack as the parent.
          Value v = std::move(stack.back());
          stack.pop_back();
          put(std::move(v));
          break;
        }
        case Token::Name:
          names.push_back(r.text());
          break;
        case Token::String:
          put(Value(r.text()));
          break;
        case Token::Number:
          // The number is built from its text, so -1.5e-3 keeps its spelling for the comparison.
          put(Value(Number{r.text()}));
          break;
        case Token::True:
          put(Value(true));
          break;
        case Token::False:
          put(Value(false));
          break;
        case Token::Null:
          put(Value());
          break;
        // Already handled before the switch; listed so that the switch covers each token.
        case Token::End:
          break;
      }
    }
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(compact(result), compact(*parsed));
  }
}

}  // namespace
}  // namespace molvex::json
