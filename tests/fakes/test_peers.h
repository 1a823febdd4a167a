// Real peers for transport tests, started by the tests on loopback: the
// Python HTTP(S) fake with certificates from a private test CA, and the
// Debian proxies (tinyproxy for HTTP, stunnel in front of it for HTTPS,
// microsocks for SOCKS5), each with a login and password.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/child_process.h"

namespace molvex::test {

// Made once per test program in a private folder.
struct TestCA {
  std::string dir;
  std::string file(const std::string& name) const { return dir + "/" + name; }
};
const TestCA& testCA();

// The process environment that trusts the test CA the system's way:
// SSL_CERT_FILE names it, SSL_CERT_DIR and the proxy variables are unset
// and loopback bypasses any proxy.
void trustTestCA();

// https_peer.py; tls: "" (plain HTTP), "server", "wrongsan", "stranger", or
// "tls11" (the server certificate, TLS 1.1 at most).
class PythonPeer {
 public:
  explicit PythonPeer(const std::string& tls = "");
  int port() const { return port_; }
  std::string base() const;  // "http(s)://127.0.0.1:<port>"

 private:
  ChildProcess proc_;
  std::string scheme_;
  int port_ = 0;
};

// fake_service.py: the fake laboratory server (role "lab", plain HTTP) or
// the fake FGIS (role "fgis", TLS with the test CA's server certificate),
// with its control API: scripted replies and the log of every request.
class FakeService {
 public:
  // extensions: modules of tests/fakes loaded with "--extension"; tls: the
  // test CA's server certificate for role "lab" too.
  explicit FakeService(const std::string& role, const std::vector<std::string>& extensions = {}, bool tls = false);
  int port() const { return port_; }
  std::string base() const;  // "http(s)://127.0.0.1:<port>/"
  // A reply rule as JSON text (see fake_service.py); true when taken.
  bool script(const std::string& ruleJSON);
  // Every request so far as a JSON list.
  std::string log();
  void clear();
  // A request to the control port (an extension's own routes); the reply's
  // body, "" unless it was 200.
  std::string request(const std::string& method, const std::string& path, const std::string& body = "") {
    return control(method, path, body);
  }

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);
  ChildProcess proc_;
  std::string scheme_;
  int port_ = 0;
  int control_ = 0;
};

class Proxy {
 public:
  // kind: "http" (tinyproxy), "https" (stunnel over tinyproxy), "socks5"
  // (microsocks).
  Proxy(const std::string& kind, const std::string& user, const std::string& password);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  int port() const { return port_; }
  // Everything the proxy programs wrote so far (logs, output).
  std::string output();

 private:
  std::string dir_;
  ChildProcess main_;
  ChildProcess front_;
  int port_ = 0;
};

}  // namespace molvex::test
