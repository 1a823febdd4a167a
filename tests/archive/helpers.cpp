#include "helpers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "archive/detail/manifest.h"
#include "platform/fs/fs.h"
#include "base/path.h"
#include "base/sha256.h"
#include "support/tempdir.h"

extern char** environ;

namespace molvex::archive::test {

ToolRun run(const std::vector<std::string>& argv) {
  ToolRun result;
  molvex::test::TempDir tmp;
  const std::string outFile = tmp.file("out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = molvex::test::readTestFile(outFile);
  return result;
}

void packages(const std::string& dir, const std::vector<std::string>& kinds) {
  std::vector<std::string> argv{"python3", std::string(MOLVEX_SOURCE_DIR) + "/tests/archive/make_package.py", dir};
  argv.insert(argv.end(), kinds.begin(), kinds.end());
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << r.out;
}

std::string package(const std::string& dir, const std::string& kind) {
  packages(dir, {kind});
  return dir + "/" + kind + ".zip";
}

SystemTime at(const char* text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(SystemTime{});
}

detail::Record makeRecord(const std::string& number, int64_t version, int64_t sourceId, SystemTime importedAt,
                          int documents) {
  detail::Record r;
  Entry& e = r.entry;
  e.ID = detail::archiveID(number, version, sourceId);
  e.Number = number;
  e.Title = "Протокол " + number;
  e.Version = version;
  e.SourceID = sourceId;
  e.ImportedAt = importedAt;
  for (int i = 0; i < documents; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%03d.pdf", i);
    e.Documents.push_back(Document{.Path = name, .SHA256 = sha256Hex(name), .Kind = i == 0 ? "electronic" : "scan"});
  }
  e.FileCount = documents;
  e.ProtocolFields.push_back({"pdate", "Дата утверждения", "", "2024-03-01"});
  detail::Manifest m{e.Number,    e.Title,          e.Version,
                     e.Documents, e.ProtocolFields, sourceId > 0 ? std::optional<int64_t>(sourceId) : std::nullopt,
                     std::nullopt};
  r.ManifestHash = *detail::manifestDigest(m);
  r.PackageHash = sha256Hex("package");
  r.ImportEvent = Event{.Kind = "import", .Detail = detail::eventDetail(number, version), .At = importedAt};
  return r;
}

void mkdirs(const std::string& p) { ASSERT_TRUE(fs::makeDirs(p, 0700).has_value()) << p; }

void putRecord(const std::string& root, const detail::Record& r) {
  const std::string folder = path::join({root, "packages", r.entry.ID});
  mkdirs(folder);
  auto w = detail::writeRecord(folder, r);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  molvex::test::writeTestFile(folder + "/package.zip", "package");
}

OutsideLock::OutsideLock(const std::string& file) {
  int ready[2], release[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, release[0], 0);
  posix_spawn_file_actions_adddup2(&fa, ready[1], 1);
  // Tells the test once it holds the lock, then waits for stdin to close.
  std::vector<std::string> argv{"flock", file, "sh", "-c", "echo locked; cat >/dev/null"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  EXPECT_EQ(posix_spawnp(&pid_, "flock", &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char buf[16] = {};
  EXPECT_GT(::read(ready[0], buf, sizeof buf), 0);
  ::close(ready[0]);
}

OutsideLock::~OutsideLock() {
  ::close(release_);
  int status;
  ::waitpid(pid_, &status, 0);
}

}  // namespace molvex::archive::test
