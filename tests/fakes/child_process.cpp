/*
 * Starts a program with its standard output on a pipe and owns both the process id and the read
 * end until stop() gives them up. readLine and drainOutput share one buffer, so bytes read past a
 * line feed wait there for the next call of either. A value of -1 marks a process or descriptor as
 * no longer owned, which lets stop() run repeatedly and on moved-from objects. The port helpers
 * let a test choose a port for a server and wait until it accepts connections.
 */
#include "fakes/child_process.h"
#include "molvex_test_dirs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace molvex::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                           const std::string& stderrPath) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other children; a stray copy of the write end would
  // hold back end of file. The dup2 below clears the flag on the child's descriptor 1 only.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Pointers are taken only once env is complete, since growing the vector can move its strings
  // and leave earlier pointers dangling.
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes a path without searching PATH and returns the error number itself, so rc and
  // not errno goes to strerror.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(rc));
    std::abort();
  }
  pid_ = pid;
  out_ = fds[0];
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), out_(o.out_), buffer_(std::move(o.buffer_)) {
  // The source gives up its child, or its destructor would stop the process now owned here.
  o.pid_ = -1;
  o.out_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped and reaped first. The self check matters because this call
    // would otherwise end the very child being kept.
    stop();
    pid_ = o.pid_;
    out_ = o.out_;
    buffer_ = std::move(o.buffer_);
    o.pid_ = -1;
    o.out_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::readLine(int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the deadline is checked, so a line already received is
    // returned even with a timeout of 0.
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return "";
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted wait goes round again, and the time left is computed afresh.
    if (::poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of file an unfinished last line stays in the buffer, where drainOutput can still
    // collect it.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::drainOutput(int timeoutMs) {
  if (out_ >= 0) {
    pollfd p{out_, POLLIN, 0};
    // The timeout applies to each wait, not to the whole call; 0 takes just what is ready.
    while (::poll(&p, 1, timeoutMs) > 0) {
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string all;
  all.swap(buffer_);
  return all;
}

void ChildProcess::stop() {
  // The guard is vital: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Up to 100 polls 20 ms apart give the child about 2 s to exit on SIGTERM before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0, so the kernel picks a free one and getsockname reports which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool waitForPort(int port, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt uses a new socket. The successful one is closed at once, so the server sees a
    // connection without data.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string pythonPath() { return "/usr/bin/python3"; }
std::string fakesDir() { return std::string(MOLVEX_SOURCE_DIR) + "/tests/fakes"; }

}  // namespace molvex::test
