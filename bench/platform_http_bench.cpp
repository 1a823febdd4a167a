// HTTP client costs against curl, in one run, with the fake laboratory
// server (tests/fakes, over TLS with a CA of its own, trusted through a
// roots file that also holds the system's roots) on loopback:
//   requests: 1,000 small GETs in a row through one client (the default
//             transport), as a ratio of time to one `curl` fetching the same
//             1,000 addresses over one connection (target <= 2).
// Lines beginning "ratio:" carry a ratio and its target.
// Usage: platform_http_bench [requests]. Median of five paired rounds;
// files live in a fresh folder under /tmp (or $MOLVEX_BENCH_DIR), removed at
// the end. Run from a build without sanitizers.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lab_fake.h"
#include "timing.h"
#include "platform/http/http.h"

namespace {

using bench::die;
using bench::median;
using bench::runTimed;
using bench::seconds;

using Clock = std::chrono::steady_clock;
using namespace molvex;
namespace sfs = std::filesystem;

constexpr int kRounds = 5;

double timeClient(const std::string& url, int requests) {
  // A fresh client per round, as each run of a caller makes one.
  auto client = http::newDefaultClient();
  if (!client) die("client: " + client.error().text());
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    auto r = (*client)->send(Context::background(), {.url = url});
    if (!r) die("request " + std::to_string(i) + ": " + r.error().text());
    if (r->status != 200 || r->body.empty())
      die("request " + std::to_string(i) + ": status " + std::to_string(r->status));
  }
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (requests <= 0) die("usage: platform_http_bench [requests]");
  const char* base = std::getenv("MOLVEX_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/molvex-http-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  const std::string roots = bench::trustTestCA(dir);
  {
    bench::LabFake fake(dir, {});
    fake.control("/script", R"({"method": "GET", "path": "/small", "status": 200, "body": {"ok": true}})");
    const std::string url = fake.server() + "/small";

    // One curl for every address: it keeps its connection between them.
    const std::string config = dir + "/requests.curl";
    {
      std::ofstream out(config);
      for (int i = 0; i < requests; ++i) out << "url = " << bench::curlQuoted(url) << "\noutput = \"/dev/null\"\n";
      if (!out) die("cannot write " + config);
    }
    const std::vector<std::string> curl{"curl", "-sf", "--cacert", roots, "-K", config};

    std::vector<double> client, tool;
    for (int round = 0; round < kRounds; ++round) {
      client.push_back(timeClient(url, requests));
      tool.push_back(runTimed(curl));
    }
    const double c = median(client), t = median(tool);
    std::printf("requests (%d small GETs over TLS): client %.3f s (%.0f µs each), curl over one connection %.3f s\n",
                requests, c, c * 1e6 / requests, t);
    std::printf("ratio: %d small GETs through the client / curl over one connection: %.2f (target <= 2) %s\n", requests,
                c / t, c / t <= 2 ? "ok" : "MISSED");
  }
  sfs::remove_all(dir);
  return 0;
}
