// The archive list as its bound method answers it: written straight from
// the compact list, byte for byte the reply the entries' values gave.
#include <gtest/gtest.h>

#include "../archive/hostile_store.h"
#include "archive/json.h"
#include "archive_env.h"
#include "base/json.h"
#include "storage/bindings.h"

namespace molvex::storage {
namespace {

TEST(ArchiveListBinding, AnswersTheListAsItsValuesWereWritten) {
  ArchiveEnv env;
  auto app = env.makeApp("archive");
  env.configure(*app);
  const archive::Store store = coreOf(*app).folders.archiveFor(coreOf(*app).readSettings().value()).value();
  archive::test::putHostileStore(store.Root, 120, 5);
  BindingTable table;
  registerStorage(table, *app);
  const std::string name = std::string(kBindingPrefix) + "ListArchive";
  const CallContext call{Context::background()};

  // The reply before: the entries as values, the envelope written from them.
  auto entries = ArchiveService(*app).ListArchive();
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 120u);
  json::Array values;
  for (const archive::Entry& e : *entries) values.push_back(archive::toJSON(e));
  const std::string before = json::compact(json::Object{{"ok", values}});

  std::string reply = "{\"ok\":";
  ASSERT_TRUE(table.dispatchTo(name, {}, call, reply));
  reply.push_back('}');
  EXPECT_EQ(reply, before);
  // Callers that want a value get the same one.
  auto value = table.dispatch(name, {}, call);
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(json::compact(*value), json::compact(json::Value(values)));

  // Refusals write nothing.
  std::string untouched = "{\"ok\":";
  auto extra = table.dispatchTo(name, json::Array{"x"}, call, untouched);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text(), table.dispatch(name, json::Array{"x"}, call).error().text());
  EXPECT_EQ(untouched, "{\"ok\":");
  auto backup = env.makeApp("backup");
  BindingTable backupTable;
  registerStorage(backupTable, *backup);
  auto refused = backupTable.dispatchTo(name, {}, call, untouched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "электронный архив доступен в программе Molvex Архив");
  EXPECT_EQ(untouched, "{\"ok\":");
}

}  // namespace
}  // namespace molvex::storage
