// In-process archive pull costs (the pull called in this process; the
// release worker as users run it is archivepull_worker_bench.py) against
// the command-line tools, in one run, with the
// fake laboratory server and its archive endpoint (tests/fakes, over TLS
// with a CA of its own, trusted through a roots file that also holds the
// system's roots) on loopback:
//   pull: a first pull into an empty store, as a ratio of time to `curl`
//         downloading the same packages with the same requests over one
//         connection, then `sha256sum` of them, `cp -r` of their folder and
//         `sync`: 200 packages of 1 MiB (target <= 1.5) and 2,000 packages
//         of 4 KiB (target <= 3; the pull makes every package durable
//         before it is acknowledged, the tools only sync once).
// Lines beginning "ratio:" carry a ratio and its target.
// Usage: archivepull_bench [packages [package KiB]] (both sizes without
// arguments), or archivepull_bench pull [packages [package KiB]] for pulls
// alone (five, for a profiler or strace).
// Median of five paired rounds, page cache warm; files live in a fresh
// folder under /tmp (or $MOLVEX_BENCH_DIR), removed at the end. Run from a
// build without sanitizers.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lab_fake.h"
#include "timing.h"
#include "archive/store.h"
#include "archivepull/pull.h"
#include "archivepull/remote.h"
#include "base/json.h"

namespace {

using bench::die;
using bench::median;
using bench::runTimed;
using bench::seconds;

using Clock = std::chrono::steady_clock;
using namespace molvex;
namespace sfs = std::filesystem;

constexpr int kRounds = 5;
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A new register of n packages with files of the given size, the device
// already bound.
void setup(const bench::LabFake& fake, int n, int64_t bytes) {
  json::Array packages;
  for (int i = 1; i <= n; ++i)
    packages.push_back(
        json::Object{{"id", i}, {"version", 1}, {"number", "П-" + std::to_string(i) + "/2026"}, {"size", bytes}});
  fake.control("/archive/setup",
               json::compact(json::Object{
                   {"accessCode", "code-1"}, {"pageSize", 100}, {"packages", std::move(packages)}, {"token", kToken}}));
}

// One pull into an empty store over the default transport.
double timePull(const bench::LabFake& fake, const std::string& dir, int n, int64_t bytes) {
  setup(fake, n, bytes);
  const std::string root = dir + "/store";
  sfs::remove_all(root);
  archive::Store store{root, dir};
  archivepull::Connection conn{.server = fake.server(), .accessCode = "code-1", .device = {kToken, "Стенд"}};
  const auto start = Clock::now();
  archivepull::Outcome out = archivepull::run(Context::background(), conn, store);
  const double t = seconds(start);
  if (out.error) die("pull: " + out.error->text());
  if (out.result.Imported != n) die("pull took " + std::to_string(out.result.Imported) + " packages");
  sfs::remove_all(root);
  return t;
}

// curl of every package over one connection, then their digests, a copy
// of them and a sync: what the pull does at least.
double timeTools(const bench::LabFake& fake, const std::string& dir, const std::string& roots, int n) {
  const std::string got = dir + "/curl", copy = dir + "/copy", config = dir + "/downloads.curl";
  sfs::remove_all(got);
  sfs::remove_all(copy);
  sfs::create_directories(got);
  std::vector<std::string> files;
  {
    std::ofstream out(config);
    for (int i = 1; i <= n; ++i) {
      if (i > 1) out << "next\n";
      files.push_back(got + "/" + std::to_string(i) + ".zip");
      out << "url = " << bench::curlQuoted(fake.server() + archivepull::kEndpointPath) << "\n"
          << "cacert = " << bench::curlQuoted(roots) << "\n"
          << "fail\nsilent\n"
          << "header = \"Content-Type: application/json\"\n"
          << "header = \"Access-Code: code-1\"\n"
          << "header = " << bench::curlQuoted("X-MV-Archive-Device-Token: " + kToken) << "\n"
          << "data-binary = "
          << bench::curlQuoted(archivepull::encodeRequest({.Action = "download", .ID = i, .Version = 1})) << "\n"
          << "output = " << bench::curlQuoted(files.back()) << "\n";
    }
    if (!out) die("cannot write " + config);
  }
  std::vector<std::string> sums{"sha256sum"};
  sums.insert(sums.end(), files.begin(), files.end());
  double t = runTimed({"curl", "-K", config});
  t += runTimed(sums);
  t += runTimed({"cp", "-r", got, copy});
  t += runTimed({"sync"});
  for (const auto& f : files)
    if (!sfs::is_regular_file(f) || sfs::file_size(f) == 0) die("curl did not fetch " + f);
  sfs::remove_all(got);
  sfs::remove_all(copy);
  return t;
}

void printRounds(const char* what, const std::vector<double>& rounds) {
  std::printf("%s: %.3f s (rounds", what, median(rounds));
  for (double t : rounds) std::printf(" %.3f", t);
  std::printf(")\n");
}

// Paired rounds of one size; the pull against the tools unless pullOnly.
void benchSize(const bench::LabFake& fake, const std::string& dir, const std::string& roots, int n, int64_t kib,
               bool pullOnly) {
  std::vector<double> pulls, tools;
  for (int round = 0; round < kRounds; ++round) {
    pulls.push_back(timePull(fake, dir, n, kib << 10));
    if (!pullOnly) tools.push_back(timeTools(fake, dir, roots, n));
  }
  const std::string what =
      "in-process pull (" + std::to_string(n) + " packages of " + std::to_string(kib) + " KiB over TLS)";
  printRounds(what.c_str(), pulls);
  if (pullOnly) return;
  printRounds("curl over one connection + sha256sum + cp -r + sync", tools);
  const double ratio = median(pulls) / median(tools);
  const double target = kib >= 1024 ? 1.5 : 3;
  std::printf(
      "ratio: in-process pull of %d packages of %lld KiB / curl + sha256sum + cp + sync: %.2f (target <= %g) %s\n", n,
      static_cast<long long>(kib), ratio, target, ratio <= target ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool pullOnly = argc > 1 && std::strcmp(argv[1], "pull") == 0;
  if (pullOnly) ++arg;
  struct Size {
    int n;
    int64_t kib;
  };
  std::vector<Size> sizes{{200, 1024}, {2000, 4}};
  if (argc > arg) sizes = {{std::atoi(argv[arg]), argc > arg + 1 ? std::atoll(argv[arg + 1]) : 1024}};
  for (const Size& s : sizes)
    if (s.n <= 0 || s.kib <= 0) die("usage: archivepull_bench [pull] [packages [package KiB]]");
  const char* base = std::getenv("MOLVEX_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/molvex-pull-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  const std::string roots = bench::trustTestCA(dir);
  {
    bench::LabFake fake(dir, {"fake_archive_sync"});
    for (const Size& s : sizes) benchSize(fake, dir, roots, s.n, s.kib, pullOnly);
  }
  sfs::remove_all(dir);
  return 0;
}
