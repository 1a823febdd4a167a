// The fake laboratory server with its "Rendix Sync" version 2 endpoint
// (fake_service.py with fake_rendix_sync.py) over TLS with the test CA.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/child_process.h"
#include "platform/http/http.h"

namespace molvex::backup::test {

// How the fake's connections behave (fake_service.py).
struct ConnectionRules {
  // Seconds a connection may wait for its next request before the fake
  // closes it; 0: no limit.
  double idleClose = 0;
  // Seconds each byte and each close is held on the way, each way: a random
  // time between the two; 0: none.
  double latencyLow = 0, latencyHigh = 0;
};

class RendixServer {
 public:
  explicit RendixServer(ConnectionRules rules = {});
  int port() const { return port_; }
  std::string server() const;  // "https://127.0.0.1:<port>"
  // See fake_rendix_sync.py.
  void setup(const json::Value& setup);
  json::Object state();
  // Every request so far: [{method, path, headers, body, connection}].
  json::Array log();
  // The fake's own protocol encoding of a value: {text, digest}.
  json::Object encode(const json::Value& v);

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);
  molvex::test::ChildProcess proc_;
  std::shared_ptr<http::Client> plain_;
  int port_ = 0;
  int control_ = 0;
};

// A suite with one fake server for all its tests, which trust the test CA.
class RendixSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static RendixServer* server_;
};

// Fails the test when the fake recorded a request that breaks the protocol.
void expectConformant(RendixServer& server);

// A JSON number of a reply as an integer, -1 when it is none.
int64_t number(const json::Value* v);

// One file entry of "backup.json" with that "size" text.
std::string listEntry(const std::string& path, const std::string& size = "1");

// Lists every reader refuses, with the error of each (the fake's set-up).
struct BrokenList {
  const char* name;
  json::Object setup;
  std::string error;
};
std::vector<BrokenList> brokenLists();

}  // namespace molvex::backup::test
