// The bound calls' argument checks: count, type and byte size, each refused
// with the method's sentence or the one a check was given.
#include "base/bound_args.h"

#include <gtest/gtest.h>

namespace molvex {
namespace {

// Both errors have the same kind and differ in text, so a comparison shows whether the shared
// refusal or the check's own one came back.
const Error kBad("плохие аргументы", ErrorKind::Invalid);
const Error kOwn("свой отказ", ErrorKind::Invalid);

// Folds success and failure into one string, so a single comparison covers either outcome.
template <class T>
std::string text(const Result<T>& r) {
  return r ? "<ok>" : r.error().text();
}

TEST(BoundArgs, CountTypesAndLimits) {
  const json::Array args{"abc", true, json::Object{{"k", "v"}}, 5};
  BoundArgs a(args, kBad);
  EXPECT_EQ(text(a.count(4)), "<ok>");
  EXPECT_EQ(text(a.count(3)), "плохие аргументы");
  // Limits are inclusive: "abc" is 3 bytes, so 3 passes and 2 is refused.
  EXPECT_EQ(a.text(0, 3).value_or(""), "abc");
  EXPECT_EQ(text(a.text(0, 2)), "плохие аргументы");
  EXPECT_EQ(text(a.text(1, 10)), "плохие аргументы");
  // An index past the end is refused like a wrong type, so a check can be made without calling
  // count first.
  EXPECT_EQ(text(a.text(9, 10)), "плохие аргументы");
  EXPECT_EQ(text(a.text(1, 10, kOwn)), "свой отказ");
  EXPECT_EQ(a.textView(0, BoundArgs::kNoLimit).value_or(""), "abc");
  EXPECT_EQ(a.flag(1).value_or(false), true);
  EXPECT_EQ(text(a.flag(0)), "плохие аргументы");
  // {"k":"v"} is 9 bytes.
  EXPECT_EQ(text(a.object(2, 9)), "<ok>");
  EXPECT_EQ(text(a.object(2, 8)), "плохие аргументы");
  EXPECT_EQ(text(a.object(3, 100)), "плохие аргументы");
  // The size of a value is that of its JSON text: 5 takes one byte.
  EXPECT_EQ(text(a.value(3, 1)), "<ok>");
  EXPECT_EQ(text(a.value(2, 8, kOwn)), "свой отказ");
  EXPECT_EQ(text(a.value(4, BoundArgs::kNoLimit)), "плохие аргументы");
  EXPECT_TRUE(a.value(4, 1, kOwn).error().is(kOwn));
  const json::Array none;
  EXPECT_EQ(text(BoundArgs(none, kBad).count(0)), "<ok>");
  EXPECT_TRUE(BoundArgs(none, kBad).count(1).error().is(kBad));
}

}  // namespace
}  // namespace molvex
