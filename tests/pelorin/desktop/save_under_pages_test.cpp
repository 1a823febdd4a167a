#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop_test_support.h"
#include "fakes/fault_fs.h"
#include "pelorin/bridge/detail/messages.h"
#include "pelorin/fixture/bridge_page.h"
#include "pelorin/fixture/ws_client.h"
#include "platform/fs/layer.h"

namespace molvex::pelorin {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The save's write is held until the test lets it go, so an answer that
// needs no lock is shown not to wait for the save by coming while it is
// held, whatever the machine's load. The bound only guards a hang.
constexpr auto kHangGuard = 60s;

// Whether reply is the "error" with the text (and the attempt, when given).
bool errorReply(const std::optional<std::string>& reply, const char* mess, const char* attempt = "<none>") {
  if (!reply) return false;
  auto v = json::parse(*reply);
  return v && v->isObject() && text(*v, "cmd") == "error" && text(*v, "mess") == mess &&
         text(*v, "attemptId") == attempt;
}

// The one a page gets for input that is not a command object.
bool badCommandReply(const std::optional<std::string>& reply) { return errorReply(reply, msg::kBadCommand); }

// A settings save keeps the bridge's lock while its file reaches the disk.
// Meanwhile a page leaves and another one comes: the pages' answers that
// need no lock, and the new page's upgrade, must not wait for the save.
TEST(DesktopSaveUnderPages, APageComingOrGoingDuringTheSaveHoldsNoReply) {
  TempDir dir;
  molvex::test::FaultFileSystem faults;
  fs::ScopedFileSystem scoped(faults);
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  registerSessionConnect(d->bridge(), sampleSession());
  auto staying = connectedPage(d->bridge(), kOrigin);
  auto leaving = connectedPage(d->bridge(), kOrigin);
  ASSERT_TRUE(staying && leaving);
  const int port = bridgePort(d->bridge());

  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  faults.pauseAtCall(fs::Call::Sync, 1, dir.path + "/.pelorin-", [&writing, released] {
    writing.set_value();
    released.wait_for(kHangGuard);
  });
  DesktopSettings next;
  next.proxyEnabled = true;
  next.proxyHost = "proxy.local";
  next.proxyPort = "3128";
  auto saved = std::async(std::launch::async, [&] { return d->SaveSettings(next); });
  ASSERT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);

  leaving.reset();
  std::this_thread::sleep_for(100ms);  // its end reaches the bridge
  ASSERT_TRUE(staying->send("kein json"));
  EXPECT_TRUE(badCommandReply(staying->receive()));
  auto fresh = WsClient::connect(port, "127.0.0.1:" + std::to_string(port), kOrigin);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(staying->send("[1]"));
  EXPECT_TRUE(badCommandReply(staying->receive()));
  // All of that came while the write was still held.
  EXPECT_EQ(saved.wait_for(0s), std::future_status::timeout) << "the save was meant to be still writing";

  // What needs the lock waits for the save, and each page's replies keep
  // their order.
  ASSERT_TRUE(staying->send(R"({"cmd":"nope","attemptId":"a1"})"));
  ASSERT_TRUE(staying->send("x"));
  ASSERT_TRUE(fresh->send("null"));
  release.set_value();
  ASSERT_TRUE(saved.get());
  EXPECT_TRUE(errorReply(staying->receive(), msg::kUnknownCommand, "a1"));
  EXPECT_TRUE(badCommandReply(staying->receive()));
  EXPECT_TRUE(badCommandReply(fresh->receive()));
  ASSERT_TRUE(fresh->send(R"({"cmd":"connect"})"));
  auto connected = fresh->receive();  // the new page is one of the bridge's pages
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find("\"connect\":true"), std::string::npos) << *connected;
  for (int i = 0; i < 500 && d->bridge().status().browsers != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d->bridge().status().browsers, 2);  // the page that left is gone
  EXPECT_EQ(d->bridge().httpSettings().Proxy, "http://proxy.local:3128");
}

}  // namespace
}  // namespace molvex::pelorin
