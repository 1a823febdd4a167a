// Record tables: one table gives the reader and the writer, in the table's
// key order, with each record's own key matching, strictness and texts.
#include "base/json_fields.h"

#include <gtest/gtest.h>

namespace molvex::json {
namespace {

// The nested record, used both as a list element and as an optional member of Rec.
struct Inner {
  std::string name;
  int64_t n = 0;
};

// One member for each kind of row. Plain members cannot tell "absent" from their default value,
// while the optional ones can, and the omit and null rules below depend on that difference.
struct Rec {
  std::string text;
  bool flag = false;
  int64_t count = 0;
  std::optional<int> percent;
  std::optional<bool> maybe;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> list;
  std::vector<Inner> items;
  std::optional<Inner> one;
  std::string extra;  // through a custom row
};

const char* expectName(Expect e) {
  switch (e) {
    case Expect::String:
      return "строка";
    case Expect::Integer:
      return "целое";
    case Expect::Bool:
      return "логическое";
    case Expect::List:
      return "список";
    case Expect::Object:
      return "объект";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of a non-void function, which is undefined. The switch has no default, so compilers can warn
  // when an enumerator is added.
  return "?";
}

// The callbacks give each failure a recognisable text. mismatch names the key and the expected
// type, and context wraps it with the key again, so a bad count reads "в count: count не целое".
// Nested records add one such prefix per level.
Policy policyFor(KeyMatch match, bool strict) {
  return Policy{
      .match = match,
      .strict = strict,
      .nullRecord = true,
      .notObject = [] { return Error("не объект", ErrorKind::Invalid); },
      .mismatch = [](std::string_view key,
                     Expect e) { return Error(std::string(key) + " не " + expectName(e), ErrorKind::Invalid); },
      .context = [](std::string_view key, const Error& e) { return e.wrap("в " + std::string(key)); },
  };
}

// Each table is built on the first call and lives until the program ends, so the returned
// reference stays valid for the outer tables. The inner policy is never strict by itself;
// strictness reaches nested records through the read's option.
const Fields<Inner>& innerFields(KeyMatch match) {
  static const Fields<Inner> exact =
      Fields<Inner>(policyFor(KeyMatch::Exact, false)).field("name", &Inner::name).field("n", &Inner::n);
  static const Fields<Inner> fold =
      Fields<Inner>(policyFor(KeyMatch::FoldLaterWins, false)).field("name", &Inner::name).field("n", &Inner::n);
  static const Fields<Inner> first =
      Fields<Inner>(policyFor(KeyMatch::ExactThenFold, false)).field("name", &Inner::name).field("n", &Inner::n);
  return match == KeyMatch::Exact ? exact : match == KeyMatch::FoldLaterWins ? fold : first;
}

// The order of these calls is the order of written keys, and with exact matching also the order in
// which rows are read. text, percent and list have no omit rule, so they are written even when
// empty, the two optionals as null.
Fields<Rec> table(KeyMatch match, bool strict = false) {
  return Fields<Rec>(policyFor(match, strict))
      .field("text", &Rec::text)
      .field("flag", &Rec::flag, {.omit = Omit::Empty})
      .field("count", &Rec::count, {.omit = Omit::Empty})
      .field("percent", &Rec::percent, {.min = 0, .max = 100})
      .field("maybe", &Rec::maybe, {.omit = Omit::Empty})
      .field("tags", &Rec::tags, {.omit = Omit::Empty})
      .field("list", &Rec::list, {.nullResets = true})
      .field("items", &Rec::items, innerFields(match), {.omit = Omit::Empty})
      .field("one", &Rec::one, innerFields(match), {.omit = Omit::Empty})
      .custom(
          "extra",
          [](const Value& v, Rec& r, const Fields<Rec>::ReadContext& c) -> Result<void> {
            // A custom row is handed null itself, where an ordinary row would leave the member
            // alone, so it has to decide what null means.
            if (v.isNull()) {
              r.extra = "null";
              return {};
            }
            if (!v.isString()) return fail(c.mismatch(Expect::String));
            // The brackets prove that the value went through this reader: "q" comes back as "<q>".
            r.extra = "<" + v.asString() + ">";
            return {};
          },
          [](const Rec& r) -> std::optional<Value> {
            // Returning nullopt leaves the key out altogether; a null Value would be written as
            // null.
            if (r.extra.empty()) return std::nullopt;
            return Value(r.extra);
          });
}

// Decodes over a base record and writes the result, or gives the error text, so one string
// comparison covers reader and writer. The parse result is dereferenced unchecked, so text must be
// valid JSON.
std::string roundTrip(const Fields<Rec>& t, std::string_view text, Rec base = {}) {
  auto r = t.decode(*parse(text), std::move(base));
  if (!r) return "error: " + r.error().text();
  return compact(t.encode(*r));
}

TEST(JsonFields, TakingMovesTheStringsOutOfTheValue) {
  // Strings past the short-string buffer, in every kind of row.
  const std::string big(40, 'x');
  // Each string ends in its own digit, 1 to 6, so a value moved into the wrong member would show
  // in the comparison.
  const std::string text = R"({"text":")" + big + R"(1","tags":[")" + big + R"(2"],"list":[")" + big +
                           R"(3"],"items":[{"name":")" + big + R"(4"}],"one":{"name":")" + big + R"(5"},"extra":")" +
                           big + R"(6"})";
  for (KeyMatch match : {KeyMatch::Exact, KeyMatch::FoldLaterWins, KeyMatch::ExactThenFold}) {
    const auto t = table(match);
    // Two separate parses are needed, because taking empties the strings of the value it reads.
    Value copied = *parse(text), taken = *parse(text);
    Rec a, b;
    ASSERT_TRUE(t.decodeInto(copied, a));
    ASSERT_TRUE(t.decodeInto(taken, b, {.take = true}));
    EXPECT_EQ(compact(t.encode(b)), compact(t.encode(a)));
    // Without take the source value must be unchanged, hence the comparison with a fresh parse.
    EXPECT_EQ(copied, *parse(text));
    // What was moved is gone from the value; the custom row copies as it likes.
    EXPECT_EQ(
        compact(taken),
        R"({"text":"","tags":[""],"list":[""],"items":[{"name":""}],"one":{"name":""},"extra":")" + big + R"(6"})");
  }
}

TEST(JsonFields, WriterKeepsTableOrderAndOmitRules) {
  const auto t = table(KeyMatch::Exact);
  // Of the default record only the three rows without an omit rule remain.
  EXPECT_EQ(compact(t.encode(Rec{})), R"({"text":"","percent":null,"list":null})");
  // Values that look empty but must be written: percent 0, maybe false, an engaged empty list and
  // a default Inner. For an optional member, Omit::Empty drops only the unset state. The empty
  // string inside tags stays too, as the rule looks at the list, not its elements.
  Rec r{.text = "x",
        .flag = true,
        .count = -3,
        .percent = 0,
        .maybe = false,
        .tags = {"a", ""},
        .list = std::vector<std::string>{},
        .items = {{"i", 1}},
        .one = Inner{},
        .extra = "e"};
  const std::string all = R"({"text":"x","flag":true,"count":-3,"percent":0,"maybe":false,"tags":["a",""],"list":[],)"
                          R"("items":[{"name":"i","n":1}],"one":{"name":"","n":0},"extra":"e"})";
  EXPECT_EQ(compact(t.encode(r)), all);
}

TEST(JsonFields, ReaderRules) {
  const auto t = table(KeyMatch::Exact);
  struct Case {
    const char* in;
    const char* out;
  };
  // Integers are judged by spelling, so 1.0 and 1e3 are refused, and 9223372036854775808 is one
  // above the largest int64. The percent bounds are inclusive, and a number outside them gives the
  // same text as a wrong type. A null list element becomes a default element, not a gap:
  // [null,"b"] reads as "" and "b".
  const Case cases[] = {
      {"{}", R"({"text":"","percent":null,"list":null})"},
      {"null", R"({"text":"","percent":null,"list":null})"},
      {R"({"zzz":1,"TEXT":"no","text":"yes"})", R"({"text":"yes","percent":null,"list":null})"},
      {R"({"percent":100,"tags":[null,"b"],"list":["x"],"items":[null,{"n":2}],"extra":"q"})",
       R"({"text":"","percent":100,"tags":["","b"],"list":["x"],"items":[{"name":"","n":0},{"name":"","n":2}],)"
       R"("extra":"<q>"})"},
      {R"({"extra":null})", R"({"text":"","percent":null,"list":null,"extra":"null"})"},
      {R"({"text":1})", "error: в text: text не строка"},
      {R"({"count":1.0})", "error: в count: count не целое"},
      {R"({"count":1e3})", "error: в count: count не целое"},
      {R"({"count":9223372036854775808})", "error: в count: count не целое"},
      {R"({"percent":101})", "error: в percent: percent не целое"},
      {R"({"percent":-1})", "error: в percent: percent не целое"},
      {R"({"maybe":"true"})", "error: в maybe: maybe не логическое"},
      {R"({"tags":"a"})", "error: в tags: tags не список"},
      {R"({"tags":[1]})", "error: в tags: tags не строка"},
      {R"({"items":{}})", "error: в items: items не список"},
      {R"({"items":[1]})", "error: в items: не объект"},
      {R"({"items":[{"n":"1"}]})", "error: в items: в n: n не целое"},
      {R"({"one":[]})", "error: в one: не объект"},
      {R"({"extra":5})", "error: в extra: extra не строка"},
      // Rows are read in table order.
      {R"({"count":"x","text":1})", "error: в text: text не строка"},
      {"[]", "error: не объект"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(t, c.in), c.out) << c.in;
}

TEST(JsonFields, NullKeepsTheBaseUnlessTheRowResets) {
  const auto t = table(KeyMatch::Exact);
  // The base holds non-default values, so a member that was kept can be told from one that was
  // reset. Only the list row has nullResets, so null clears that one alone.
  Rec base{.text = "keep", .count = 4, .percent = 7, .list = std::vector<std::string>{"l"}};
  EXPECT_EQ(roundTrip(t, R"({"text":null,"count":null,"percent":null})", base),
            R"({"text":"keep","count":4,"percent":7,"list":["l"]})");
  EXPECT_EQ(roundTrip(t, R"({"list":null})", base), R"({"text":"keep","count":4,"percent":7,"list":null})");
  Rec into = base;
  // text comes before count in the table and is valid, yet the target keeps its old text: a failed
  // read must not leave a half-changed record.
  EXPECT_FALSE(t.decodeInto(*parse(R"({"text":"changed","count":"bad"})"), into));
  EXPECT_EQ(into.text, "keep");
}

TEST(JsonFields, KeyMatching) {
  // Exact, then the first member equal ignoring case, per row.
  EXPECT_EQ(roundTrip(table(KeyMatch::ExactThenFold), R"({"TEXT":"a","Text":"b"})"),
            R"({"text":"a","percent":null,"list":null})");
  // The exact key wins although the differently cased one comes first in the document.
  EXPECT_EQ(roundTrip(table(KeyMatch::ExactThenFold), R"({"TEXT":"a","text":"b"})"),
            R"({"text":"b","percent":null,"list":null})");
  // In the file's order, the later match winning; errors name the member
  // as written.
  EXPECT_EQ(roundTrip(table(KeyMatch::FoldLaterWins), R"({"text":"b","TEXT":"a"})"),
            R"({"text":"a","percent":null,"list":null})");
  // The later match is null, which leaves the member as it stands, so the earlier "a" survives.
  EXPECT_EQ(roundTrip(table(KeyMatch::FoldLaterWins), R"({"TEXT":"a","text":null})"),
            R"({"text":"a","percent":null,"list":null})");
  // Both members are bad. Count comes first in the document, so its error is the one reported,
  // although text comes first in the table.
  EXPECT_EQ(roundTrip(table(KeyMatch::FoldLaterWins), R"({"Count":"x","text":1})"), "error: в Count: Count не целое");
  EXPECT_EQ(roundTrip(table(KeyMatch::FoldLaterWins), R"({"items":[{"NAME":1}]})"),
            "error: в items: в NAME: NAME не строка");
}

TEST(JsonFields, StrictRecords) {
  // With exact matching a key in other letter case is an unknown field. With folding, as in the
  // next check, TEXT is accepted and only x is refused.
  EXPECT_EQ(roundTrip(table(KeyMatch::Exact, true), R"({"text":"a","TEXT":"b"})"),
            "error: некорректный JSON: неизвестное поле \"TEXT\"");
  EXPECT_EQ(roundTrip(table(KeyMatch::FoldLaterWins, true), R"({"TEXT":"b","x":1})"),
            "error: некорректный JSON: неизвестное поле \"x\"");
  // The read's option overrides the policy, nested records included.
  const auto lenient = table(KeyMatch::FoldLaterWins);
  auto r = lenient.decode(*parse(R"({"items":[{"name":"a","z":1}]})"), {}, {.strict = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "в items: некорректный JSON: неизвестное поле \"z\"");
  EXPECT_TRUE(lenient.decode(*parse(R"({"items":[{"name":"a","z":1}]})")));
  // The option works in the other direction too: false relaxes a table whose policy is strict.
  EXPECT_TRUE(table(KeyMatch::Exact, true).decode(*parse(R"({"x":1})"), {}, {.strict = false}));
}

// Zero and false satisfy a required row, since presence is what counts. Null does not, unlike in
// an ordinary row where it keeps the base, and both a null and an absent member are reported with
// the mismatch text.
TEST(JsonFields, RequiredMembers) {
  struct Page {
    int64_t next = 0;
    bool more = false;
  };
  const auto t = Fields<Page>(policyFor(KeyMatch::Exact, false))
                     .field("next", &Page::next, {.required = true})
                     .field("more", &Page::more, {.required = true});
  EXPECT_TRUE(t.decode(*parse(R"({"next":0,"more":false})")));
  auto r = t.decode(*parse(R"({"next":null,"more":false})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "в next: next не целое");
  r = t.decode(*parse(R"({"next":1})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "в more: more не логическое");
}

}  // namespace
}  // namespace molvex::json
