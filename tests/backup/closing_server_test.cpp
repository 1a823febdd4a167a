#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/protocol.h"
#include "backup/run.h"
#include "fakes/test_peers.h"
#include "rendix_server.h"
#include "support/tempdir.h"

namespace molvex::backup {
namespace {

using json::Array;
using json::Object;

// A server that ends every kept-alive connection left idle for 2 s, as long
// as the list wait sleeps between its polls, so each poll after the first
// meets a connection the server is closing; on a slow line the close is
// still on its way when the poll goes out. The read then goes once more on a
// fresh connection, and every run succeeds; each call that changes the
// session's state has a connection of its own and reaches the server once.
TEST(ClosingServerTest, ThePollsMeetClosedConnectionsAndEveryRunSucceeds) {
  molvex::test::trustTestCA();
  SyncClient::setWaitTick(std::chrono::seconds(2));
  // Each poll after the first meets the close about as often as not on the
  // slow line, less often on loopback (where the close is seldom late).
  struct Line {
    const char* name;
    test::ConnectionRules rules;
    int runs;
  };
  const Line lines[] = {
      {"loopback", {.idleClose = 2}, 1},
      {"10-25 ms each way", {.idleClose = 2, .latencyLow = 0.010, .latencyHigh = 0.025}, 3},
  };
  constexpr int kPolls = 3;
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name);
    test::RendixServer server(line.rules);
    molvex::test::TempDir dir;
    for (int run = 0; run < line.runs; ++run) {
      SCOPED_TRACE(run);
      server.setup(Object{{"tree", Array{Object{{"path", "a.txt"}, {"content", "abc"}}}}, {"listPolls", kPolls}});
      RunOutcome out =
          RunWithOptions(Context::background(), server.server(), "code-1", dir.file("copy" + std::to_string(run)), {});
      EXPECT_FALSE(out.error) << out.error->text();
      EXPECT_EQ(out.result.downloaded, 1);
      Object state = server.state();
      const json::Value* calls = state.find("calls");
      ASSERT_TRUE(calls != nullptr);
      for (const char* action : {"getList", "plan", "preparePack", "ack", "finish"})
        EXPECT_EQ(test::number(calls->find(action)), 1) << action;
      EXPECT_GE(test::number(calls->find("checkList")), kPolls + 1);
      test::expectConformant(server);
    }
  }
}

}  // namespace
}  // namespace molvex::backup
