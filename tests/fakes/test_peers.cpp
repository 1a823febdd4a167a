/*
 * Runs helper programs as child processes on loopback and tells tests which port to use. The
 * Python peers report their ports on their first output line, which the constructors wait for and
 * parse; the proxies are given a port picked beforehand and are polled until it answers. A helper
 * that does not start is recorded as a test failure, and the constructor still returns. TLS peers
 * take their certificates from one folder, prepared on first use under a lock between processes.
 */
#include "fakes/test_peers.h"
#include "molvex_test_dirs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace molvex::test {
namespace {

std::string makeTempDir(const char* tag) {
  std::string t = std::string("/tmp/molvex-") + tag + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X's in t itself, so t is the finished path
  // afterwards.
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// The CA is made once per build folder and shared by the test processes
// (ctest runs every test case in a process of its own); a week-old one is
// made again, well before its certificates expire.
struct CAHolder {
  TestCA ca;
  CAHolder() {
    const std::string dir = std::string(MOLVEX_BINARY_DIR) + "/test-ca";
    // The lock file stands beside the folder, not in it, because the folder is removed and
    // replaced below. O_CLOEXEC keeps the script started here from holding the lock as well.
    int lock = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) std::abort();
    namespace sfs = std::filesystem;
    std::error_code ec;
    bool fresh = sfs::exists(dir + "/stranger.pem", ec) &&
                 sfs::file_time_type::clock::now() - sfs::last_write_time(dir + "/stranger.pem", ec) <
                     std::chrono::hours(24 * 7);
    if (!fresh) {
      // The script works in a side folder, so an interrupted run leaves its partial set under
      // ".new", where the next run clears it away.
      std::string tmp = dir + ".new";
      sfs::remove_all(tmp, ec);
      ChildProcess p({pythonPath(), fakesDir() + "/make_test_ca.py", tmp});
      p.readLine(60000);  // ends when the script does
      p.stop();
      if (!sfs::exists(tmp + "/stranger.pem")) {
        std::fprintf(stderr, "test CA was not made\n");
        std::abort();
      }
      // A rename cannot replace a folder that still has files in it, so the old set goes first.
      // Processes waiting for the lock do not meet the gap between the two steps.
      sfs::remove_all(dir, ec);
      sfs::rename(tmp, dir);
    }
    ::close(lock);
    ca.dir = dir;
  }
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

const TestCA& testCA() {
  // The first call runs the constructor and concurrent callers wait for it, so the folder is
  // checked once per process.
  static CAHolder holder;
  return holder.ca;
}

// Changes the environment of the whole process and does not put it back; call it before other
// threads read the environment.
void trustTestCA() {
  ::setenv("SSL_CERT_FILE", testCA().file("ca.pem").c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"}) ::unsetenv(v);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

PythonPeer::PythonPeer(const std::string& tls) {
  std::vector<std::string> argv{pythonPath(), fakesDir() + "/https_peer.py"};
  scheme_ = tls.empty() ? "http" : "https";
  if (!tls.empty()) {
    const TestCA& ca = testCA();
    // "tls11" names no certificate of its own. The other values double as file names: "wrongsan"
    // gives wrongsan.pem and wrongsan.key.
    std::string name = tls == "tls11" ? "server" : tls;
    argv.insert(argv.end(), {"--cert", ca.file(name + ".pem"), "--key", ca.file(name + ".key")});
    if (tls == "tls11") argv.insert(argv.end(), {"--tls-max", "1.1"});
  }
  proc_ = ChildProcess(argv);
  std::string line = proc_.readLine();
  // The line "PORT 40123" leaves "40123" after the five characters cut off below. On any other
  // line port_ stays 0.
  if (line.rfind("PORT ", 0) != 0) {
    ADD_FAILURE() << "peer did not start: " << line;
    return;
  }
  port_ = std::stoi(line.substr(5));
}

std::string PythonPeer::base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

FakeService::FakeService(const std::string& role, const std::vector<std::string>& extensions, bool tls) {
  std::vector<std::string> argv{pythonPath(), fakesDir() + "/fake_service.py", "--role", role};
  for (const auto& e : extensions) argv.insert(argv.end(), {"--extension", e});
  // The role "fgis" speaks TLS whatever the caller passed.
  tls = tls || role == "fgis";
  scheme_ = tls ? "https" : "http";
  if (tls) {
    const TestCA& ca = testCA();
    argv.insert(argv.end(), {"--cert", ca.file("server.pem"), "--key", ca.file("server.key")});
  }
  proc_ = ChildProcess(argv);
  std::string line = proc_.readLine();
  int a = 0, b = 0;
  // The service port comes first, the control port second: "PORTS 40001 40002" gives port_ 40001
  // and control_ 40002.
  if (std::sscanf(line.c_str(), "PORTS %d %d", &a, &b) != 2) {
    ADD_FAILURE() << "fake " << role << " did not start: " << line;
    return;
  }
  port_ = a;
  control_ = b;
}

std::string FakeService::base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/"; }

// One HTTP/1.0 exchange with the control port; the body of the reply, or
// "" when the fake did not answer 200.
std::string FakeService::control(const std::string& method, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req =
        method + " " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
      // Without MSG_NOSIGNAL a fake that has already exited would end the test program with
      // SIGPIPE.
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char buf[65536];
    // The request asks for no keep-alive, so the end of the reply is the fake closing the
    // connection, and no length has to be parsed.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.0 200", 0) != 0 || end == std::string::npos) return {};
  return reply.substr(end + 4);
}

// Success is read from the body, so a 200 reply with an empty body counts as refused too.
bool FakeService::script(const std::string& ruleJSON) { return !control("POST", "/script", ruleJSON).empty(); }
std::string FakeService::log() { return control("GET", "/log", ""); }
void FakeService::clear() { control("POST", "/clear", ""); }

Proxy::Proxy(const std::string& kind, const std::string& user, const std::string& password) {
  dir_ = makeTempDir("proxy");
  if (kind == "socks5") {
    port_ = freeLoopbackPort();
    main_ = ChildProcess(
        {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password}, {},
        dir_ + "/stderr.log");
    if (!waitForPort(port_)) ADD_FAILURE() << "microsocks did not start";
    return;
  }
  int tinyPort = freeLoopbackPort();
  writeFile(dir_ + "/tinyproxy.conf", "Port " + std::to_string(tinyPort) +
                                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                          "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                                          dir_ +
                                          "/tinyproxy.log\"\n"
                                          "BasicAuth " +
                                          user + " " + password + "\nDisableViaHeader Yes\n");
  main_ = ChildProcess({"/usr/bin/tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"}, {}, dir_ + "/stderr.log");
  if (!waitForPort(tinyPort)) ADD_FAILURE() << "tinyproxy did not start";
  port_ = tinyPort;
  if (kind == "https") {
    const TestCA& ca = testCA();
    // With "https" the tests are given stunnel's port; tinyPort is then only the address stunnel
    // forwards to.
    port_ = freeLoopbackPort();
    writeFile(dir_ + "/stunnel.conf", "foreground = yes\npid =\noutput = " + dir_ +
                                          "/stunnel.log\n"
                                          "[proxy]\naccept = 127.0.0.1:" +
                                          std::to_string(port_) + "\nconnect = 127.0.0.1:" + std::to_string(tinyPort) +
                                          "\ncert = " + ca.file("server.pem") + "\nkey = " + ca.file("server.key") +
                                          "\n");
    front_ = ChildProcess({"/usr/bin/stunnel4", dir_ + "/stunnel.conf"}, {}, dir_ + "/stderr.log");
    if (!waitForPort(port_)) ADD_FAILURE() << "stunnel did not start";
  }
}

Proxy::~Proxy() {
  // Both programs are stopped before their folder is removed, since their logs and settings are in
  // it. front_ was started only for "https".
  front_.stop();
  main_.stop();
  std::filesystem::remove_all(dir_);
}

std::string Proxy::output() {
  std::string all = main_.drainOutput() + front_.drainOutput();
  // Which logs exist depends on the kind; readAll gives "" for a file that cannot be opened, so a
  // missing one adds nothing.
  for (const char* log : {"/tinyproxy.log", "/stunnel.log", "/stderr.log"}) all += readAll(dir_ + log);
  return all;
}

}  // namespace molvex::test
