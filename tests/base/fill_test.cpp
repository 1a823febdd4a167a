#include "base/fill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvex {
namespace {

TEST(Fill, PutsValuesInOrderAndNeverThrows) {
  struct Case {
    const char* pattern;
    std::vector<std::string> values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Не удалось получить %s Pelorin (HTTP %d)",
       {"описание", "503"},
       "Не удалось получить описание Pelorin (HTTP 503)"},
      {"папка %s не подходит", {"\"/tmp/a b\""}, "папка \"/tmp/a b\" не подходит"},
      {"без места", {"лишнее"}, "без места"},   // a pattern that lost its place
      {"%s и %s", {"одно"}, "одно и %s"},       // a place without a value stays
      {"%s", {"%s%d"}, "%s%d"},                 // a value is never read as a pattern
      {"100% и %x, %", {"v"}, "100% и %x, %"},  // other percent signs stay
      {"", {"v"}, ""},
      {"конец %", {}, "конец %"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> views(c.values.begin(), c.values.end());
    std::string got;
    switch (views.size()) {
      case 0:
        got = fill(c.pattern, {});
        break;
      case 1:
        got = fill(c.pattern, {views[0]});
        break;
      default:
        got = fill(c.pattern, {views[0], views[1]});
        break;
    }
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace molvex
