// A "sendProt" batch through the window service with its real job table:
// the journal gets one row per protocol and nothing twice.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs/fs.h"
#include "fakes/memory_proxy_secrets.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/desktop/desktop.h"
#include "protocol_harness.h"
#include "pelorin/fixture/bridge_page.h"
#include "pelorin/fixture/ws_client.h"

namespace molvex::pelorin::test {
namespace {

ProxySecretStore memorySecrets() { return molvex::test::memoryProxySecretStore(); }

// Returns a reference rather than a copy, so the state must outlive it. The key has to be present,
// because the lookup result is dereferenced directly.
const json::Array& listOf(const json::Value& state, const char* key) { return state.find(key)->asArray(); }

std::string textOf(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->isString() ? m->asString() : "<none>";
}

// Runs the whole path: a page sends the command over a socket, the service works through the job
// against the scripted fakes, and the journal is then read from the service's state. The temporary
// directory is declared before the desktop, so it is destroyed after this function's handle to it.
TEST(DesktopSendBatch, TwoProtocolsGiveTwoRows) {
  Harness h;
  lab().clear();
  fgis().clear();
  scriptHappy({12, 13});
  molvex::test::TempDir root;
  BridgeConfig config;
  config.AppVersion = "3.0.5";
  // Port 0 lets the system pick a free port, so runs do not compete for a fixed one.
  config.Address = "127.0.0.1:0";
  config.AllowedOrigins = {kPageOrigin};
  auto opened = newDesktopWithSecrets(root.path(), memorySecrets(), config, newBridge);
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<Desktop> desktop = *opened;
  // The page's session goes to the fakes; "sendProt" is the service's own.
  registerTestConnect(desktop->bridge(), h.session);
  ASSERT_FALSE(desktop->bridge().status().address.empty());
  auto page = connectedPage(desktop->bridge(), kPageOrigin);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send(R"({"cmd":"sendProt","list":[12,13],"messID":"box-1"})"));
  auto messages = receiveUntil(*page, "editMessage", "title");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(textOf(messages.back(), "mess"), "Отправлено 2 из 2.");

  // The service has no hook of its own; its state is read until the job has left it.
  json::Value state;
  // Polls up to 4000 times with 5 ms pauses, at least 20 seconds in all, before giving up. Both
  // the job list and the bridge's active count must be empty, since the page's final message alone
  // does not show that the job has left the service.
  for (int i = 0; i < 4000; ++i) {
    state = desktop->GetState();
    if (listOf(state, "jobs").empty() && desktop->bridge().status().activeJobs == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(listOf(state, "jobs").empty());
  const auto& journal = listOf(state, "journal");
  std::set<std::string> ids, batches;
  std::vector<std::string> protocols;
  for (const auto& row : journal) {
    EXPECT_EQ(textOf(row, "command"), "sendProt");
    // insert reports false for an id already seen, which is how a row written twice shows up.
    EXPECT_TRUE(ids.insert(textOf(row, "id")).second) << textOf(row, "id");
    batches.insert(textOf(row, "batchId"));
    // The id is compared as compact JSON text, so the number 13 becomes "13". A row without the
    // member adds nothing, and the list comparison below then fails.
    if (const json::Value* p = row.find("protocolId")) protocols.push_back(json::compact(*p));
  }
  ASSERT_EQ(journal.size(), 2u);
  // Two rows but a single batch id: both protocols belong to the one command.
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_EQ(protocols, (std::vector<std::string>{"13", "12"}));  // newest first
  for (const auto& row : journal) {
    EXPECT_EQ(textOf(row, "level"), "success");
    EXPECT_EQ(textOf(row, "text"), "Черновик подтверждён во ФГИС и связан с протоколом в Molvex");
  }
  // Each row has its own protocol's FGIS exchanges attached.
  for (const auto& row : journal) {
    const json::Value* requested = row.find("fgisRequested");
    ASSERT_NE(requested, nullptr);
    EXPECT_EQ(json::compact(*requested), "true");
    // Exchanges are not read from the state row itself but fetched by its id. Each recorded path
    // must start with a slash, so it holds no scheme or host.
    auto exchanges = desktop->GetExchanges(textOf(row, "id"));
    ASSERT_TRUE(exchanges) << exchanges.error().text();
    ASSERT_FALSE(exchanges->empty());
    for (const auto& x : *exchanges) EXPECT_TRUE(x.technical.path.starts_with("/")) << x.technical.path;
  }
  // The client goes first, then the service is closed while the harness and the directory still
  // exist.
  page.reset();
  desktop->Close();
}

// The laboratory refuses one protocol with its staff-roles notice: the
// journal row keeps the notice and the page gets its rows per employee.
TEST(DesktopSendBatch, StaffRolesNoticeReachesTheJournal) {
  Harness h;
  lab().clear();
  fgis().clear();
  // One package reply answers for both protocols: 12 gets the notice in place of its package, 13 a
  // normal one. That is why the usual script below covers only 13.
  lab().script(rule("POST", std::string(kSyncPath) + "/getProtocol",
                    json::Object{{"res", json::Object{{"12", staffRolesNotice()}, {"13", package(13)}}}}, 200, 1));
  scriptHappy({13});
  molvex::test::TempDir root;
  BridgeConfig config;
  config.AppVersion = "3.0.5";
  config.Address = "127.0.0.1:0";
  config.AllowedOrigins = {kPageOrigin};
  auto opened = newDesktopWithSecrets(root.path(), memorySecrets(), config, newBridge);
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<Desktop> desktop = *opened;
  registerTestConnect(desktop->bridge(), h.session);
  auto page = connectedPage(desktop->bridge(), kPageOrigin);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send(R"({"cmd":"sendProt","list":[12,13],"messID":"box-1"})"));
  ASSERT_FALSE(receiveUntil(*page, "editMessage", "title").empty());
  // Declared outside the loop because the row pointer found below points into it; assigning a new
  // state after that search would leave the pointer dangling.
  json::Value state;
  for (int i = 0; i < 4000; ++i) {
    state = desktop->GetState();
    if (listOf(state, "jobs").empty() && desktop->bridge().status().activeJobs == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const json::Value* refused = nullptr;
  for (const auto& row : listOf(state, "journal"))
    if (const json::Value* p = row.find("protocolId"); p != nullptr && json::compact(*p) == "12") refused = &row;
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(textOf(*refused, "level"), "error");
  EXPECT_EQ(textOf(*refused, "text"), staffRolesNotice());
  const json::Value* issues = refused->find("staffIssues");
  ASSERT_NE(issues, nullptr);
  // The notice is split into one entry per employee and role, so a person named for two roles
  // appears twice. The text comparison also fixes the order of entries and keys.
  EXPECT_EQ(
      json::compact(*issues),
      R"([{"name":"Иванова А. А.","role":"Испытатель","action":"проведения испытания и подписания протокола"},)"
      R"({"name":"Иванова А. А.","role":"Стажер","action":"проведения испытания"},)"
      R"({"name":"Петров Б. Б.","role":"Руководитель или Заместитель руководителя","action":"утверждения протокола"}])");
  // The rows are the page's: the stored journal keeps only the text.
  std::string file = *fs::readFile(root.path() + "/journal.json", {.maxBytes = 1 << 20});
  // The file is read before the service closes, so this covers what was stored while it was
  // running.
  EXPECT_EQ(file.find("staffIssues"), std::string::npos);
  page.reset();
  desktop->Close();
}

}  // namespace
}  // namespace molvex::pelorin::test
