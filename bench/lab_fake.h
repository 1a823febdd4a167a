// The fake laboratory server of tests/fakes over TLS on loopback, for the
// benchmarks that talk HTTPS: a private test CA, a roots file that holds
// the system's roots and that CA (as a laboratory's machine has it), and
// the fake driven through its control port with curl.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "timing.h"

namespace bench {

inline const std::string kFakes = std::string(MOLVEX_SOURCE_DIR) + "/tests/fakes";

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the CA in dir/ca and dir/roots.pem, and points the process's
// system roots at that file (SSL_CERT_FILE, no SSL_CERT_DIR, no proxy).
inline std::string trustTestCA(const std::string& dir) {
  runTimed({"python3", kFakes + "/make_test_ca.py", dir + "/ca"});
  const char* env = std::getenv("SSL_CERT_FILE");
  const std::string system = env != nullptr && *env != '\0' ? env : "/etc/ssl/certs/ca-certificates.crt";
  const std::string roots = dir + "/roots.pem";
  std::ofstream out(roots, std::ios::binary);
  out << readAll(system) << "\n" << readAll(dir + "/ca/ca.pem");
  out.close();
  if (!out) die("cannot write " + roots);
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"}) ::unsetenv(v);
  return roots;
}

// fake_service.py with the role "lab", TLS with the CA's server
// certificate, and the given extensions.
class LabFake {
 public:
  LabFake(const std::string& dir, const std::vector<std::string>& extensions) {
    std::vector<std::string> argv{"python3", kFakes + "/fake_service.py", "--role", "lab",
                                  "--cert",  dir + "/ca/server.pem",      "--key",  dir + "/ca/server.key"};
    for (const auto& e : extensions) argv.insert(argv.end(), {"--extension", e});
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    pid_ = spawn(argv, fds[1]);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    out_ = fds[0];
    if (std::sscanf(line.c_str(), "PORTS %d %d", &port_, &control_) != 2) die("fake did not start: " + line);
  }
  ~LabFake() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  LabFake(const LabFake&) = delete;
  LabFake& operator=(const LabFake&) = delete;

  std::string server() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // A POST of a JSON body to the control port; dies unless it answers 200.
  void control(const std::string& path, const std::string& json) const {
    runTimed({"curl", "-sf", "-o", "/dev/null", "-H", "Content-Type: application/json", "--data-binary", json,
              "http://127.0.0.1:" + std::to_string(control_) + path});
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0, control_ = 0;
};

// A text as a double-quoted string of a curl config file.
inline std::string curlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace bench
