/*
 * Runs outside programs for the archive tests and builds the packages, keys and store folders they
 * work on. Programs that finish by themselves go through run, which waits and returns the exit
 * code with the output; the lock holder is started separately, because it has to keep running
 * while the test goes on. The shared packages and the signing key are made on first use and kept,
 * so later calls only hand back their paths. Failures are reported to gtest inside the helpers.
 */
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
#include "molvex_test_dirs.h"

extern char** environ;

namespace molvex::archive::test {

ToolRun run(const std::vector<std::string>& argv) {
  ToolRun result;
  molvex::test::TempDir tmp;
  // A file and not a pipe: a program with much output would fill a pipe and block while this
  // process sits in waitpid.
  const std::string outFile = tmp.file("out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added, so descriptor 1 is already the file when 2
  // becomes a copy of it. The copies share one offset, so the two streams do not overwrite each
  // other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call. The cast only satisfies the signature
  // of posix_spawnp, and the list has to end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno. Without a child there is
  // nothing to wait for, and the default status of -1 goes back.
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
    // Zero padding keeps the paths in order as text, doc002.pdf before doc010.pdf, for up to 1000
    // documents.
    std::snprintf(name, sizeof name, "doc%03d.pdf", i);
    e.Documents.push_back(Document{.Path = name, .SHA256 = sha256Hex(name), .Kind = i == 0 ? "electronic" : "scan"});
  }
  e.FileCount = documents;
  e.ProtocolFields.push_back({"pdate", "Дата утверждения", "", "2024-03-01"});
  detail::Manifest m{e.Number,    e.Title,          e.Version,
                     e.Documents, e.ProtocolFields, sourceId > 0 ? std::optional<int64_t>(sourceId) : std::nullopt,
                     std::nullopt};
  // The digest covers the entry's fields as they stand now. A test that changes the number, title,
  // version or documents afterwards has to compute it again.
  r.ManifestHash = *detail::manifestDigest(m);
  // The digest of the very bytes putRecord writes as package.zip, so the two have to change
  // together.
  r.PackageHash = sha256Hex("package");
  r.ImportEvent = Event{.Kind = "import", .Detail = detail::eventDetail(number, version), .At = importedAt};
  return r;
}

// ASSERT_TRUE leaves only this function: a failure marks the test as failed, but the caller goes
// on.
void mkdirs(const std::string& p) { ASSERT_TRUE(fs::makeDirs(p, 0700).has_value()) << p; }

void putRecord(const std::string& root, const detail::Record& r) {
  const std::string folder = path::join({root, "packages", r.entry.ID});
  mkdirs(folder);
  auto w = detail::writeRecord(folder, r);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  molvex::test::writeTestFile(folder + "/package.zip", "package");
}

std::string issueFixture(const std::string& kind) {
  static molvex::test::TempDir* dir = new molvex::test::TempDir;  // lives as long as the process
  // The initialiser of a local static runs once, so Python starts once for all four kinds. Any
  // other kind gives a path with no file behind it.
  static const bool made = [] {
    packages(dir->path(), {"valid", "kinds", "kinds_plain", "noact"});
    return true;
  }();
  (void)made;
  return dir->file(kind + ".zip");
}

const SigningKey& signingKey() {
  static molvex::test::TempDir* dir = new molvex::test::TempDir;  // lives as long as the process
  static const SigningKey made = [] {
    SigningKey k{dir->file("key.pem"), dir->file("cert.pem")};
    // -nodes leaves the key unencrypted, so signing does not ask for a passphrase. Two days of
    // validity are plenty for a key made anew in each process.
    auto r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", k.key, "-out", k.cert, "-subj", "/CN=Molvex test signer", "-days", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    return k;
  }();
  return made;
}

SignFn opensslSigner(int* calls) {
  // The counter is borrowed and must outlive the returned function. It goes up before openssl
  // starts, so a failed signing counts too.
  return [calls](const std::string& doc, const std::string& sig) -> Result<void> {
    if (calls) ++*calls;
    const SigningKey& k = signingKey();
    // openssl cms makes a detached signature unless told otherwise, so sig holds no copy of the
    // document. -binary keeps line ends from being converted before signing.
    auto r = run({"openssl", "cms", "-sign", "-binary", "-in", doc, "-signer", k.cert, "-inkey", k.key, "-outform",
                  "DER", "-out", sig});
    if (r.status != 0) return fail("openssl cms -sign: " + r.out);
    return {};
  };
}

namespace {

std::string zipScript() { return std::string(MOLVEX_SOURCE_DIR) + "/tests/archive/zip_report.py"; }

}  // namespace

json::Value zipReport(const std::string& zipPath) {
  auto r = run({"python3", zipScript(), zipPath});
  EXPECT_EQ(r.status, 0) << r.out;
  auto v = json::parse(r.out);
  EXPECT_TRUE(v.has_value()) << r.out;
  return v ? *v : json::Value();
}

void extractEntry(const std::string& zipPath, const std::string& name, const std::string& out) {
  auto r = run({"python3", zipScript(), zipPath, name, out});
  EXPECT_EQ(r.status, 0) << r.out;
}

std::string zipinfoEntry(const std::string& zipPath, const std::string& name) {
  auto r = run({"zipinfo", "-v", zipPath, name});
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t at = r.out.find("Central directory entry");
  EXPECT_NE(at, std::string::npos) << r.out;
  std::string out;
  size_t pos = r.out.find('\n', at == std::string::npos ? 0 : at);
  // pos stands on the newline before the line to read, at first the one that ends the heading, so
  // the heading itself is left out. The second condition stops at the final newline.
  while (pos != std::string::npos && pos + 1 < r.out.size()) {
    const size_t end = r.out.find('\n', pos + 1);
    std::string line = r.out.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    // The offset spans two lines: its decimal value, then its hex value.
    const bool offset = line.find("offset of local header") != std::string::npos ||
                        (line.find("bytes") != std::string::npos && line.find_first_not_of(' ') != std::string::npos &&
                         line[line.find_first_not_of(' ')] == '(');
    if (!offset) out += line + "\n";
    pos = end;
  }
  return out;
}

OutsideLock::OutsideLock(const std::string& file) {
  int ready[2], release[2];
  // Close-on-exec keeps the raw pipe ends out of the child. If it inherited release[1], its own
  // cat would never see the end of its input and the destructor would wait for ever. The copies
  // made at 0 and 1 do not carry the flag.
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
  // This process has already closed its copy of the writing end, so a flock that dies early gives
  // an end of file here, and a failed check, instead of a hang.
  EXPECT_GT(::read(ready[0], buf, sizeof buf), 0);
  ::close(ready[0]);
}

// Closing the pipe has to come first: it ends the input of cat, the shell exits and flock lets go
// of the lock. Waiting for the child then means that the lock is free once the destructor returns.
OutsideLock::~OutsideLock() {
  ::close(release_);
  int status;
  ::waitpid(pid_, &status, 0);
}

}  // namespace molvex::archive::test
