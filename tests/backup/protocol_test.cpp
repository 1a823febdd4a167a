#include "backup/protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/server_domain.h"
#include "fakes/test_peers.h"
#include "rendix_server.h"

namespace molvex::backup {
namespace {

using json::Array;
using json::Object;
using json::Value;

TEST(ProtocolEncoding, Vectors) {
  EXPECT_EQ(protocolDigest(Array{}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  Array items{toJSON(FileItem{"docs/a&b.txt", 3, 1700000000})};
  EXPECT_EQ(protocolJSON(items), R"([{"path":"docs\/a&b.txt","size":3,"mtime":1700000000}])");
  EXPECT_EQ(protocolDigest(items), "750c54ef47c4cfc000126873a7838fa2b4d6b8e2084aa7167ec80de1808751c4");
  SyncRequest r{.items = {FileItem{"docs/a&b.txt", 3, 1700000000}}};
  r.action = "getFileHashes";
  EXPECT_EQ(encodeRequest(r),
            R"({"action":"getFileHashes","items":[{"path":"docs/a\u0026b.txt","size":3,"mtime":1700000000}]})");
  // Present counts are written even when zero; an empty plan has the digest of [].
  SyncRequest plan{.batches = 0, .files = 0, .digest = protocolDigest(Array{})};
  plan.action = "plan";
  plan.sid = "AbCdEfGh12345678";
  EXPECT_EQ(encodeRequest(plan), R"({"action":"plan","sid":"AbCdEfGh12345678","batches":0,"files":0,"digest":")" +
                                     protocolDigest(Array{}) + "\"}");
}

TEST(ProtocolEncoding, ParseServer) {
  const std::string suffix(defaultServerDomain());
  struct Case {
    std::string in;
    std::string out;  // or the error text
    bool ok;
  } cases[] = {
      {"lab", "https://lab." + suffix, true},
      {"  LocalHost ", "https://LocalHost", true},
      {"127.0.0.1:8443", "https://127.0.0.1:8443", true},
      {"https://lab.example.com/", "https://lab.example.com", true},
      {"lab.example.com", "https://lab.example.com", true},
      {"[::1]:443", "https://[::1]:443", true},
      {"http://lab.example.com", "укажите адрес сервера Molvex по HTTPS", false},
      {"https://lab.example.com/api", "укажите адрес сервера Molvex по HTTPS", false},
      {"https://lab.example.com?", "укажите адрес сервера Molvex по HTTPS", false},
      {"https://lab.example.com/#x", "укажите адрес сервера Molvex по HTTPS", false},
      {"https://user@lab.example.com", "укажите адрес сервера Molvex по HTTPS", false},
      {"https://", "укажите адрес сервера Molvex по HTTPS", false},
      {" \t\n", "укажите адрес сервера Molvex", false},
  };
  for (const auto& c : cases) {
    auto got = parseServer(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.out) << c.in;
    }
  }
  // The access code is checked first; one holding a control character goes
  // into no header.
  for (std::string code : std::vector<std::string>{"   ", "co\nde", "co\rde", std::string("co\0de", 5),
                                                   "co\x7f"
                                                   "de"}) {
    auto c = SyncClient::create(nullptr, "http://wrong", code);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "укажите код доступа Rendix Sync");
  }
}

class ProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    molvex::test::trustTestCA();
    server_ = new test::RendixServer();
    SyncClient::setWaitTick(std::chrono::milliseconds(20));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->setup(Object{}); }
  void TearDown() override {
    Object st = server_->state();
    const Value* errors = st.find("errors");
    ASSERT_TRUE(errors && errors->isArray());
    EXPECT_TRUE(errors->asArray().empty()) << json::compact(*errors);
  }
  std::unique_ptr<SyncClient> client(const std::string& code = "code-1") {
    return SyncClient::create(newHTTPClient().value(), server_->server(), code).value();
  }
  int64_t calls(const std::string& action) {
    Object st = server_->state();
    const Value* c = st.find("calls");
    const Value* n = c ? c->find(action) : nullptr;
    return n ? n->toInt64().value_or(0) : 0;
  }
  static test::RendixServer* server_;
};

test::RendixServer* ProtocolTest::server_ = nullptr;

TEST_F(ProtocolTest, DigestsAgreeWithTheServer) {
  const std::vector<std::string> paths = {"docs/a&b.txt",
                                          "a<b>c",
                                          "quote\"d",
                                          "back\\slash",
                                          std::string("ctl\x01\x1f\b\f\n\r\t", 10),
                                          "line\u2028sep\u2029",
                                          "del\x7f",
                                          "Документы/Отчёт №1.pdf",
                                          "a/b/c/"};
  Array all;
  for (const std::string& p : paths) {
    Array one{toJSON(ManifestFile{p, 12, 1700000001, std::string(64, 'a')})};
    all.push_back(one[0]);
    Object theirs = server_->encode(one);
    EXPECT_EQ(protocolJSON(one), theirs.find("text")->asString()) << p;
    EXPECT_EQ(protocolDigest(one), theirs.find("digest")->asString()) << p;
  }
  EXPECT_EQ(protocolDigest(all), server_->encode(all).find("digest")->asString());
}

TEST_F(ProtocolTest, Statuses) {
  struct Case {
    Array faults;
    std::string action;
    std::string err;  // empty: success
    int64_t calls;
  } cases[] = {
      {{Object{{"action", "getList"}, {"status", 302}, {"location", server_->server() + "/elsewhere"}}},
       "getList",
       "getList: сервер вернул HTTP 302",
       1},
      {{Object{{"action", "getList"}, {"size", 8'388'608}}}, "getList", "", 1},
      {{Object{{"action", "getList"}, {"size", 8'388'609}}},
       "getList",
       "getList: не удалось прочитать ответ сервера",
       1},
      {{Object{{"action", "getList"}, {"ok", false}}},
       "getList",
       "getList: сервер отклонил запрос или вернул неверный ответ",
       1},
      {{Object{{"action", "getList"}, {"syncV", 1}}}, "getList", "сервер не подтвердил Rendix Sync версии 2", 1},
      {{Object{{"action", "getList"}, {"sidLength", 15}}}, "getList", "сервер не подтвердил Rendix Sync версии 2", 1},
      {{Object{{"action", "getList"}, {"sidLength", 17}}}, "getList", "сервер не подтвердил Rendix Sync версии 2", 1},
      {{Object{{"action", "getList"}, {"upperMembers", true}}}, "getList", "", 1},
      {{Object{{"action", "finish"}, {"nth", 1}, {"status", 503}}}, "finish", "", 2},
      {{Object{{"action", "finish"}, {"status", 503}}}, "finish", "finish: сервер вернул HTTP 503", 2},
      {{Object{{"action", "finish"}, {"status", 501}}}, "finish", "finish: сервер вернул HTTP 501", 1},
      {{Object{{"action", "plan"}, {"ok", Value()}}}, "plan", "сервер не подтвердил план копирования", 1},
  };
  for (const auto& c : cases) {
    server_->setup(Object{{"faults", c.faults}});
    auto sc = client();
    Result<void> got;
    if (c.action == "getList") {
      auto r = sc->getList(Context::background(), false);
      if (!r) got = fail(r.error());
    } else {
      auto list = sc->getList(Context::background(), false);
      ASSERT_TRUE(list) << list.error().text();
      sc->setSession(list->sid);
      if (c.action == "finish") {
        auto r = sc->finish(Context::background(), "ok");
        if (!r) got = fail(r.error());
      } else {
        got = sc->plan(Context::background(), 0, 0, protocolDigest(Array{}));
      }
    }
    if (c.err.empty()) {
      EXPECT_TRUE(got) << json::compact(c.faults) << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << json::compact(c.faults);
      EXPECT_EQ(got.error().text(), c.err);
    }
    EXPECT_EQ(calls(c.action), c.calls) << json::compact(c.faults);
  }
  // The redirect's target was never asked for.
  for (const Value& e : server_->log()) EXPECT_EQ(e.find("path")->asString(), kEndpointPath);
}

TEST_F(ProtocolTest, SessionActions) {
  server_->setup(Object{{"listPolls", 2},
                        {"databaseBackup", Object{{"status", "fresh"}, {"createdAt", 5}, {"paths", Array{"BD/x"}}}},
                        {"tree", Array{Object{{"path", "a/b.txt"}, {"sha256", std::string(64, 'c')}}}}});
  auto sc = client();
  EXPECT_TRUE(sc->check(Context::background()));
  auto list = sc->getList(Context::background(), true);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->forceFreshDump, "true");
  EXPECT_TRUE(list->fileHashes);
  sc->setSession(list->sid);
  auto dump = sc->waitList(Context::background());
  ASSERT_TRUE(dump) << dump.error().text();
  ASSERT_TRUE(*dump);
  EXPECT_EQ((*dump)->paths->at(0), "BD/x");
  EXPECT_EQ(calls("checkList"), 3);
  auto hashes = sc->getFileHashes(Context::background(), {FileItem{"a/b.txt", 3, 7}});
  ASSERT_TRUE(hashes) << hashes.error().text();
  EXPECT_EQ(hashes->at(0).sha256, std::string(64, 'c'));
  EXPECT_EQ(sc->getFileHashes(Context::background(), {FileItem{"missing", 3, 7}}).error().text(),
            "контрольные суммы не соответствуют запрошенному списку файлов");
  EXPECT_TRUE(sc->plan(Context::background(), 0, 0, protocolDigest(Array{})));
  auto stop = sc->keepAlive(Context::background(), std::chrono::milliseconds(30));
  while (calls("checkList") < 5) Context::background().sleepFor(std::chrono::milliseconds(10));
  stop();
  auto fin = sc->finish(Context::background(), "ok");
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->status, "ok");
  // The bodies as sent, and the headers.
  Array log = server_->log();
  std::string planBody;
  for (const Value& e : log) {
    const std::string& body = e.find("body")->asString();
    if (body.find("\"action\":\"plan\"") != std::string::npos) planBody = body;
    bool code = false;
    for (const Value& h : e.find("headers")->asArray())
      if (h.asArray()[0].asString() == "Access-Code") code = h.asArray()[1].asString() == "code-1";
    EXPECT_TRUE(code);
  }
  EXPECT_EQ(planBody, R"({"action":"plan","sid":")" + list->sid + R"(","batches":0,"files":0,"digest":")" +
                          protocolDigest(Array{}) + "\"}");
}

TEST_F(ProtocolTest, StallEndsWithTheContextsError) {
  server_->setup(Object{{"faults", Array{Object{{"action", "check"}, {"delay", 3}}}}});
  auto sc = client();
  auto got = sc->check(Context::background().withTimeout(std::chrono::milliseconds(500)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(got.error().text(), ErrDeadlineExceeded.text());
}

TEST_F(ProtocolTest, EnvironmentProxy) {
  molvex::test::Proxy proxy("http", "molvex", "Sekr3t-pass");
  ::setenv("https_proxy", ("http://molvex:Sekr3t-pass@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ::unsetenv("no_proxy");
  auto sc = client();
  auto got = sc->check(Context::background());
  molvex::test::trustTestCA();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(proxy.output().find("CONNECT"), std::string::npos);
}

TEST_F(ProtocolTest, RefusedCodeSendsNothing) {
  EXPECT_EQ(SyncClient::create(newHTTPClient().value(), server_->server(), "code\n1").error().text(),
            "укажите код доступа Rendix Sync");
  EXPECT_EQ(calls("check") + calls("getList"), 0);
}

}  // namespace
}  // namespace molvex::backup
