// Things that are not regular files, put where a program expects one: a
// FIFO nobody writes to, a bound Unix socket, a symbolic link to such a
// FIFO. A reader that opens without waiting and checks the type answers at
// once; one that does not hangs. The guard turns such a hang into a failure
// within seconds instead of the run's time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace molvex::test {

enum class NonFileKind { Fifo, Socket, LinkToFifo };
inline constexpr NonFileKind kNonFileKinds[] = {NonFileKind::Fifo, NonFileKind::Socket, NonFileKind::LinkToFifo};
const char* nonFileName(NonFileKind kind);

// Puts one in place of path (whatever stood there is removed first) and
// takes it away again when destroyed. The link's FIFO lies beside the path.
class NonFile {
 public:
  NonFile(NonFileKind kind, std::string path);
  ~NonFile();
  NonFile(const NonFile&) = delete;
  NonFile& operator=(const NonFile&) = delete;

 private:
  std::string path_;
  std::string target_;  // the link's FIFO
  int socket_ = -1;
};

// Ends the test process (exit status 124, the code named on standard error)
// when the scope outlives the limit.
class HangGuard {
 public:
  explicit HangGuard(std::string what, std::chrono::seconds limit = std::chrono::seconds(5));
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace molvex::test
