// The backup run against the fake server: the fixture its test files share.
#pragma once

#include "backup/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/messages.h"
#include "backup/pack_install.h"
#include "backup/protocol.h"
#include "base/quote.h"
#include "base/release.h"
#include "fakes/child_process.h"
#include "fakes/fault_fs.h"
#include "fakes/test_peers.h"
#include "rendix_server.h"
#include "stored_zip.h"
#include "support/tempdir.h"

namespace molvex::backup {

using json::Array;
using json::Object;
using json::Value;

using test::number;

// The digest expected of a plan that holds no files; the unchanged second run is checked against
// it.
constexpr const char* kEmptyDigest = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// Tests give seeded local files this same default mtime, so size and time can match the list while
// the bytes differ.
inline Object file(const std::string& path, const std::string& content, int64_t mtime = 1'700'000'000) {
  return Object{{"path", path}, {"content", content}, {"mtime", mtime}};
}

inline Object freshDump(const std::string& path) {
  return Object{{"status", "fresh"}, {"createdAt", 1'700'000'000}, {"paths", Array{path}}};
}

// docs/a.txt (5 bytes), an empty docs/b.txt and a fresh dump BD/db.dump.
inline Object threeFiles() {
  return Object{{"tree", Array{file("docs/a.txt", "hello"), file("docs/b.txt", ""), file("BD/db.dump", "dmp")}},
                {"databaseBackup", freshDump("BD/db.dump")}};
}

// Null or a value that is not an array gives an empty vector, so an absent key reads as no
// entries. An entry that is not a string is kept as JSON, so it shows in a comparison instead of
// vanishing.
inline std::vector<std::string> strings(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->isArray()) return out;
  for (const Value& s : v->asArray()) out.push_back(s.isString() ? s.asString() : json::compact(s));
  return out;
}

class RunTest : public test::RendixSuite {
 protected:
  // This hides the base's function of the same name, so the base's has to be called by hand.
  static void SetUpTestSuite() {
    SyncClient::setWaitTick(std::chrono::milliseconds(20));
    RendixSuite::SetUpTestSuite();
  }
  // Runs after every test, so errors the server recorded fail even a test whose own checks passed.
  void TearDown() override { EXPECT_EQ(strings(server_->state().find("errors")), std::vector<std::string>{}); }

  RunOutcome run(const RunOptions& options = {}) {
    return RunWithOptions(ctx_, server_->server(), "code-1", copy(), options);
  }
  // The context run() runs in; a test gives it a reporter.
  Context ctx_ = Context::background();
  std::string copy() const { return dir_.file("copy"); }
  std::string error(const RunOutcome& out) const { return out.error ? out.error->text() : ""; }

  std::vector<std::string> actions() { return strings(server_->state().find("actions")); }
  std::vector<std::string> finishes() { return strings(server_->state().find("finishes")); }
  // Whole names are compared: getListFile does not count as getList.
  int calls(const std::string& action) {
    auto a = actions();
    return static_cast<int>(std::count(a.begin(), a.end(), action));
  }
  // The names at the top of the copy folder.
  std::vector<std::string> top() {
    // A folder that cannot be listed reads as empty. Names sort by byte, so BD comes before docs.
    auto names = fs::posix().list(copy());
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }
  std::string get(const std::string& rel) { return molvex::test::readTestFile(copy() + "/" + rel); }
  // An mtime of 0 leaves the time of writing.
  void put(const std::string& rel, const std::string& content, int64_t mtime = 0) {
    (void)fs::posix().makeFolder(copy(), 0700);
    // For docs/x/a.txt this makes docs, then docs/x. Results are ignored because the folders may
    // already exist.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      (void)fs::posix().makeFolder(copy() + "/" + rel.substr(0, slash), 0700);
    }
    molvex::test::writeTestFile(copy() + "/" + rel, content);
    if (mtime != 0) setTime(rel, mtime, 0);
  }
  // Sets access and modification time alike, on a link itself rather than its target.
  void setTime(const std::string& rel, int64_t seconds, long ns) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), ns}, {static_cast<time_t>(seconds), ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (copy() + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // A failed lstat fails the test and returns a zeroed struct.
  struct stat info(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((copy() + "/" + rel).c_str(), &st), 0) << rel;
    return st;
  }

  // Scratch files made beside copy() do not show up in top().
  molvex::test::TempDir dir_;
};

}  // namespace molvex::backup
