#include "rendix_server.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "fakes/test_peers.h"

namespace molvex::backup::test {

RendixServer::RendixServer() {
  const auto& ca = molvex::test::testCA();
  proc_ = molvex::test::ChildProcess({molvex::test::pythonPath(), molvex::test::fakesDir() + "/fake_service.py",
                                      "--role", "lab", "--extension", "fake_rendix_sync", "--cert",
                                      ca.file("server.pem"), "--key", ca.file("server.key")});
  std::string line = proc_.readLine();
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
  EXPECT_TRUE(resp && resp->status == 200) << path;
  return resp ? resp->body : std::string();
}

void RendixServer::setup(const json::Value& setup) { control("POST", "/rendix/setup", json::compact(setup)); }

json::Object RendixServer::state() {
  auto v = json::parse(control("GET", "/rendix/state", ""));
  return v && v->isObject() ? v->asObject() : json::Object{};
}

json::Array RendixServer::log() {
  auto v = json::parse(control("GET", "/log", ""), {.maxBytes = 256 << 20});
  return v && v->isArray() ? v->asArray() : json::Array{};
}

json::Object RendixServer::encode(const json::Value& value) {
  auto v = json::parse(control("POST", "/rendix/encode", json::compact(json::Object{{"value", value}})));
  return v && v->isObject() ? v->asObject() : json::Object{};
}

}  // namespace molvex::backup::test
