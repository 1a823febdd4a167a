// "getDrafts" against the fakes.
#include <gtest/gtest.h>

#include "pelorin/fgis/protocol_commands.h"
#include "protocol_harness.h"

namespace molvex::pelorin::test {
namespace {

const std::string kShowcase = "/api/v1/rpi/common/showcases/get";

struct DraftRun {
  Result<void> result;
  std::vector<Message> messages;
};

// Calls the handler directly, with no bridge between, and keeps what it emits in order. The emit
// callback refers to the local out, so it is valid just for the length of this call.
DraftRun drafts(Harness& h, const std::string& limitJSON) {
  JobContext job;
  job.session = h.session;
  job.name = "getDrafts";
  // The limit is pasted in as raw JSON: 5000 becomes a number, while a text value has to bring its
  // own quotes. Empty text leaves the key out altogether, which is how the default is tested. The
  // decoded value is used unchecked, so the pasted text must be valid JSON.
  auto data =
      decodeJSON(limitJSON.empty() ? R"({"cmd":"getDrafts"})" : R"({"cmd":"getDrafts","limit":)" + limitJSON + "}");
  job.data = data->asObject();
  DraftRun out;
  job.emit = [&](const Message& m) { out.messages.push_back(m); };
  out.result = protocolDraftList(job);
  return out;
}

// Gives the limit of the first showcase request in the log, or empty text when there was none. A
// case therefore has to start from a cleared log, or it would read the answer of an earlier one.
std::string askedLimit() {
  for (const auto& l : requests(fgis()))
    if (l.path == kShowcase) return sessionText(l.body.asObject(), "limit");
  return "";
}

TEST(DraftList, LimitRules) {
  Harness h;
  // A missing limit, 0, plain words and a number with a leading zero fall back to 10. Larger
  // values are cut to 1000, so 5000 asks for 1000, and spaces around a number are ignored.
  struct Case {
    const char* limit;
    const char* asked;
  } cases[] = {{"", "10"},       {"0", "10"},      {"\"abc\"", "10"}, {"\"010\"", "10"},
               {"5000", "1000"}, {"1000", "1000"}, {"\" 25 \"", "25"}};
  for (const auto& c : cases) {
    fgis().clear();
    lab().clear();
    fgis().script(rule("POST", kShowcase, json::Object{{"items", json::Array{}}}));
    auto r = drafts(h, c.limit);
    ASSERT_TRUE(r.result) << c.limit;
    EXPECT_EQ(askedLimit(), c.asked) << c.limit;
    // Fatal on purpose: the lines below index both messages.
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(wireJSON(r.messages[0]), R"({"cmd":"getDrafts","status":"loading"})");
    EXPECT_EQ(wireJSON(r.messages[1]), R"({"cmd":"getDrafts","rows":[],"status":"loaded"})");
    EXPECT_TRUE(requests(lab()).empty());  // nothing to complete
  }
}

// The page gets its "loaded" message even when the command fails, so it is not left in the loading
// state. The failure itself travels in the returned result.
TEST(DraftList, NullItemsFailButStillLoad) {
  Harness h;
  fgis().clear();
  lab().clear();
  fgis().script(rule("POST", kShowcase, json::Object{{"items", nullptr}}));
  auto r = drafts(h, "");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "ФГИС не подтвердил список черновиков");
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(sessionText(r.messages[1], "status"), "loaded");

  // A failing HTTP status gives a different text from a reply whose items are unusable, and the
  // reason sent by the server is not part of it.
  fgis().clear();
  fgis().script(rule("POST", kShowcase, json::Object{{"reason", "x"}}, 500));
  r = drafts(h, "");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "Не удалось получить черновики ФГИС");
  EXPECT_EQ(r.messages.size(), 2u);
}

// Three FGIS items go in and two rows come out, because the item with id "x" has no usable number.
TEST(DraftList, RowsCompletedByTheLaboratory) {
  Harness h;
  fgis().clear();
  lab().clear();
  fgis().script(
      rule("POST", kShowcase,
           json::Object{
               {"items", json::Array{json::Object{{"id", 31}, {"protocolNumber", "A"}, {"protocolDate", "01.02.2024"}},
                                     json::Object{{"id", "x"}}, json::Object{{"id", 32}, {"customerName", "ООО"}}}}}));
  lab().script(rule("POST", std::string(kSyncPath) + "/changeProtocol/getInfo",
                    json::Object{{"ok", true}, {"rows", json::Array{json::Object{{"id", 32}, {"pid", 7}}}}}));
  auto r = drafts(h, "");
  ASSERT_TRUE(r.result) << r.result.error().text();
  ASSERT_EQ(r.messages.size(), 2u);
  const json::Value* rows = r.messages[1].find("rows");
  ASSERT_TRUE(rows && rows->isArray());
  ASSERT_EQ(rows->asArray().size(), 2u);
  // Row 31 is unknown to the laboratory, so it keeps its FGIS values under the short and the
  // original names, with cname null for the absent customer. Row 32 is exactly the laboratory's
  // row: its customerName is gone, so the rows are replaced and not merged.
  EXPECT_EQ(
      wireJSON(rows->asArray()[0]),
      R"({"cname":null,"id":31,"pdate":"01.02.2024","prnum":"A","protocolDate":"01.02.2024","protocolNumber":"A"})");
  EXPECT_EQ(wireJSON(rows->asArray()[1]), R"({"id":32,"pid":7})");
  // The laboratory got the FGIS rows.
  auto labLog = requests(lab());
  // One request covers both rows.
  ASSERT_EQ(syncCount(labLog, "changeProtocol/getInfo"), 1u);

  // Its refusal keeps the FGIS rows.
  fgis().clear();
  lab().clear();
  fgis().script(rule("POST", kShowcase, json::Object{{"items", json::Array{json::Object{{"id", 31}}}}}));
  lab().script(rule("POST", std::string(kSyncPath) + "/changeProtocol/getInfo", json::Object{{"ok", false}}));
  r = drafts(h, "");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "Molvex не подтвердил сведения о черновиках");
  EXPECT_EQ(r.messages[1].find("rows")->asArray().size(), 1u);
}

}  // namespace
}  // namespace molvex::pelorin::test
