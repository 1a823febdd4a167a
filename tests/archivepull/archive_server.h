// The fake laboratory server with its archive sync endpoint
// (fake_service.py with fake_archive_sync.py) over TLS with the test CA
// (trusted the system's way by molvex::test::trustTestCA).
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "fakes/child_process.h"
#include "fakes/test_peers.h"
#include "platform/http/http.h"

namespace molvex::archivepull::test {

std::string testCAFile();

class ArchiveServer {
 public:
  ArchiveServer();
  int port() const { return port_; }
  std::string server() const;  // "https://127.0.0.1:<port>"
  // See fake_archive_sync.py.
  void setup(const json::Value& setup);
  json::Object state();
  // Every request so far: [{method, path, headers, body, connection}].
  json::Array log();
  // Connections (TLS handshakes) the fake has taken so far.
  int64_t connections();

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);
  molvex::test::ChildProcess proc_;
  std::shared_ptr<http::Client> plain_;
  int port_ = 0;
  int control_ = 0;
};

// A package list for setup(): ids 1..n, version 1, numbers "П-<id>/2026".
json::Array packages(int n);

}  // namespace molvex::archivepull::test
