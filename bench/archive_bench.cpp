// Archive store costs against the command-line tools, in one run:
//   list:    List over a generated store of 10,000 revisions with 20
//            documents each, as a ratio to reading every record file once
//            with `cat` (target <= 1.5), and its growth from 1,000 to 10,000
//            revisions (linear means a ratio near 10); then the same over
//            100,000 revisions of 10 documents (ten times the first size),
//            with the peak resident memory the listing adds to a process
//            that does only that, a revision (target <= 1.5 KiB), and what
//            its answer adds beside it. List is what the ListArchive
//            binding does: the entries read and their JSON answer written.
//   inspect: inspectPackage of a 1 GiB stored package (SHA-256 of every
//            entry), as a ratio of throughput to `sha256sum` of the same
//            file (target >= 0.9), and the peak resident memory of a process
//            that does only that (< 64 MiB).
//   import:  import of the 1 GiB package and of one with 5,000 small files,
//            and importWithPolicy of the small one with a file dropped (a
//            raw-copy projection), each as a ratio of throughput to two
//            baselines: `sha256sum` plus `cp` of the package (the copy with
//            its digest; target >= 0.5 for the 1 GiB package), and that plus
//            `unzip -p | sha256sum` (every entry inflated and hashed once;
//            target >= 0.5 for the small files); and the peak resident
//            memory of a process that only imports (< 64 MiB).
//   transfer: a store of 1,000 revisions with about 1 GiB of packages
//            exported into one transfer ZIP, as a ratio of throughput to
//            `zip -0 -r` of the same folders (target >= 0.8), and that ZIP
//            imported into an empty root, as a ratio to `unzip` plus
//            `sha256sum` of the restored files plus `unzip -t` of every
//            restored package (target >= 0.5); with the peak resident memory
//            of each, which must not grow with the package sizes.
// Lines beginning "ratio:" carry a ratio and its target.
// Usage: archive_bench [revisions [package MiB]], or archive_bench import
// [package MiB] for the import alone, archive_bench list [revisions] for
// the List alone (both sizes), or archive_bench transfer [revisions [total MiB]] for the
// transfer alone. Best of three runs each,
// page cache warm; files live in a fresh folder under /tmp, removed at the
// end. Run from a build without sanitizers.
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
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "timing.h"
#include "archive/detail/manifest.h"
#include "archive/detail/record.h"
#include "archive/entry_list.h"
#include "archive/policy.h"
#include "archive/store.h"
#include "platform/fs/fs.h"
#include "base/sha256.h"
#include "zip/zip.h"

namespace {

using bench::die;
using bench::runTimed;
using bench::seconds;

using Clock = std::chrono::steady_clock;
using namespace molvex;
using namespace molvex::archive;

constexpr int kRounds = 3;
constexpr int kDocuments = 20;
// The documents a revision of the large listing has.
constexpr int kLargeDocuments = 10;

// Records written without a flush each: the caller syncs once.
void generateStore(const std::string& root, int revisions, int documents) {
  const std::string packages = root + "/packages";
  if (!fs::makeDirs(packages)) die("mkdir " + packages);
  const auto base = std::chrono::system_clock::from_time_t(1'700'000'000);
  for (int i = 0; i < revisions; ++i) {
    detail::Record r;
    Entry& e = r.entry;
    e.Number = "П-" + std::to_string(i) + "/2024";
    e.Title = "Протокол испытаний продукции № " + std::to_string(i);
    e.Version = 1 + i % 3;
    e.SourceID = 1000 + i;
    e.ID = detail::archiveID(e.Number, e.Version, e.SourceID);
    e.ImportedAt = base + std::chrono::seconds(i);
    for (int d = 0; d < documents; ++d) {
      char name[64];
      std::snprintf(name, sizeof name, "scans/лист-%02d.pdf", d);
      e.Documents.push_back(Document{
          .Path = name, .SHA256 = sha256Hex(std::string(name) + e.ID), .Kind = d == 0 ? "electronic" : "scan"});
    }
    std::sort(e.Documents.begin(), e.Documents.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
    e.FileCount = documents;
    e.ProtocolFields = {{"pdate", "Дата утверждения", "Протокол", "2024-03-01"},
                        {"customer", "Заказчик", "Протокол", "ООО «Испытатель»"}};
    e.Retention = Retention{"2030-01-01", "правила архивации", "Molvex Архив", e.ImportedAt};
    detail::Manifest m{e.Number, e.Title, e.Version, e.Documents, e.ProtocolFields, e.SourceID, std::nullopt};
    r.ManifestHash = *detail::manifestDigest(m);
    r.PackageHash = sha256Hex(e.ID);
    r.ImportEvent = Event{.Kind = "import", .Detail = detail::eventDetail(e.Number, e.Version), .At = e.ImportedAt};
    const std::string folder = packages + "/" + e.ID;
    if (!fs::makeDirs(folder)) die("mkdir " + folder);
    if (!detail::writeRecord(folder, r, false)) die("write record");
  }
}

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Wall time, best of three; the CPU time of that best run goes to cpu.
double timeList(const std::string& root, size_t expect, double* cpu) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    const double c0 = cpuNow();
    auto list = Store{root, ""}.listEntries();
    std::string answer;
    if (list) list->writeJSON(answer);
    const double t = seconds(start);
    if (t < best) *cpu = cpuNow() - c0;
    if (!list || list->size() != expect) die("List: " + (list ? std::string("wrong count") : list.error().text()));
    best = std::min(best, t);
  }
  return best;
}

// The peak resident memory of this process image so far, KiB: VmHWM, which
// an exec starts afresh (ru_maxrss keeps the peak from before it).
long peakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) die("/proc/self/status");
  char line[256];
  long kib = -1;
  while (kib < 0 && std::fgets(line, sizeof line, f)) std::sscanf(line, "VmHWM: %ld kB", &kib);
  std::fclose(f);
  if (kib < 0) die("no VmHWM");
  return kib;
}

// The child of listMemory: lists root and prints the peak memory before the
// listing, with the list held, with its answer written too, and the
// answer's size, all in KiB.
int listMemoryChild(const std::string& root, size_t expect) {
  const long idle = peakKiB();
  auto list = Store{root, ""}.listEntries();
  if (!list || list->size() != expect) {
    std::fprintf(stderr, "List: %s\n", list ? "wrong count" : list.error().text().c_str());
    return 1;
  }
  const long held = peakKiB();
  std::string answer;
  list->writeJSON(answer);
  const long answered = peakKiB();
  std::printf("%ld %ld %ld %zu\n", idle, held, answered, answer.size() / 1024);
  return 0;
}

struct ListMemory {
  double heldKiB = 0, answeredKiB = 0, answerKiB = 0;  // each a revision
};

// The listing in a fresh process of its own (this program again), so that
// nothing this one generated or timed counts; the smallest of three rounds.
ListMemory listMemory(const std::string& root, size_t expect) {
  ListMemory best{1e9, 1e9, 1e9};
  for (int i = 0; i < kRounds; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    pid_t pid = bench::spawn({"/proc/self/exe", "list-memory", root, std::to_string(expect)}, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    long idle = 0, held = 0, answered = 0, answer = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(out.c_str(), "%ld %ld %ld %ld", &idle, &held, &answered, &answer) != 4)
      die("list memory failed");
    const double n = static_cast<double>(expect);
    best.heldKiB = std::min(best.heldKiB, (held - idle) / n);
    best.answeredKiB = std::min(best.answeredKiB, (answered - idle) / n);
    best.answerKiB = std::min(best.answerKiB, answer / n);
  }
  return best;
}

// Every round's time, for the check of a disturbed reference.
std::vector<double> timeCat(const std::string& root) {
  std::vector<double> rounds;
  for (int i = 0; i < kRounds; ++i)
    rounds.push_back(runTimed({"sh", "-c", "find '" + root + "/packages' -name entry.json -exec cat {} + >/dev/null"}));
  return rounds;
}

void benchList(const std::string& dir, int revisions) {
  const std::string small = dir + "/small", large = dir + "/large";
  generateStore(small, revisions / 10, kDocuments);
  generateStore(large, revisions, kDocuments);
  ::sync();  // the record writes must not be flushing while the reads are timed
  double cSmall = 0, cLarge = 0;
  const double tSmall = timeList(small, static_cast<size_t>(revisions / 10), &cSmall);
  const double tLarge = timeList(large, static_cast<size_t>(revisions), &cLarge);
  const std::vector<double> cats = timeCat(large);
  const double tCat = *std::min_element(cats.begin(), cats.end());
  std::printf("list %d x %d: %.3f s; cat of every entry.json: %.3f s\n", revisions, kDocuments, tLarge, tCat);
  std::printf("ratio: List of %d revisions / cat of every record: %.2f (target <= 1.5) %s%s\n", revisions,
              tLarge / tCat, tLarge / tCat <= 1.5 ? "ok" : "MISSED", bench::disturbed("find + cat", cats).c_str());
  std::printf("list growth %d -> %d revisions: %.3f s -> %.3f s, x%.1f (linear: x10); CPU %.3f s -> %.3f s, x%.1f\n",
              revisions / 10, revisions, tSmall, tLarge, tLarge / tSmall, cSmall, cLarge, cLarge / cSmall);
  std::error_code ec;
  std::filesystem::remove_all(small, ec);
  std::filesystem::remove_all(large, ec);

  const int many = revisions * 10;
  const std::string huge = dir + "/huge";
  generateStore(huge, many, kLargeDocuments);
  ::sync();
  double cHuge = 0;
  const double tHuge = timeList(huge, static_cast<size_t>(many), &cHuge);
  const std::vector<double> hugeCats = timeCat(huge);
  const double tHugeCat = *std::min_element(hugeCats.begin(), hugeCats.end());
  const ListMemory m = listMemory(huge, static_cast<size_t>(many));
  std::printf(
      "list %d x %d: %.3f s (CPU %.3f s); cat of every entry.json: %.3f s; peak memory a revision: %.2f KiB "
      "listed, %.2f KiB with its answer of %.2f KiB\n",
      many, kLargeDocuments, tHuge, cHuge, tHugeCat, m.heldKiB, m.answeredKiB, m.answerKiB);
  std::printf("ratio: List of %d revisions / cat of every record: %.2f (target <= 1.5) %s%s\n", many, tHuge / tHugeCat,
              tHuge / tHugeCat <= 1.5 ? "ok" : "MISSED", bench::disturbed("find + cat", hugeCats).c_str());
  std::printf("ratio: List of %d revisions, peak memory a revision (KiB): %.2f (target <= 1.5) %s\n", many, m.heldKiB,
              m.heldKiB <= 1.5 ? "ok" : "MISSED");
  std::filesystem::remove_all(huge, ec);
}

std::string makePackage(const std::string& dir, uint64_t mib) {
  const std::string file = dir + "/package.zip";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create package");
  zip::Writer w(fd);
  std::mt19937_64 rng(7);
  std::string chunk(1 << 20, '\0');
  const uint64_t files = std::max<uint64_t>(1, mib / 64);
  const uint64_t perFile = mib / files;
  std::string manifest = "{\"number\":\"N\",\"title\":\"T\",\"version\":1,\"files\":[";
  for (uint64_t f = 0; f < files; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "scans/%03llu.pdf", static_cast<unsigned long long>(f));
    if (!w.beginEntry({.name = name, .method = zip::kStored})) die("zip");
    Sha256 h;
    for (uint64_t m = 0; m < perFile; ++m) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&chunk[i], &v, 8);
      }
      h.update(chunk);
      if (!w.write(chunk)) die("zip write");
    }
    if (!w.endEntry()) die("zip");
    manifest += std::string(f ? "," : "") + "{\"path\":\"" + name + "\",\"sha256\":\"" + h.finishHex() + "\"}";
  }
  manifest += "]}";
  if (!w.addEntry({.name = "manifest.json"}, manifest)) die("zip");
  if (!w.close()) die("zip close");
  ::close(fd);
  return file;
}

void benchInspect(const std::string& dir, uint64_t mib) {
  const std::string file = makePackage(dir, mib);
  double best = 1e9;
  long peakKiB = 0;
  for (int i = 0; i < kRounds; ++i) {
    // In a child of its own, so that its peak memory is the check's alone.
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      auto r = detail::inspectPackage(file);
      if (!r) std::fprintf(stderr, "inspect: %s\n", r.error().text().c_str());
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("inspectPackage failed");
    best = std::min(best, seconds(start));
    peakKiB = std::max(peakKiB, ru.ru_maxrss);
  }
  double sha = 1e9;
  for (int i = 0; i < kRounds; ++i) sha = std::min(sha, runTimed({"sha256sum", file}));
  std::printf("inspectPackage %llu MiB: %.3f s, sha256sum %.3f s\n", static_cast<unsigned long long>(mib), best, sha);
  std::printf("ratio: inspectPackage %llu MiB stored / sha256sum: %.2f (target >= 0.9) %s\n",
              static_cast<unsigned long long>(mib), sha / best, sha / best >= 0.9 ? "ok" : "MISSED");
  std::printf("inspectPackage peak resident memory: %.1f MiB (limit 64 MiB) %s\n", peakKiB / 1024.0,
              peakKiB < 64 * 1024 ? "ok" : "MISSED");
}

// 5,000 small deflated files of about 4 KiB each, and a top-level
// protocol.pdf that rules without the protocol drop.
std::string makeSmallPackage(const std::string& dir, int files) {
  const std::string file = dir + "/small-package.zip";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create package");
  zip::Writer w(fd);
  std::mt19937_64 rng(11);
  std::string manifest = "{\"number\":\"S\",\"title\":\"T\",\"version\":1,\"files\":[";
  for (int f = 0; f <= files; ++f) {
    char name[48];
    if (f == files)
      std::snprintf(name, sizeof name, "protocol.pdf");
    else
      std::snprintf(name, sizeof name, "scans/%02d/лист-%04d.pdf", f / 100, f);
    std::string content(4096, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + rng() % 16);
    if (!w.addEntry({.name = name}, content)) die("zip");
    manifest += std::string(f ? "," : "") + "{\"path\":\"" + name + "\",\"sha256\":\"" + sha256Hex(content) + "\"}";
  }
  manifest += "]}";
  if (!w.addEntry({.name = "manifest.json"}, manifest)) die("zip");
  if (!w.close()) die("zip close");
  ::close(fd);
  return file;
}

// Best of three imports into fresh roots, each in a child of its own.
double timeImport(const std::string& dir, const std::string& file, const Policy* rules, long* peakKiB) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const std::string root = dir + "/import-root";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ::sync();
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      Store store{root, ""};
      auto r = rules ? store.importWithPolicy(file, *rules) : store.import(file);
      if (!r) std::fprintf(stderr, "import: %s\n", r.error().text().c_str());
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("import failed");
    best = std::min(best, seconds(start));
    *peakKiB = std::max(*peakKiB, ru.ru_maxrss);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir + "/import-root", ec);
  return best;
}

double timeShaAndCopy(const std::string& dir, const std::string& file) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    ::unlink((dir + "/copy.zip").c_str());
    ::sync();
    const double t = runTimed({"sha256sum", file}) + runTimed({"cp", file, dir + "/copy.zip"});
    best = std::min(best, t);
  }
  ::unlink((dir + "/copy.zip").c_str());
  return best;
}

// Which baseline carries the target for this package.
enum class Target { Copy, CopyAndInflate };

void reportImport(const char* what, const std::string& dir, const std::string& file, const Policy* rules,
                  Target target) {
  long peakKiB = 0;
  const double t = timeImport(dir, file, rules, &peakKiB);
  const double tools = timeShaAndCopy(dir, file);
  // What inflating every entry once costs the command-line tools.
  double inflate = 1e9;
  for (int i = 0; i < kRounds; ++i)
    inflate = std::min(inflate, runTimed({"sh", "-c", "unzip -p '" + file + "' | sha256sum"}));
  // Many small entries make the inflate check dominate; a large stored
  // entry makes the copy dominate. The import does both.
  std::printf(
      "%s: %.3f s; sha256sum + cp %.3f s, unzip -p | sha256sum %.3f s; peak memory %.1f MiB "
      "(limit 64 MiB) %s\n",
      what, t, tools, inflate, peakKiB / 1024.0, peakKiB < 64 * 1024 ? "ok" : "MISSED");
  auto ratio = [&](const char* baseline, double base, bool targeted) {
    const double r = base / t;
    if (targeted)
      std::printf("ratio: %s / (%s): %.2f (target >= 0.5) %s\n", what, baseline, r, r >= 0.5 ? "ok" : "MISSED");
    else
      std::printf("%s / (%s): %.2f\n", what, baseline, r);
  };
  ratio("sha256sum + cp", tools, target == Target::Copy);
  ratio("sha256sum + cp + unzip -p | sha256sum", tools + inflate, target == Target::CopyAndInflate);
}

void benchImport(const std::string& dir, uint64_t mib) {
  // The largest package the import takes is 1 GiB with its headers.
  mib = std::min<uint64_t>(mib, 1023);
  const std::string sub = dir + "/import";
  if (!fs::makeDirs(sub)) die("mkdir " + sub);
  const std::string large = makePackage(sub, mib);
  char what[96];
  std::snprintf(what, sizeof what, "Import %llu MiB", static_cast<unsigned long long>(mib));
  reportImport(what, dir, large, nullptr, Target::Copy);
  const std::string small = makeSmallPackage(dir, 5000);
  reportImport("Import 5,000 small files", dir, small, nullptr, Target::CopyAndInflate);
  Policy noProtocol = defaultPolicy();
  noProtocol.ArchiveProtocol = false;
  reportImport("ImportWithPolicy 5,000 small files, protocol.pdf dropped (projection)", dir, small, &noProtocol,
               Target::CopyAndInflate);
  std::error_code ec;
  std::filesystem::remove_all(sub, ec);
}

// A package of one revision: one stored scan of the given size.
std::string makeRevisionPackage(const std::string& dir, int i, size_t bytes, std::mt19937_64& rng) {
  const std::string file = dir + "/revision.zip";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create package");
  zip::Writer w(fd);
  std::string content(bytes, '\0');
  for (size_t k = 0; k + 8 <= content.size(); k += 8) {
    uint64_t v = rng();
    std::memcpy(&content[k], &v, 8);
  }
  if (!w.addEntry({.name = "scans/scan.pdf", .method = zip::kStored}, content)) die("zip");
  const std::string manifest = "{\"number\":\"П-" + std::to_string(i) +
                               "/2024\",\"title\":\"Протокол\",\"version\":1,"
                               "\"sourceId\":" +
                               std::to_string(1000 + i) + ",\"files\":[{\"path\":\"scans/scan.pdf\",\"sha256\":\"" +
                               sha256Hex(content) + "\",\"kind\":\"scan\"}]}";
  if (!w.addEntry({.name = "manifest.json"}, manifest)) die("zip");
  if (!w.close()) die("zip close");
  ::close(fd);
  return file;
}

// Runs fn in a child of its own (its peak memory is its alone); the time.
template <class Fn>
double timeChild(Fn&& fn, long* peakKiB) {
  ::sync();
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("transfer failed");
  *peakKiB = std::max(*peakKiB, ru.ru_maxrss);
  return seconds(start);
}

void benchTransfer(const std::string& dir, int revisions, uint64_t mib) {
  const std::string root = dir + "/transfer-source";
  const std::string server = "https://lab.example.com";
  const size_t bytes = static_cast<size_t>((mib << 20) / static_cast<uint64_t>(std::max(1, revisions)));
  {
    Store store{root, ""};
    std::mt19937_64 rng(11);
    for (int i = 0; i < revisions; ++i) {
      auto e = store.import(makeRevisionPackage(dir, i, bytes, rng));
      if (!e) die("import: " + e.error().text());
    }
    ::unlink((dir + "/revision.zip").c_str());
  }
  const std::string zipFile = dir + "/transfer.zip";
  double exportBest = 1e9, zipBest = 1e9;
  std::vector<double> zipRounds, toolRounds;
  long exportKiB = 0;
  for (int r = 0; r < kRounds; ++r) {
    ::unlink(zipFile.c_str());
    exportBest = std::min(exportBest, timeChild(
                                          [&] {
                                            auto n = Store{root, ""}.exportTransfer(zipFile, server);
                                            if (!n) std::fprintf(stderr, "export: %s\n", n.error().text().c_str());
                                            return n.has_value();
                                          },
                                          &exportKiB));
    ::unlink((dir + "/tools.zip").c_str());
    ::sync();
    zipRounds.push_back(
        runTimed({"sh", "-c", "cd '" + root + "' && zip -q -0 -r '" + dir + "/tools.zip' packages events lifecycle"}));
    zipBest = std::min(zipBest, zipRounds.back());
  }
  ::unlink((dir + "/tools.zip").c_str());

  const std::string target = dir + "/transfer-target/server";
  const std::string unpacked = dir + "/transfer-tools";
  double importBest = 1e9, toolsBest = 1e9;
  long importKiB = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::error_code ec;
    std::filesystem::remove_all(dir + "/transfer-target", ec);
    importBest = std::min(importBest, timeChild(
                                          [&] {
                                            auto n = Store{target, ""}.importTransfer(zipFile, server);
                                            if (!n) std::fprintf(stderr, "import: %s\n", n.error().text().c_str());
                                            return n.has_value();
                                          },
                                          &importKiB));
    std::filesystem::remove_all(unpacked, ec);
    ::sync();
    toolRounds.push_back(runTimed({"sh", "-c",
                                   "set -e; unzip -q '" + zipFile + "' -d '" + unpacked + "'; cd '" + unpacked +
                                       "'; find . -type f -print0 | xargs -0 sha256sum >/dev/null; "
                                       "for p in packages/*/package.zip; do unzip -tq \"$p\" >/dev/null; done"}));
    toolsBest = std::min(toolsBest, toolRounds.back());
  }
  std::error_code ec;
  std::filesystem::remove_all(unpacked, ec);
  std::filesystem::remove_all(dir + "/transfer-target", ec);
  const double size = static_cast<double>(std::filesystem::file_size(zipFile)) / (1 << 20);
  std::printf(
      "transfer of %d revisions, ZIP %.0f MiB: export %.3f s (peak %.1f MiB), zip -0 -r %.3f s; import %.3f s "
      "(peak %.1f MiB), unzip + sha256sum + unzip -t %.3f s\n",
      revisions, size, exportBest, exportKiB / 1024.0, zipBest, importBest, importKiB / 1024.0, toolsBest);
  const double exportRatio = zipBest / exportBest, importRatio = toolsBest / importBest;
  std::printf("ratio: ExportTransfer / zip -0 -r: %.2f (target >= 0.8) %s%s\n", exportRatio,
              exportRatio >= 0.8 ? "ok" : "MISSED", bench::disturbed("zip -0 -r", zipRounds).c_str());
  std::printf("ratio: ImportTransfer / (unzip + sha256sum + unzip -t): %.2f (target >= 0.5) %s%s\n", importRatio,
              importRatio >= 0.5 ? "ok" : "MISSED",
              bench::disturbed("unzip + sha256sum + unzip -t", toolRounds).c_str());
  std::filesystem::remove_all(root, ec);
  ::unlink(zipFile.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "list-memory")
    return listMemoryChild(argv[2], static_cast<size_t>(std::strtoull(argv[3], nullptr, 10)));
  if (argc > 1 && std::string(argv[1]) == "transfer") {
    const int revisions = argc > 2 ? std::atoi(argv[2]) : 1000;
    const uint64_t total = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
    char tmpl[] = "/tmp/molvex-archive-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    benchTransfer(tmpl, revisions, total);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "list") {
    const int revisions = argc > 2 ? std::atoi(argv[2]) : 10'000;
    char tmpl[] = "/tmp/molvex-archive-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    benchList(tmpl, revisions);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
  }
  const bool importOnly = argc > 1 && std::string(argv[1]) == "import";
  const int revisions = argc > 1 && !importOnly ? std::atoi(argv[1]) : 10'000;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  char tmpl[] = "/tmp/molvex-archive-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  if (importOnly) {
    benchImport(dir, mib);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }
  benchInspect(dir, mib);
  benchImport(dir, mib);
  benchList(dir, revisions);
  benchTransfer(dir, 1000, 1024);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
