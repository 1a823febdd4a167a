// ZIP throughput against the command-line tools, in one run on one file:
//   read:  checking every entry of a 1 GiB stored ZIP as the package check
//          does (bounded stream, CRC-32 and the SHA-256 of its content), as
//          a ratio to `sha256sum` of the same file (target >= 0.9);
//   write: a 1 GiB stored ZIP through the writer with a SHA-256 tap, as a
//          ratio to `cp` of that file plus `sha256sum` of the copy (>= 0.7).
// A ratio above 1 means the ZIP layer is faster. Best of three runs each,
// page cache warm; files live in a fresh folder under /tmp, removed at the
// end. 1 MiB buffers throughout.
// Usage: zip_bench [MiB] (default 1024, a multiple of 16) for a quick run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "timing.h"
#include "base/sha256.h"
#include "zip/zip.h"

namespace {

using bench::die;
using bench::runTimed;
using bench::seconds;

using Clock = std::chrono::steady_clock;
using molvex::zip::Reader;
using molvex::zip::Writer;

constexpr size_t kBuffer = 1 << 20;
constexpr size_t kEntrySize = 16 << 20;
size_t entryCount = 64;  // 1 GiB of content unless told otherwise
constexpr int kRounds = 3;

double writeZip(const std::string& path, const std::string& block) {
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot create " + path);
  molvex::Sha256 sha;
  uint64_t counted = 0;
  const auto start = Clock::now();
  {
    Writer w(fd, [&](std::string_view c) {
      sha.update(c);
      counted += c.size();
    });
    for (size_t i = 0; i < entryCount; ++i) {
      if (!w.beginEntry({.name = "data/" + std::to_string(i) + ".bin", .method = molvex::zip::kStored}))
        die("beginEntry");
      for (size_t at = 0; at < kEntrySize; at += block.size())
        if (!w.write(block)) die("write");
      if (!w.endEntry()) die("endEntry");
    }
    if (auto r = w.close(); !r) die(r.error().text());
  }
  (void)sha.finishHex();
  const double t = seconds(start);
  ::close(fd);
  if (counted == 0) die("tap saw nothing");
  return t;
}

double readZip(const std::string& path) {
  const auto start = Clock::now();
  auto r = Reader::openFile(path);
  if (!r) die(r.error().text());
  std::vector<char> buf(kBuffer);
  uint64_t total = 0;
  std::string digests;
  for (const auto& e : r->entries()) {
    auto s = r->open(e);
    if (!s) die(s.error().text());
    molvex::Sha256 sha;
    for (;;) {
      auto n = s->read(buf.data(), buf.size());
      if (!n) die(n.error().text());
      if (*n == 0) break;
      sha.update(buf.data(), *n);
      total += *n;
    }
    digests += sha.finishHex();
  }
  if (digests.size() != 64 * r->entries().size()) die("digests");
  const double t = seconds(start);
  if (total != uint64_t{entryCount} * kEntrySize) die("short read");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const long mib = std::atol(argv[1]);
    if (mib < 16 || mib % 16 != 0) die("usage: zip_bench [MiB, a multiple of 16]");
    entryCount = static_cast<size_t>(mib / 16);
  }
  std::string tmpl = "/tmp/molvex-zip-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const std::string dir = tmpl;
  const std::string zip = dir + "/bench.zip";
  const std::string copy = dir + "/copy.zip";

  std::string block(kBuffer, '\0');
  std::mt19937_64 g(42);
  for (size_t i = 0; i < block.size(); i += 8) {
    const uint64_t v = g();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, block.data() + i);
  }

  double ourWrite = 1e9, ourRead = 1e9, cpSha = 1e9, sha = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    ourWrite = std::min(ourWrite, writeZip(zip, block));
    std::filesystem::remove(copy);
    cpSha = std::min(cpSha, runTimed({"cp", zip, copy}) + runTimed({"sha256sum", copy}));
  }
  std::filesystem::remove(copy);
  for (int round = 0; round < kRounds; ++round) {
    sha = std::min(sha, runTimed({"sha256sum", zip}));
    ourRead = std::min(ourRead, readZip(zip));
  }
  const double gib = static_cast<double>(std::filesystem::file_size(zip)) / (1 << 30);
  std::filesystem::remove_all(dir);

  std::printf("read  %.2f GiB stored ZIP, SHA-256 of every entry: %.3f s (%.0f MiB/s); sha256sum %.3f s\n", gib,
              ourRead, gib * 1024 / ourRead, sha);
  std::printf("write %.2f GiB stored ZIP with SHA-256 tap:        %.3f s (%.0f MiB/s); cp + sha256sum %.3f s\n", gib,
              ourWrite, gib * 1024 / ourWrite, cpSha);
  const double readRatio = sha / ourRead, writeRatio = cpSha / ourWrite;
  std::printf("ratio: ZIP read with SHA-256 of every entry / sha256sum: %.2f (target >= 0.9) %s\n", readRatio,
              readRatio >= 0.9 ? "ok" : "MISSED");
  std::printf("ratio: ZIP write with SHA-256 tap / (cp + sha256sum): %.2f (target >= 0.7) %s\n", writeRatio,
              writeRatio >= 0.7 ? "ok" : "MISSED");
  return 0;
}
