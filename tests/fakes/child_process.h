// Peers that tests start themselves: a child program on loopback (a Python
// fake, a proxy from Debian) with its standard output readable line by line,
// stopped and reaped by the destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace molvex::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is a path. extraEnv entries "NAME=value" are added to the
  // inherited environment. Aborts the test binary when the start fails.
  // stderrPath: a file that receives the child's standard error (default:
  // discarded).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
               const std::string& stderrPath = "/dev/null");
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  // The next line of standard output without its line feed; empty when the
  // child ended or nothing came within timeoutMs.
  std::string readLine(int timeoutMs = 20000);
  // Everything written to standard output so far (what readLine has not taken too).
  std::string drainOutput(int timeoutMs = 0);
  void stop();
  bool running() const { return pid_ > 0; }
  // The child's process id while it runs, for tests that signal it.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, int timeoutMs = 20000);

// The system's Python and this folder.
std::string pythonPath();
std::string fakesDir();

}  // namespace molvex::test
