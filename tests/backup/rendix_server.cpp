/*
 * Runs the fake server as a child Python process and steers it from the tests. The process has two
 * ports: the code under test talks to one over TLS, while setup(), state(), log() and encode() go
 * through control() to the other over plain HTTP. The constructor must read both ports from the
 * child's first line before any of these can work. RendixSuite keeps one such server for a whole
 * suite, so a test sees what earlier ones left unless it sets the fake up again.
 */
#include "rendix_server.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "fakes/test_peers.h"

namespace molvex::backup::test {

RendixServer::RendixServer(ConnectionRules rules) {
  const auto& ca = molvex::test::testCA();
  std::vector<std::string> argv{molvex::test::pythonPath(),
                                molvex::test::fakesDir() + "/fake_service.py",
                                "--role",
                                "lab",
                                "--extension",
                                "fake_rendix_sync",
                                "--cert",
                                ca.file("server.pem"),
                                "--key",
                                ca.file("server.key")};
  // The options are passed only when positive, so default rules leave the fake's own behaviour in
  // place. For latency the upper bound decides: a lower bound alone passes nothing.
  if (rules.idleClose > 0) argv.insert(argv.end(), {"--idle-close", std::to_string(rules.idleClose)});
  if (rules.latencyHigh > 0)
    argv.insert(argv.end(), {"--latency", std::to_string(rules.latencyLow), std::to_string(rules.latencyHigh)});
  proc_ = molvex::test::ChildProcess(argv);
  std::string line = proc_.readLine();
  // A line such as "PORTS 4001 4002" sets port_ to 4001 and control_ to 4002. ADD_FAILURE is used
  // because ASSERT macros return from the function and cannot stand in a constructor.
  if (std::sscanf(line.c_str(), "PORTS %d %d", &port_, &control_) != 2) ADD_FAILURE() << "fake did not start: " << line;
  plain_ = http::Client::create({}).value();
}

std::string RendixServer::server() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string RendixServer::control(const std::string& method, const std::string& path, const std::string& body) {
  http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(control_) + path;
  if (method == "POST") r.body = body;
  auto resp = plain_->send(Context::background(), r);
  // EXPECT records the failure and goes on, so a failed send returns an empty string; the callers
  // turn a reply of the wrong JSON type into an empty object or array.
  EXPECT_TRUE(resp && resp->status == 200) << path;
  return resp ? resp->body : std::string();
}

void RendixServer::setup(const json::Value& setup) { control("POST", "/rendix/setup", json::compact(setup)); }

json::Object RendixServer::state() {
  auto v = json::parse(control("GET", "/rendix/state", ""));
  return v && v->isObject() ? v->asObject() : json::Object{};
}

json::Array RendixServer::log() {
  // The log holds the bodies of all requests so far, so the parser's limit is set to 256 MiB.
  auto v = json::parse(control("GET", "/log", ""), {.maxBytes = 256 << 20});
  return v && v->isArray() ? v->asArray() : json::Array{};
}

json::Object RendixServer::encode(const json::Value& value) {
  auto v = json::parse(control("POST", "/rendix/encode", json::compact(json::Object{{"value", value}})));
  return v && v->isObject() ? v->asObject() : json::Object{};
}

void expectConformant(RendixServer& server) {
  json::Object st = server.state();
  const json::Value* errors = st.find("errors");
  // ASSERT returns from this helper only; the calling test goes on, marked as failed.
  ASSERT_TRUE(errors && errors->isArray());
  EXPECT_TRUE(errors->asArray().empty()) << json::compact(*errors);
}

RendixServer* RendixSuite::server_ = nullptr;

void RendixSuite::SetUpTestSuite() {
  molvex::test::trustTestCA();
  server_ = new RendixServer();
}

void RendixSuite::TearDownTestSuite() {
  delete server_;
  // The pointer is static and shared by every suite derived from this one; each makes its own
  // server in SetUpTestSuite.
  server_ = nullptr;
}

int64_t number(const json::Value* v) { return v && v->isNumber() ? std::stoll(v->asNumber().text) : -1; }

std::string listEntry(const std::string& path, const std::string& size) {
  // The size goes in unquoted and the path unescaped, so "1.0" reaches the reader as the number
  // text 1.0.
  return R"({"path":")" + path + R"(","size":)" + size + R"(,"mtime":1700000000,"is_dir":false,"children":[]})";
}

std::vector<BrokenList> brokenLists() {
  // 257 folders one inside the other.
  std::vector<std::string> paths;
  // Each path extends the one before: "d", "d/d", up to 257 parts at index 256.
  for (int i = 0; i < 257; ++i) paths.push_back(i == 0 ? "d" : paths.back() + "/d");
  std::string nested;
  // Built from the inside out: the deepest folder comes first with no children, and paths[0] ends
  // up outermost.
  for (int i = 256; i >= 0; --i) {
    nested = R"({"path":")" + paths[i] + R"(","size":0,"mtime":1,"is_dir":true,"children":[)" + nested + "]}";
  }
  const std::string read = std::string("чтение списка Rendix Sync") + ": ";
  using json::Array;
  using json::Object;
  // The first three lists are given as raw text, which keeps details such as 1.0 intact, and their
  // errors carry the reading prefix. The last names its entry "Backup.json" with a capital, and
  // its error has no prefix.
  return {
      {"depth 257", Object{{"list", "[" + nested + "]"}}, read + "слишком глубокая вложенность списка Rendix Sync"},
      {"a 70 KiB path", Object{{"list", "[" + listEntry(std::string(70 * 1024, 'p')) + "]"}},
       read + "слишком длинное поле списка Rendix Sync"},
      {"size 1.0", Object{{"list", "[" + listEntry("a", "1.0") + "]"}},
       read + "неверный формат списка файлов Rendix Sync"},
      {"Backup.json", Object{{"listEntries", Array{Object{{"name", "Backup.json"}, {"text", "[]"}}}}},
       "неверный формат списка файлов Rendix Sync"},
  };
}

}  // namespace molvex::backup::test
