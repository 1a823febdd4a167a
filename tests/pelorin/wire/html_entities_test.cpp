#include "pelorin/wire/html_entities.h"

#include <gtest/gtest.h>

namespace molvex::pelorin {
namespace {

struct Case {
  const char* in;
  const char* want;
};

// Expected values agree with Python's html.unescape, which follows the same
// WHATWG table and rules.
TEST(HTMLEntities, DecodesLikeTheStandard) {
  const Case cases[] = {
      {"&amp;", "&"},
      {"&lt;b&gt;", "<b>"},
      {"&notin;", "\u2209"},
      {"&notit;", "\u00acit;"},  // legacy name without ";", longest match
      {"&ampx", "&x"},
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#128;&#x9D;", "\u20ac\u009d"},  // windows-1252 remap; 0x9D has none
      {"&#0;", "\ufffd"},
      {"&#xD800;", "\ufffd"},
      {"&#x110000;", "\ufffd"},
      {"&#99999999999999999999;", "\ufffd"},
      {"&unknown;", "&unknown;"},
      {"&", "&"},
      {"& x", "& x"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&NotNestedGreaterGreater;", "\u2aa2\u0338"},    // two code points
      {"&CounterClockwiseContourIntegral;", "\u2233"},  // the longest name
      {"&copy2024", "\u00a92024"},
      {"&AMP", "&"},
      {"Цена&nbsp;5", "Цена\u00a05"},
      {"a&&lt;", "a&<"},
      {"&lt", "<"},
      {"&LT;&Lt;", "<\u226a"},
      {"без ссылок", "без ссылок"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHTMLReferences(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace molvex::pelorin
