// The fake laboratory server with its "Rendix Sync" version 2 endpoint
// (fake_service.py with fake_rendix_sync.py) over TLS with the test CA.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "fakes/child_process.h"
#include "platform/http/http.h"

namespace molvex::backup::test {

class RendixServer {
 public:
  RendixServer();
  int port() const { return port_; }
  std::string server() const;  // "https://127.0.0.1:<port>"
  // See fake_rendix_sync.py.
  void setup(const json::Value& setup);
  json::Object state();
  // Every request so far: [{method, path, headers, body}].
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

}  // namespace molvex::backup::test
