#include "archive_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include "fakes/test_peers.h"

namespace molvex::archivepull::test {

std::string testCAFile() { return molvex::test::testCA().file("ca.pem"); }

ArchiveServer::ArchiveServer() {
  const auto& ca = molvex::test::testCA();
  proc_ = molvex::test::ChildProcess({molvex::test::pythonPath(), molvex::test::fakesDir() + "/fake_service.py",
                                      "--role", "lab", "--extension", "fake_archive_sync", "--cert",
                                      ca.file("server.pem"), "--key", ca.file("server.key")});
  std::string line = proc_.readLine();
  if (std::sscanf(line.c_str(), "PORTS %d %d", &port_, &control_) != 2) ADD_FAILURE() << "fake did not start: " << line;
  plain_ = http::Client::create({}).value();
}

std::string ArchiveServer::server() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string ArchiveServer::control(const std::string& method, const std::string& path, const std::string& body) {
  http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(control_) + path;
  if (method == "POST") r.body = body;
  auto resp = plain_->send(Context::background(), r);
  EXPECT_TRUE(resp && resp->status == 200) << path;
  return resp ? resp->body : std::string();
}

void ArchiveServer::setup(const json::Value& setup) { control("POST", "/archive/setup", json::compact(setup)); }

json::Object ArchiveServer::state() {
  auto v = json::parse(control("GET", "/archive/state", ""));
  return v && v->isObject() ? v->asObject() : json::Object{};
}

json::Array ArchiveServer::log() {
  auto v = json::parse(control("GET", "/log", ""), {.maxBytes = 256 << 20});
  return v && v->isArray() ? v->asArray() : json::Array{};
}

int64_t ArchiveServer::connections() {
  auto v = json::parse(control("GET", "/connections", ""));
  const json::Value* n = v ? v->find("connections") : nullptr;
  return n != nullptr ? n->toInt64().value_or(-1) : -1;
}

json::Array packages(int n) {
  json::Array out;
  for (int i = 1; i <= n; ++i)
    out.push_back(json::Object{{"id", i}, {"version", 1}, {"number", "П-" + std::to_string(i) + "/2026"}});
  return out;
}

}  // namespace molvex::archivepull::test
