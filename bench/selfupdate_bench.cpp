// The update helper's preparation of a 512 MiB package (the re-hash of the
// stage's "download" and its unpacking into "candidate.app" from the same
// open file) against `sha256sum` followed by `unzip -q` of the same file in
// the same run (target: within 1.5x), and the margin that leaves in the
// 45-second window the application waits for the helper's reply. The
// package is one bundle of 8 MiB files of random bytes, stored. Best of
// three runs each, page cache warm; everything lives in a fresh folder
// under /tmp, removed at the end.
// Usage: selfupdate_bench [MiB] (default 504, a multiple of 8) for a quick run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "timing.h"
#include "base/sha256.h"
#include "selfupdate/helper.h"
#include "zip/zip.h"

namespace {

using bench::die;
using bench::runTimed;
using bench::seconds;

using Clock = std::chrono::steady_clock;
namespace sfs = std::filesystem;

constexpr size_t kFile = 8 << 20;
constexpr int kRounds = 3;

void writePackage(const std::string& path, size_t files) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot create " + path);
  std::mt19937_64 rng(7);
  std::string block(1 << 20, '\0');
  molvex::zip::Writer w(fd);
  const std::string app = "Molvex Pelorin.app/";
  for (const char* folder : {"", "Contents/", "Contents/MacOS/", "Contents/Resources/"})
    if (!w.addEntry({.name = app + folder, .method = molvex::zip::kStored, .externalAttributes = 040755u << 16}, ""))
      die("folder entry");
  for (size_t i = 0; i < files; ++i) {
    const std::string name = i == 0 ? "Contents/MacOS/MolvexPelorin" : "Contents/Resources/r" + std::to_string(i);
    if (!w.beginEntry({.name = app + name, .method = molvex::zip::kStored})) die("beginEntry");
    for (size_t at = 0; at < kFile; at += block.size()) {
      for (size_t j = 0; j < block.size(); j += 8) {
        const uint64_t v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
      if (!w.write(block)) die("write");
    }
    if (!w.endEntry()) die("endEntry");
  }
  if (auto r = w.close(); !r) die(r.error().text());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 504;
  if (mib == 0 || mib % 8 != 0) die("MiB must be a positive multiple of 8");
  const std::string dir = sfs::temp_directory_path() / ("selfupdate-bench-" + std::to_string(::getpid()));
  sfs::create_directories(dir);
  const std::string stage = dir + "/stage";
  sfs::create_directory(stage);
  ::chmod(stage.c_str(), 0700);
  const std::string package = stage + "/download";
  writePackage(package, mib / 8);
  const uint64_t size = sfs::file_size(package);
  const auto digest = [&] {
    molvex::Sha256 h;
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf(1 << 20, '\0');
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) h.update(buf.data(), static_cast<size_t>(n));
    ::close(fd);
    return h.finish();
  }();

  double helper = 1e9, tools = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    sfs::remove_all(stage + "/candidate.app");
    const auto start = Clock::now();
    auto verified = molvex::selfupdate::verifiedInstallerPackage(stage, digest);
    if (!verified) die(verified.error().text());
    if (auto r =
            molvex::selfupdate::unpackInstallerBundle(verified->file.get(), verified->size, stage + "/candidate.app");
        !r)
      die(r.error().text());
    helper = std::min(helper, seconds(start));

    sfs::remove_all(dir + "/unzipped");
    const double hash = runTimed({"sha256sum", package});
    const double unzip = runTimed({"unzip", "-q", package, "-d", dir + "/unzipped"});
    tools = std::min(tools, hash + unzip);
  }
  std::printf("package: %.0f MiB\n", static_cast<double>(size) / (1 << 20));
  std::printf("helper re-hash + unpack: %.2f s\n", helper);
  std::printf("sha256sum + unzip -q:    %.2f s\n", tools);
  std::printf("ratio helper/tools: %.2f (target <= 1.5)\n", helper / tools);
  std::printf("margin in the 45 s reply window: %.2f s\n", 45.0 - helper);
  sfs::remove_all(dir);
  return 0;
}
