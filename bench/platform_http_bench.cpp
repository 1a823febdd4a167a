// HTTP client costs against curl, in one run, with the fake laboratory
// server (tests/fakes, over TLS with a CA of its own, trusted through a
// roots file that also holds the system's roots) on loopback:
//   requests: 1,000 small GETs in a row through one client (the default
//             transport), as a ratio of time to one `curl` fetching the same
//             1,000 addresses over one connection (target <= 2);
//   posts:    2,000 small POSTs in a row through one client, shaped as the
//             archive pull sends its acknowledgements (JSON body, access
//             code and device token headers, repeatable, a bounded reply),
//             against one `curl` posting the same body to the same 2,000
//             addresses over keep-alive (target <= 2).
// Lines beginning "ratio:" carry a ratio and its target.
// Usage: platform_http_bench [gets [posts]] (posts: twice the gets unless
// given). Median of five paired rounds; files live in a fresh folder under
// /tmp (or $MOLVEX_BENCH_DIR), removed at the end. Run from a build without
// sanitizers.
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

const std::string kAccessCode = "bench-code";
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPostBody = R"({"action":"ack","id":1,"version":1})";

double timeClientPosts(const std::string& url, int requests) {
  auto client = http::newDefaultClient();
  if (!client) die("client: " + client.error().text());
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    // A request as the pull builds one: anew each time.
    http::Request r;
    r.method = "POST";
    r.url = url;
    r.headers = {
        {"Content-Type", "application/json"}, {"Access-Code", kAccessCode}, {"X-MV-Archive-Device-Token", kToken}};
    r.body = kPostBody;
    r.repeatable = true;
    r.timeout = std::chrono::seconds(30);
    r.bodyLimit = 4097;
    r.errorBodyLimit = 0;
    auto resp = (*client)->send(Context::background(), r);
    if (!resp) die("post " + std::to_string(i) + ": " + resp.error().text());
    if (resp->status != 200 || resp->body.empty())
      die("post " + std::to_string(i) + ": status " + std::to_string(resp->status));
  }
  return seconds(start);
}

// A curl config that fetches url `requests` times (one process keeps one
// connection), with extra lines before the addresses.
std::string curlConfig(const std::string& path, const std::string& url, int requests, const std::string& head) {
  std::ofstream out(path);
  out << head;
  for (int i = 0; i < requests; ++i) out << "url = " << bench::curlQuoted(url) << "\noutput = \"/dev/null\"\n";
  if (!out) die("cannot write " + path);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int posts = argc > 2 ? std::atoi(argv[2]) : 2 * requests;
  if (requests <= 0 || posts <= 0) die("usage: platform_http_bench [gets [posts]]");
  const char* base = std::getenv("MOLVEX_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/molvex-http-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  const std::string roots = bench::trustTestCA(dir);
  {
    bench::LabFake fake(dir, {});
    fake.control("/script", R"({"method": "GET", "path": "/small", "status": 200, "body": {"ok": true}})");
    fake.control("/script", R"({"method": "POST", "path": "/api/laboratory/protocols/archivesync", "status": 200,
                                "body": {"ok": true, "deviceV": 1, "receivedAt": "2026-12-17T10:00:00Z"}})");
    const std::string url = fake.server() + "/small";
    const std::string endpoint = fake.server() + "/api/laboratory/protocols/archivesync";

    // One curl for every address: it keeps its connection between them.
    const std::string gets = curlConfig(dir + "/requests.curl", url, requests, "");
    const std::string postHead =
        "header = \"Content-Type: application/json\"\nheader = " + bench::curlQuoted("Access-Code: " + kAccessCode) +
        "\nheader = " + bench::curlQuoted("X-MV-Archive-Device-Token: " + kToken) +
        "\ndata-binary = " + bench::curlQuoted(kPostBody) + "\n";
    const std::string postConfig = curlConfig(dir + "/posts.curl", endpoint, posts, postHead);
    const std::vector<std::string> curl{"curl", "-sf", "--cacert", roots, "-K", gets};
    const std::vector<std::string> curlPosts{"curl", "-sf", "--cacert", roots, "-K", postConfig};

    std::vector<double> client, tool, clientPosts, toolPosts;
    for (int round = 0; round < kRounds; ++round) {
      client.push_back(timeClient(url, requests));
      tool.push_back(runTimed(curl));
      clientPosts.push_back(timeClientPosts(endpoint, posts));
      toolPosts.push_back(runTimed(curlPosts));
    }
    const double c = median(client), t = median(tool);
    std::printf("requests (%d small GETs over TLS): client %.3f s (%.0f µs each), curl over one connection %.3f s\n",
                requests, c, c * 1e6 / requests, t);
    const double cp = median(clientPosts), tp = median(toolPosts);
    std::printf(
        "posts (%d small POSTs over TLS, as the pull sends them): client %.3f s (%.0f µs each), "
        "curl over keep-alive %.3f s\n",
        posts, cp, cp * 1e6 / posts, tp);
    std::printf("ratio: %d small GETs through the client / curl over one connection: %.2f (target <= 2) %s\n", requests,
                c / t, c / t <= 2 ? "ok" : "MISSED");
    std::printf("ratio: %d small POSTs through the client / curl over keep-alive: %.2f (target <= 2) %s\n", posts,
                cp / tp, cp / tp <= 2 ? "ok" : "MISSED");
  }
  sfs::remove_all(dir);
  return 0;
}
