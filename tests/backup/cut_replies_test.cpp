// Replies that break off after their status line, through the real HTTP
// transport: the server was reached, so they read as a bad reply, never as
// no connection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/protocol.h"
#include "backup/zip_answer.h"
#include "fakes/child_process.h"
#include "rendix_server.h"
#include "support/tempdir.h"

namespace molvex::backup {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr int64_t kMtime = 1700000000;

class CutRepliesTest : public test::RendixSuite {
 protected:
  void SetUp() override { root_.emplace(fs::Root::open(dir_.path()).value()); }
  void TearDown() override { test::expectConformant(*server_); }

  // One session through every action in order, up to the first failure.
  Result<void> session(SyncClient& client) {
    const Context ctx = Context::background();
    const std::vector<FileItem> items = {FileItem{"a.txt", 3, kMtime}};
    auto nothing = [](const zip::Reader&, const PackDownload&) -> Result<void> { return {}; };
    (void)MX_TRY(client.check(ctx));
    ListReceipt receipt = MX_TRY(client.getList(ctx, false));
    client.setSession(receipt.sid);
    (void)MX_TRY(client.waitList(ctx));
    MX_CHECK(withZIP(ctx, client, *root_, "getListFile", {}, 1 << 20, {}, nothing));
    (void)MX_TRY(client.getFileHashes(ctx, items));
    MX_CHECK(client.plan(ctx, 1, 1, protocolDigest(Array{toJSON(items[0])})));
    PackReceipt pack = MX_TRY(client.preparePack(ctx, 1, items));
    MX_CHECK(withZIP(ctx, client, *root_, "getFiles", SyncRequest{.pack = 1, .manifestHash = pack.manifestHash},
                     1 << 20, {}, nothing));
    (void)MX_TRY(client.ack(ctx, 1, pack.manifestHash));
    (void)MX_TRY(client.finish(ctx, "ok"));
    return {};
  }

  molvex::test::TempDir dir_;
  std::optional<fs::Root> root_;
};

TEST_F(CutRepliesTest, ABodyCutShortIsAReadFailureOfItsAction) {
  const Array tree{Object{{"path", "a.txt"}, {"content", "abc"}, {"mtime", kMtime}}};
  const std::string zipCopy = "не удалось получить ZIP и сохранить его временно: ";
  struct Case {
    std::string action;
    std::string error;  // after a cut body
  };
  const std::vector<Case> cases = {
      {"getList", "getList: не удалось прочитать ответ сервера"},
      {"checkList", "checkList: не удалось прочитать ответ сервера"},
      {"getListFile", zipCopy + "getListFile: не удалось прочитать ответ сервера"},
      {"getFileHashes", "getFileHashes: не удалось прочитать ответ сервера"},
      {"plan", "plan: не удалось прочитать ответ сервера"},
      {"preparePack", "preparePack: не удалось прочитать ответ сервера"},
      {"getFiles", zipCopy + "getFiles: не удалось прочитать ответ сервера"},
      {"ack", "ack: не удалось прочитать ответ сервера"},
      {"finish", "finish: не удалось прочитать ответ сервера"},
  };
  auto client = [] { return SyncClient::create(newHTTPClient().value(), server_->server(), "code-1").value(); };
  server_->setup(Object{{"tree", tree}});
  ASSERT_TRUE(session(*client()));
  for (const Case& c : cases) {
    for (const char* how : {"length", "chunked"}) {
      SCOPED_TRACE(c.action + " cut by " + how);
      server_->setup(Object{{"tree", tree}, {"faults", Array{Object{{"action", c.action}, {"cut", how}}}}});
      auto done = session(*client());
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), c.error);
      // Sent once: a broken reply is not asked for again.
      EXPECT_EQ(test::number(server_->state().find("calls")->find(c.action)), 1);
    }
  }
  EXPECT_EQ(root_->list("").value(), std::vector<std::string>{});
}

std::string actionOf(const Value& logged) {
  auto body = json::parse(logged.find("body")->asString());
  return body && body->find("action") ? body->find("action")->asString() : "";
}

// A connection closed before the first byte of the answer. A call that
// changes the session's state has a connection of its own: the server may
// have taken it, so it is never sent again (a second plan, preparePack, ack
// or finish would be refused with 409), and the user reads that the
// connection broke, as for the first call of a client, which has no earlier
// connection either. A read rides the kept-alive connection of an earlier
// call, goes once more on a fresh connection, and the session goes on.
TEST_F(CutRepliesTest, ACallClosedUnansweredIsSentAgainOnlyWhenItReadsOnAKeptConnection) {
  const Array tree{Object{{"path", "a.txt"}, {"content", "abc"}, {"mtime", kMtime}}};
  struct Case {
    std::string action;
    bool kept;  // over a connection an earlier call used
  };
  const std::vector<Case> cases = {
      {"check", false},  // the first call of a client
      {"getList", false},     {"checkList", true}, {"getListFile", true}, {"getFileHashes", true}, {"plan", false},
      {"preparePack", false}, {"getFiles", true},  {"ack", false},        {"finish", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const size_t logged = server_->log().size();
    server_->setup(
        Object{{"tree", tree}, {"faults", Array{Object{{"action", c.action}, {"nth", 1}, {"cut", "head"}}}}});
    auto client = SyncClient::create(newHTTPClient().value(), server_->server(), "code-1").value();
    auto done = session(*client);
    test::expectConformant(*server_);  // nothing refused as taken twice

    // The connection of each sending of the action, and whether any call
    // before that sending came on the same one or a later one.
    struct Sending {
      int64_t connection;
      bool shared = false;  // a call before it used its connection
      bool fresh = true;    // no call before it used a connection opened after its own
    };
    std::vector<Sending> sent;
    const Array log = server_->log();
    for (size_t i = logged; i < log.size(); ++i) {
      if (actionOf(log[i]) != c.action) continue;
      Sending s{test::number(log[i].find("connection"))};
      for (size_t j = logged; j < i; ++j) {
        const int64_t earlier = test::number(log[j].find("connection"));
        s.shared = s.shared || earlier == s.connection;
        s.fresh = s.fresh && earlier < s.connection;
      }
      sent.push_back(s);
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].shared, c.kept);
    if (c.kept) {
      ASSERT_TRUE(done) << done.error().text();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_TRUE(sent[1].fresh);
    } else {
      ASSERT_FALSE(done) << json::compact(Value(server_->state()));
      EXPECT_EQ(done.error().text(), c.action + ": не удалось соединиться с сервером Molvex");
      EXPECT_EQ(sent.size(), 1u);
    }
  }
}

TEST_F(CutRepliesTest, ARefusedConnectionIsNoConnection) {
  const int port = molvex::test::freeLoopbackPort();
  auto client =
      SyncClient::create(newHTTPClient().value(), "https://127.0.0.1:" + std::to_string(port), "code-1").value();
  auto got = client->getList(Context::background(), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "getList: не удалось соединиться с сервером Molvex");
}

}  // namespace
}  // namespace molvex::backup
