/*
 * Downloads the file list from the test server into a temporary copy folder and checks the
 * entries, the error texts and what is left behind. A client first calls its own getList for a
 * session id; once setSession has it, the free getList walks the entries, or withZIP hands the
 * opened ZIP to a callback. Injected faults and a redirected TMPDIR show how a failing write ends
 * the download. The last test covers the nameless temporary file of newPlanFile.
 */
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/list_reader.h"
#include "backup/zip_answer.h"
#include "fakes/fault_fs.h"
#include "fakes/test_peers.h"
#include "rendix_server.h"
#include "support/tempdir.h"

namespace molvex::backup {
namespace {

using json::Array;
using json::Object;
using json::Value;

class ListFetchTest : public test::RendixSuite {
 protected:
  void SetUp() override { root_.emplace(fs::Root::open(dir_.path()).value()); }
  void TearDown() override { test::expectConformant(*server_); }

  // The entries walked ("path" or "path/" for a folder), or the error.
  std::pair<std::vector<std::string>, std::string> fetch(Object setup) {
    server_->setup(setup);
    auto client = SyncClient::create(newHTTPClient().value(), server_->server(), "code-1").value();
    auto receipt = client->getList(Context::background(), false);
    EXPECT_TRUE(receipt.has_value());
    if (receipt) client->setSession(receipt->sid);
    std::vector<std::string> seen;
    auto r = getList(Context::background(), *client, *root_, [&](const FileItem& item, bool folder) -> Result<void> {
      seen.push_back(item.path + (folder ? "/" : ""));
      return {};
    });
    return {seen, r ? "" : r.error().text()};
  }

  molvex::test::TempDir dir_;
  // Open only from SetUp on, hence optional. Declared after dir_, so it is destroyed first, while
  // dir_ still exists.
  std::optional<fs::Root> root_;
};

Object fileOf(const std::string& path, int64_t size) {
  return Object{{"path", path}, {"size", size}, {"mtime", 1700000000}};
}

TEST_F(ListFetchTest, WalksTheServersTree) {
  auto [seen, error] =
      fetch(Object{{"tree", Array{fileOf("docs/a.txt", 5), fileOf("docs/b.txt", 0), fileOf("BD/db.dump", 3)}}});
  EXPECT_EQ(error, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"docs/a.txt", "docs/b.txt", "docs/", "BD/db.dump", "BD/"}));
  // Nothing is left in the copy folder.
  EXPECT_EQ(root_->list("").value(), std::vector<std::string>{});
}

TEST_F(ListFetchTest, RefusesBrokenLists) {
  std::vector<test::BrokenList> cases = test::brokenLists();
  cases.insert(
      cases.end(),
      {
          {"trailing data", Object{{"list", "[" + test::listEntry("a") + "] 1"}},
           "неверный формат списка файлов Rendix Sync"},
          {"two entries",
           Object{{"listEntries", Array{Object{{"name", "backup.json"}, {"text", "[]"}}, Object{{"name", "x"}}}}},
           "неверный формат списка файлов Rendix Sync"},
          {"a link", Object{{"listEntries", Array{Object{{"name", "backup.json"}, {"text", "[]"}, {"symlink", true}}}}},
           "неверный формат списка файлов Rendix Sync"},
      });
  // All cases share one copy folder, so it is checked after each one and the name tells which case
  // left something.
  for (const auto& c : cases) {
    auto [seen, error] = fetch(c.setup);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(root_->list("").value(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(ListFetchTest, AZIPAnswerLongerThanItsLimitIsRefusedUnwritten) {
  server_->setup(Object{{"list", "[]"}});
  auto client = SyncClient::create(newHTTPClient().value(), server_->server(), "code-1").value();
  client->setSession(client->getList(Context::background(), false).value().sid);
  int64_t declared = 0;
  // A first download with ample room (1 MiB) only learns the ZIP's size, from which the two limits
  // below are taken; the later requests must get a ZIP of the same size.
  auto size = withZIP(Context::background(), *client, *root_, "getListFile", {}, 1 << 20, {},
                      [&](const zip::Reader& zip, const PackDownload&) -> Result<void> {
                        declared = static_cast<int64_t>(zip.sourceSize());
                        return {};
                      });
  ASSERT_TRUE(size.has_value()) << size.error().text();
  // Keeps declared - 1 from going negative, which the cast to uint64_t would turn into a huge
  // limit.
  ASSERT_GT(declared, 0);
  // The limit is inclusive: a ZIP of exactly that size passes, and with one byte less it is
  // refused before the callback runs.
  for (int64_t limit : {declared, declared - 1}) {
    std::vector<BackupProgress> reports;
    const Context ctx = withProgress(Context::background(), [&](const BackupProgress& p) { reports.push_back(p); });
    bool used = false;
    auto r = withZIP(ctx, *client, *root_, "getListFile", {}, static_cast<uint64_t>(limit),
                     {.stage = "downloadingList"}, [&](const zip::Reader&, const PackDownload&) -> Result<void> {
                       used = true;
                       return {};
                     });
    EXPECT_EQ(r ? "" : r.error().text(), limit == declared ? "" : "ZIP превышает ожидаемый размер");
    EXPECT_EQ(used, limit == declared);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().stage, "downloadingList");
  }
}

TEST_F(ListFetchTest, AFailingWriteOfTheAnswerFailsTheDownload) {
  // Incompressible text, so that the answer spans several pieces of the file.
  std::string noise;
  uint64_t x = 11;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) {
    // The fixed seed and unsigned wrap-around give the same text on every run. The top 6 bits pick
    // one of 64 characters, so the 3 MiB of text should still take about 2.25 MiB when packed.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    noise.push_back(static_cast<char>('!' + (x >> 58)));
  }
  struct Case {
    const char* name;
    std::string text;
    int failWrite;
  };
  // The list goes to a scratch file of this folder, with or without a name.
  molvex::test::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied, because setenv may overwrite the text getenv points to; old itself still tells an
  // unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The small list fails on its first write, the large one on its second, when a piece has already
  // been written.
  for (const Case& c : {Case{"small, at the end", "[]", 1}, Case{"large, in the middle", noise, 2}}) {
    server_->setup(Object{{"listEntries", Array{Object{{"name", "backup.json"}, {"text", c.text}}}}});
    auto client = SyncClient::create(newHTTPClient().value(), server_->server(), "code-1").value();
    client->setSession(client->getList(Context::background(), false).value().sid);
    molvex::test::FaultFileSystem faults;
    faults.failCall(fs::Call::Write, c.failWrite, ENOSPC, tmp.path());
    bool used = false;
    Result<void> r;
    {
      fs::ScopedFileSystem scoped(faults);
      r = withZIP(Context::background(), *client, *root_, "getListFile", {}, 64 << 20, {},
                  [&](const zip::Reader&, const PackDownload&) -> Result<void> {
                    used = true;
                    return {};
                  });
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().sysErrno(), ENOSPC) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().text().rfind(std::string("не удалось получить ZIP и сохранить его временно") + ": ", 0), 0u)
        << r.error().text();
    EXPECT_FALSE(used) << c.name;
    // Exactly one fault fired, so ENOSPC came from the planned write and not from a disk that is
    // really full.
    EXPECT_EQ(faults.fired(), 1) << c.name;
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(PlanFile, LeavesNoNameBehind) {
  molvex::test::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto fd = newPlanFile("paths");
  // TMPDIR is restored before the first assertion, since a failing ASSERT leaves the test at once.
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  EXPECT_TRUE(fs::current().writeAll(*fd, "data"));
  // The folder is already empty while the descriptor is still open and has just been written to:
  // the file has lost its name, not its storage.
  EXPECT_EQ(fs::posix().list(tmp.path()).value(), std::vector<std::string>{});
  EXPECT_TRUE(fs::current().close(*fd));
}

}  // namespace
}  // namespace molvex::backup
