// Backup client costs against the command-line tools, in one run, with the
// fake laboratory server (tests/fakes, over TLS with a CA of its own) on
// loopback:
//   small: a first run of 10,000 files of 4 KiB in 100 folders, as a ratio
//          of time to `rsync -a --whole-file --fsync` of the same tree on
//          the same disk (which also writes, renames and flushes each file;
//          target <= 1.5), with `cp -r` and `rsync -a --whole-file` shown;
//   large: a first run of one 1 GiB file, as a ratio of throughput to `cp`
//          followed by `sync` (target >= 0.4; the run writes every byte
//          twice, the pack ZIP and the file);
//   rerun: a second run over the small tree with nothing changed and the
//          server offering the digests it keeps, so every local file is
//          hashed, as a ratio of this process's CPU time to that of
//          `rsync -a -c` between the same two trees (both its sides; median
//          of five; target <= 1.5), run in this process (backup_worker_bench.py
//          times it as the release worker process);
//   the fake's own baseline: `curl` of one pack of each tree;
//   memory: the peak resident memory of a process that reads a list of
//          1,000,000 entries and puts them through the path rules, the
//          collision index and the plan queue (< 64 MiB).
// Lines beginning "ratio:" carry a ratio and its target.
// Usage: backup_bench [files [file MiB [list entries]]], or backup_bench
// rerun [files [reruns]] for the unchanged rerun against rsync alone, or
// with a count for that many reruns without rsync (for strace or a
// profiler). Best of three runs each (the rerun: median of five), page
// cache warm; files live in a fresh folder under /tmp (or
// $MOLVEX_BENCH_DIR), removed at the end. Run from a build without
// sanitizers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "backup/file_queue.h"
#include "backup/list_reader.h"
#include "backup/path_index.h"
#include "backup/paths.h"
#include "backup/protocol.h"
#include "backup/run.h"
#include "backup/zip_answer.h"
#include "base/json.h"
#include "platform/http/http.h"

namespace {

using bench::die;
using bench::runTimed;
using bench::seconds;
using bench::spawn;

using Clock = std::chrono::steady_clock;
using namespace molvex;
using namespace molvex::backup;
namespace sfs = std::filesystem;

constexpr int kRounds = 3;
constexpr int kRerunRounds = 5;
const std::string kFakes = std::string(MOLVEX_SOURCE_DIR) + "/tests/fakes";

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

void writeRandom(const std::string& path, uint64_t bytes, std::mt19937_64& rng) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die("create " + path);
  // No more random words than the file needs: small trees are many files.
  std::vector<uint64_t> buf(static_cast<size_t>(std::clamp<uint64_t>((bytes + 7) / 8, 1, 1 << 17)));
  while (bytes > 0) {
    for (auto& w : buf) w = rng();
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, buf.size() * 8));
    if (std::fwrite(buf.data(), 1, n, f) != n) die("write " + path);
    bytes -= n;
  }
  std::fclose(f);
}

// The fake on loopback, driven through its control port.
class Fake {
 public:
  explicit Fake(const std::string& ca) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    pid_ = spawn({"python3", kFakes + "/fake_service.py", "--role", "lab", "--extension", "fake_rendix_sync", "--cert",
                  ca + "/server.pem", "--key", ca + "/server.key"},
                 fds[1]);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    out_ = fds[0];
    if (std::sscanf(line.c_str(), "PORTS %d %d", &port_, &control_) != 2) die("fake did not start: " + line);
    plain_ = http::Client::create({}).value();
  }
  ~Fake() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  std::string server() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void setup(const json::Value& v) {
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(control_) + "/rendix/setup";
    r.body = json::compact(v);
    auto resp = plain_->send(Context::background(), r);
    if (!resp || resp->status != 200) die("fake setup failed");
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0, control_ = 0;
  std::shared_ptr<http::Client> plain_;
};

struct Tree {
  std::string folder;
  std::vector<FileItem> files;
  json::Array entries;
};

Tree makeSmallTree(const std::string& dir, int files, std::mt19937_64& rng) {
  Tree t{dir + "/src-small", {}, {}};
  const int folders = std::max(1, std::min(100, files));
  for (int i = 0; i < files; ++i) {
    const std::string rel =
        std::string("d").append(std::to_string(i % folders)).append("/f").append(std::to_string(i)).append(".bin");
    sfs::create_directories(sfs::path(t.folder + "/" + rel).parent_path());
    writeRandom(t.folder + "/" + rel, 4096, rng);
    t.files.push_back({rel, 4096, 1'700'000'000});
    t.entries.push_back(json::Object{{"path", rel}, {"file", t.folder + "/" + rel}});
  }
  return t;
}

Tree makeLargeTree(const std::string& dir, uint64_t mib, std::mt19937_64& rng) {
  Tree t{dir + "/src-large", {}, {}};
  sfs::create_directories(t.folder);
  writeRandom(t.folder + "/big.bin", mib << 20, rng);
  t.files.push_back({"big.bin", static_cast<int64_t>(mib << 20), 1'700'000'000});
  t.entries.push_back(json::Object{{"path", "big.bin"}, {"file", t.folder + "/big.bin"}});
  return t;
}

// Best of three first runs into fresh folders.
double timeRun(Fake& fake, const Tree& tree, const std::string& dir) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const std::string dest = dir + "/dst-run";
    sfs::remove_all(dest);
    fake.setup(json::Object{{"tree", tree.entries}, {"stored", true}});
    const auto start = Clock::now();
    RunOutcome out = RunWithOptions(Context::background(), fake.server(), "code-1", dest, {});
    const double t = seconds(start);
    if (out.error) die("run: " + out.error->text());
    if (out.result.downloaded != static_cast<int64_t>(tree.files.size())) die("run copied too little");
    best = std::min(best, t);
  }
  sfs::remove_all(dir + "/dst-run");
  return best;
}

// The best round; every round goes to rounds when given (the check of a
// disturbed reference).
double timeTool(const std::vector<std::string>& argv, const std::string& dest, bool sync = false,
                std::vector<double>* rounds = nullptr) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    sfs::remove_all(dest);
    double t = runTimed(argv);
    if (sync) t += runTimed({"sync"});
    best = std::min(best, t);
    if (rounds) rounds->push_back(t);
  }
  sfs::remove_all(dest);
  return best;
}

// curl of the first pack of the tree, from a session of its own.
double timeCurl(Fake& fake, const Tree& tree, const std::string& ca) {
  fake.setup(json::Object{{"tree", tree.entries}, {"stored", true}});
  auto client = SyncClient::create(newHTTPClient().value(), fake.server(), "code-1").value();
  client->setSession(client->getList(Context::background(), false).value().sid);
  std::vector<FileItem> items(tree.files.begin(),
                              tree.files.begin() + std::min<size_t>(tree.files.size(), kBatchFiles));
  auto pack = client->preparePack(Context::background(), 1, items);
  if (!pack) die("preparePack: " + pack.error().text());
  const std::string body = encodeRequest(
      SyncRequest{.action = "getFiles", .sid = client->session(), .pack = 1, .manifestHash = pack->manifestHash});
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    best = std::min(best,
                    runTimed({"curl", "-sf", "--cacert", ca + "/ca.pem", "-H", "Content-Type: application/json", "-H",
                              "Access-Code: code-1", "--data-binary", body, "-o", "/dev/null", client->endpoint()}));
  }
  return best;
}

// The wall and CPU times of rounds; the CPU time of an in-process run is
// this process's (the fake serves from its own).
struct Rounds {
  std::vector<double> wall, cpu;
};

double selfCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return bench::cpuSeconds(ru);
}

// A first run into dest, then the times of reruns with nothing changed.
Rounds timeReruns(Fake& fake, const Tree& tree, const std::string& dest, int reruns = kRerunRounds) {
  sfs::remove_all(dest);
  fake.setup(json::Object{{"tree", tree.entries}, {"stored", true}, {"fileHashes", true}});
  RunOutcome first = RunWithOptions(Context::background(), fake.server(), "code-1", dest, {});
  if (first.error) die("first run: " + first.error->text());
  Rounds rounds;
  for (int i = 0; i < reruns; ++i) {
    const auto start = Clock::now();
    const double cpu = selfCPU();
    RunOutcome out = RunWithOptions(Context::background(), fake.server(), "code-1", dest, {});
    rounds.cpu.push_back(selfCPU() - cpu);
    rounds.wall.push_back(seconds(start));
    if (out.error) die("rerun: " + out.error->text());
    if (out.result.downloaded != 0 || out.result.files != static_cast<int64_t>(tree.files.size()))
      die("the rerun copied " + std::to_string(out.result.downloaded) + " files");
  }
  return rounds;
}

void printRounds(const char* what, const std::vector<double>& rounds) {
  std::printf("%s: %.3f s (rounds", what, bench::median(rounds));
  for (double t : rounds) std::printf(" %.3f", t);
  std::printf(")\n");
}

// The rerun's CPU against rsync's: the wall time waits for the fake's work
// for every session, which is not the client's, and is shown only beside.
void benchRerun(Fake& fake, const std::string& dir, const Tree& tree) {
  const std::string dest = dir + "/dst-rerun";
  const Rounds reruns = timeReruns(fake, tree, dest);
  sfs::remove_all(dest);
  printRounds("unchanged rerun with digests, in-process, wall", reruns.wall);
  printRounds("unchanged rerun with digests, in-process, CPU", reruns.cpu);
  if (!have("rsync")) {
    std::printf("ratio: unchanged rerun, in-process: rsync is not installed, no ratio\n");
    return;
  }
  const std::string copy = dir + "/dst-rsync-c/";
  sfs::remove_all(copy);
  runTimed({"rsync", "-a", tree.folder + "/", copy});
  Rounds rs;
  for (int i = 0; i < kRerunRounds; ++i) {
    const auto start = Clock::now();
    rs.cpu.push_back(bench::runCPU({"rsync", "-a", "-c", tree.folder + "/", copy}));
    rs.wall.push_back(seconds(start));
  }
  sfs::remove_all(copy);
  printRounds("rsync -a -c of the unchanged tree, wall", rs.wall);
  printRounds("rsync -a -c of the unchanged tree, CPU", rs.cpu);
  const double ratio = bench::median(reruns.cpu) / bench::median(rs.cpu);
  std::printf(
      "ratio: unchanged rerun of %zu files, in-process CPU / rsync -a -c's CPU: %.2f (target <= 1.5) [wall, with the "
      "fake's work: %.3f s, rsync's %.3f s]%s\n",
      tree.files.size(), ratio, bench::median(reruns.wall), bench::median(rs.wall),
      bench::disturbed("rsync -a -c's CPU", rs.cpu).c_str());
}

void benchSmall(Fake& fake, const std::string& dir, const std::string& ca, int files, std::mt19937_64& rng) {
  Tree tree = makeSmallTree(dir, files, rng);
  benchRerun(fake, dir, tree);
  const double run = timeRun(fake, tree, dir);
  const std::string src = tree.folder + "/";
  const double cp = timeTool({"cp", "-r", tree.folder, dir + "/dst-cp"}, dir + "/dst-cp");
  std::printf("small files (%d x 4 KiB): run %.3f s, cp -r %.3f s\n", files, run, cp);
  if (have("rsync")) {
    const double rs = timeTool({"rsync", "-a", "--whole-file", src, dir + "/dst-rsync/"}, dir + "/dst-rsync");
    std::vector<double> rounds;
    const double rsf = timeTool({"rsync", "-a", "--whole-file", "--fsync", src, dir + "/dst-rsync/"},
                                dir + "/dst-rsync", false, &rounds);
    std::printf("small files: rsync -a --whole-file %.3f s, with --fsync %.3f s\n", rs, rsf);
    std::printf("ratio: small files run / rsync --whole-file --fsync: %.2f (target <= 1.5) %s%s\n", run / rsf,
                run / rsf <= 1.5 ? "ok" : "MISSED", bench::disturbed("rsync --whole-file --fsync", rounds).c_str());
  } else {
    std::printf("ratio: small files: rsync is not installed, no ratio\n");
  }
  const double curl = timeCurl(fake, tree, ca);
  std::printf("small files: curl of one pack of %zu files from the fake %.3f s\n",
              std::min<size_t>(tree.files.size(), kBatchFiles), curl);
  sfs::remove_all(tree.folder);
}

void benchLarge(Fake& fake, const std::string& dir, const std::string& ca, uint64_t mib, std::mt19937_64& rng) {
  Tree tree = makeLargeTree(dir, mib, rng);
  const double run = timeRun(fake, tree, dir);
  const double cp = timeTool({"cp", tree.folder + "/big.bin", dir + "/dst-cp"}, dir + "/dst-cp", true);
  const double curl = timeCurl(fake, tree, ca);
  std::printf("large file (%llu MiB): run %.3f s, cp + sync %.3f s, curl of its pack from the fake %.3f s\n",
              static_cast<unsigned long long>(mib), run, cp, curl);
  std::printf("ratio: large file run / cp + sync throughput: %.2f (target >= 0.4) %s\n", cp / run,
              cp / run >= 0.4 ? "ok" : "MISSED");
  sfs::remove_all(tree.folder);
}

// The list on disk as "backup.json" holds it: folders of 1,000 files.
std::string makeList(const std::string& dir, int entries) {
  const std::string file = dir + "/backup.json";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) die("create list");
  std::fputs("[", f);
  const int perFolder = 1000;
  for (int folder = 0; folder * perFolder < entries; ++folder) {
    if (folder > 0) std::fputs(",", f);
    const std::string name = "folder-" + std::to_string(folder);
    std::fprintf(f, R"({"path":"%s","size":0,"mtime":1700000000,"is_dir":true,"children":[)", name.c_str());
    for (int i = 0; i < perFolder && folder * perFolder + i < entries; ++i) {
      std::fprintf(f, R"(%s{"path":"%s/file-%d.dat","size":%d,"mtime":1700000000,"is_dir":false,"children":[]})",
                   i > 0 ? "," : "", name.c_str(), i, 4096 + i);
    }
    std::fputs("]}", f);
  }
  std::fputs("]", f);
  std::fclose(f);
  return file;
}

class FileSource final : public Reader {
 public:
  explicit FileSource(FILE* f) : f_(f) {}
  Result<size_t> read(char* buf, size_t n) override { return std::fread(buf, 1, n, f_); }

 private:
  FILE* f_;
};

void benchMemory(const std::string& dir, int entries) {
  const std::string list = makeList(dir, entries);
  ::setenv("TMPDIR", dir.c_str(), 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* f = std::fopen(list.c_str(), "rb");
    FileSource source(*&f);
    PathIndex index(newPlanFile("paths").value());
    FileQueue changes(newPlanFile("changes").value());
    int64_t seen = 0;
    auto walked = readList(Context::background(), source, [&](const FileItem& item, bool folder) -> Result<void> {
      (void)MX_TRY(localPath(item.path));
      MX_CHECK(index.add(item.path));
      if (folder) return {};
      ++seen;
      return changes.add(item);
    });
    bool ok =
        walked && index.check(Context::background()) && changes.seal() &&
        changes.each(Context::background(), [](int64_t, const std::vector<FileItem>&) -> Result<void> { return {}; });
    if (!walked) std::fprintf(stderr, "list: %s\n", walked.error().text().c_str());
    ::_exit(ok && seen == entries ? 0 : 1);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the list walk failed");
  std::printf("list of %d entries: peak resident memory %.1f MiB (limit 64 MiB) %s\n", entries, ru.ru_maxrss / 1024.0,
              ru.ru_maxrss < 64 * 1024 ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const bool rerunOnly = argc > 1 && std::strcmp(argv[1], "rerun") == 0;
  if (rerunOnly) {
    --argc;
    ++argv;
  }
  const int files = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int entries = argc > 3 ? std::atoi(argv[3]) : 1'000'000;
  if (files <= 0) die("usage: backup_bench [rerun] [files [file MiB [list entries]]]");
  const char* base = std::getenv("MOLVEX_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/molvex-backup-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  const std::string ca = dir + "/ca";
  runTimed({"python3", kFakes + "/make_test_ca.py", ca});
  ::setenv("SSL_CERT_FILE", (ca + "/ca.pem").c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  std::mt19937_64 rng(7);
  {
    Fake fake(ca);
    if (rerunOnly) {
      Tree tree = makeSmallTree(dir, files, rng);
      if (argc > 2) {
        // Reruns alone; none: the setup and the first run, to subtract from a trace.
        const int reruns = std::atoi(argv[2]);
        if (reruns < 0) die("usage: backup_bench rerun [files [reruns]]");
        const Rounds rounds = timeReruns(fake, tree, dir + "/dst-rerun", reruns);
        if (!rounds.wall.empty()) printRounds("unchanged rerun with digests", rounds.wall);
      } else {
        benchRerun(fake, dir, tree);
      }
    } else {
      benchSmall(fake, dir, ca, files, rng);
      benchLarge(fake, dir, ca, mib, rng);
    }
  }
  if (!rerunOnly) benchMemory(dir, entries);
  sfs::remove_all(dir);
  return 0;
}
