// The durable writer against the plainest loop doing the same work, in one
// run: 1,000 files of 4 KiB, each written to a temporary file, flushed,
// renamed over its name and the folder flushed. The ratio is writeDurable's
// throughput to the loop's (target >= 0.9). Best of three rounds each,
// alternating, in a fresh folder under the given parent (default /tmp, a
// tmpfs on many machines: pass a disk folder for real flushes), removed at
// the end. Usage: platform_fs_bench [files [parent]]. Run from a build
// without sanitizers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs/durable.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr size_t kFileBytes = 4096;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The C loop: what any careful program does per file.
double plainLoop(const std::string& folder, int files, const std::string& data) {
  auto start = Clock::now();
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) die("open folder");
  for (int i = 0; i < files; ++i) {
    std::string target = folder + "/c" + std::to_string(i) + ".json";
    std::string temp = target + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("open");
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("write");
    if (::fsync(fd) != 0) die("fsync");
    if (::close(fd) != 0) die("close");
    if (::rename(temp.c_str(), target.c_str()) != 0) die("rename");
    if (::fsync(dfd) != 0) die("fsync folder");
  }
  ::close(dfd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double durable(const std::string& folder, int files, const std::string& data) {
  auto start = Clock::now();
  for (int i = 0; i < files; ++i) {
    auto r = molvex::fs::writeDurable(folder + "/d" + std::to_string(i) + ".json", data,
                                      {.flushFolder = true, .makeFolders = false});
    if (!r) {
      std::fprintf(stderr, "writeDurable: %s\n", r.error().text().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string parent = argc > 2 ? argv[2] : "/tmp";
  std::string tmpl = parent + "/platform_fs_bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const std::string folder = tmpl;
  const std::string data(kFileBytes, 'x');
  double bestPlain = 1e30, bestDurable = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    bestPlain = std::min(bestPlain, plainLoop(folder, files, data));
    bestDurable = std::min(bestDurable, durable(folder, files, data));
  }
  std::filesystem::remove_all(folder);
  std::printf("writeDurable: %d files of %zu bytes, folder flushed\n", files, kFileBytes);
  std::printf("  C loop        %8.1f files/s\n", files / bestPlain);
  std::printf("  writeDurable  %8.1f files/s\n", files / bestDurable);
  const double ratio = bestPlain / bestDurable;
  std::printf("ratio: writeDurable / C loop, %d files of 4 KiB, folder flushed: %.2f (target >= 0.9) %s\n", files,
              ratio, ratio >= 0.9 ? "ok" : "MISSED");
  return 0;
}
