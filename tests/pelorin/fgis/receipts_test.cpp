#include "pelorin/fgis/receipts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "base/path.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "pelorin/fgis/messages.h"
#include "pelorin/session/data_files.h"
#include "support/non_file.h"
#include "pelorin/session/session.h"
#include "support/tempdir.h"

namespace molvex::pelorin {
namespace {

constexpr const char* kFGIS = "https://fgis.example/";

size_t filesIn(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Receipts, EndpointNormalisation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://Lab.Example.ORG/api/", "https://lab.example.org/api"},
      {"HTTPS://lab.example.org:443/api", "https://lab.example.org/api"},
      {"  https://lab.example.org/api///  ", "https://lab.example.org/api"},
      {"http://lab.example.org:80/", "http://lab.example.org"},
      {"http://lab.example.org:8080/a%20b/", "http://lab.example.org:8080/a%20b"},
      {"https://user:pw@[::1]:8443/x?q=1#f", "https://[::1]:8443/x"},
      {"https://lab.example.org:443x/", "https://lab.example.org:443x"},  // unparsable: trailing "/" only
  };
  for (const auto& c : cases) EXPECT_EQ(receiptEndpoint(c.in), c.want) << c.in;
  EXPECT_EQ(receiptKey("https://lab.example.org/api/", kFGIS, "17"),
            sha256Hex("https://lab.example.org/api\nhttps://fgis.example\n17"));
}

TEST(Receipts, SameConnectionExcludesEvenInOneProcess) {
  test::TempDir dir;
  auto a = openReceipts(dir.path(), "https://lab.example.org/api/", kFGIS, "17");
  ASSERT_TRUE(a) << a.error().text();
  for (const char* api : {"https://LAB.example.org/api", "https://lab.example.org:443/api/"}) {
    auto b = openReceipts(dir.path(), api, kFGIS, "17");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), msg::kReceiptsBusy);
  }
  EXPECT_TRUE(openReceipts(dir.path(), "https://lab.example.org/api/", kFGIS, "18"));
  a->release();
  EXPECT_TRUE(openReceipts(dir.path(), "https://lab.example.org/api/", kFGIS, "17"));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("receipts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Receipts, SessionOpensItsConnectionsJournal) {
  test::TempDir dir;
  Session s;
  s.Root = dir.path();
  s.API = "https://lab.example.org/api/";
  s.FGISBase = kFGIS;
  s.Organization = Message{{"id", 17}};
  auto j = openReceipts(s);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->path(), dir.file("receipts/" + receiptKey(s.API, kFGIS, "17") + ".json"));
  s.Organization = Message{{"id", " 17 "}};
  EXPECT_EQ(openReceipts(s).error().text(), msg::kReceiptsBusy);  // the same connection
  s.Organization = Message{{"id", nullptr}};
  EXPECT_EQ(openReceipts(s).error().text(), msg::kReceiptsNoProfile);
}

TEST(Receipts, OpenRefusals) {
  test::TempDir dir;
  for (auto [root, org] : {std::pair<std::string, std::string>{dir.path(), ""}, {"relative", "17"}}) {
    auto r = openReceipts(root, "https://lab/api/", kFGIS, org);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), msg::kReceiptsNoProfile);
  }
  const std::string file = dir.file("receipts/" + receiptKey("https://lab/api/", kFGIS, "17") + ".json");
  for (const char* bad : {"null", "[]", "{", "{\"a\":{\"phase\":1}}", "{} x"}) {
    std::filesystem::create_directories(dir.file("receipts"));
    test::writeTestFile(file, bad);
    auto r = openReceipts(dir.path(), "https://lab/api/", kFGIS, "17");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), msg::kReceiptsRead);
    EXPECT_TRUE(openReceipts(dir.path(), "https://lab/api/", kFGIS, "17").error().text() == msg::kReceiptsRead)
        << "the lock was released";
  }
}

TEST(Receipts, FileFormatAndOperations) {
  test::TempDir dir;
  auto j = openReceipts(dir.path(), "https://lab/api/", kFGIS, "17");
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->get("sendProt", 7).has_value());
  ASSERT_TRUE(j->put("sendProt", 7, {.phase = "pending"}));
  EXPECT_EQ(test::readTestFile(j->path()), "{\"sendProt:7\":{\"phase\":\"pending\"}}\n");
  ASSERT_TRUE(j->put("sendProt", 7, {.phase = "confirmed", .externalId = 42, .number = "<1&2>"}));
  ASSERT_TRUE(j->put("sendProt", 8, {.phase = "confirmed", .externalId = 43}));
  ASSERT_TRUE(j->put("removeProt", 42, {.phase = "pending", .scanId = "s", .date = "2024-01-02"}));
  EXPECT_EQ(test::readTestFile(j->path()),
            "{\"removeProt:42\":{\"phase\":\"pending\",\"scanId\":\"s\",\"date\":\"2024-01-02\"},"
            "\"sendProt:7\":{\"phase\":\"confirmed\",\"externalId\":42,\"number\":\"\\u003c1\\u00262\\u003e\"},"
            "\"sendProt:8\":{\"phase\":\"confirmed\",\"externalId\":43}}\n");
  ASSERT_TRUE(j->finishRemoval(42));
  EXPECT_EQ(j->entries().size(), 1u);
  EXPECT_TRUE(j->get("sendProt", 8).has_value());
  ASSERT_TRUE(j->remove("sendProt", 8));
  ASSERT_TRUE(j->remove("sendProt", 8));
  EXPECT_EQ(test::readTestFile(j->path()), "{}\n");
  struct stat st;
  ASSERT_EQ(::stat(j->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(filesIn(dir.file("receipts")), 2u);  // the lock and the journal, no temporary file

  // Reopened: the content read back, unknown members ignored.
  j->release();
  test::writeTestFile(j->path(), R"({"sendProt:1":{"phase":"pending","extra":true,"externalId":5}})");
  auto k = openReceipts(dir.path(), "https://lab/api/", kFGIS, "17");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->get("sendProt", 1), (SyncReceipt{.phase = "pending", .externalId = 5}));
}

TEST(Receipts, FailedFolderFlushKeepsMemoryThenHeals) {
  test::TempDir dir;
  auto j = openReceipts(dir.path(), "https://lab/api/", kFGIS, "17");
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->put("sendProt", 1, {.phase = "pending"}));
  Result<void> r;
  {
    test::FaultFileSystem faults;
    fs::ScopedFileSystem scope(faults);
    faults.failAlways(fs::Call::SyncFolder, EIO);
    r = j->put("sendProt", 2, {.phase = "pending"});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), msg::kReceiptsSave);
  EXPECT_EQ(j->entries().size(), 1u);
  EXPECT_NE(test::readTestFile(j->path()).find("sendProt:2"), std::string::npos);  // the file already has it
  ASSERT_TRUE(j->put("sendProt", 3, {.phase = "pending"}));
  EXPECT_EQ(test::readTestFile(j->path()),
            "{\"sendProt:1\":{\"phase\":\"pending\"},\"sendProt:3\":{\"phase\":\"pending\"}}\n");
}

TEST(DataFiles, WriteReadAndFailures) {
  test::TempDir dir;
  const std::string path = dir.file("journal.json");
  auto none = syncDesktopRead(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(syncDesktopWrite(path, json::Object{{"b", "<a&b>"}, {"a", 1}}));
  EXPECT_EQ(test::readTestFile(path), "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n");
  auto back = syncDesktopRead(path);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(json::write(**back), "{\"b\":\"<a&b>\",\"a\":1}");
  test::writeTestFile(dir.file("bad.json"), "{");
  EXPECT_FALSE(syncDesktopRead(dir.file("bad.json")));

  // A target that cannot be replaced (a non-empty folder) and a folder that
  // does not exist: nothing changes, no temporary is left.
  std::filesystem::create_directories(dir.file("taken.json/x"));
  EXPECT_FALSE(syncDesktopWrite(dir.file("taken.json"), json::Value("new")));
  EXPECT_FALSE(syncDesktopWrite(dir.file("missing/x.json"), json::Value("new")));
  {
    test::FaultFileSystem faults;
    fs::ScopedFileSystem scope(faults);
    faults.failAlways(fs::Call::SyncFolder, EIO);
    EXPECT_FALSE(syncDesktopWrite(path, json::Value("new")));
  }
  EXPECT_EQ(test::readTestFile(path), "\"new\"\n");
  EXPECT_EQ(filesIn(dir.path()), 3u);  // journal.json, bad.json, taken.json
}

// Each way the agent's durable write can fail, and a power cut after it:
// the file holds the old content or the new, whole, and a failure is never
// reported as success. The same writer serves settings.json, journal.json,
// the exchange files and the receipts.
TEST(DataFiles, FaultTableLeavesOldOrNewWhole) {
  struct Cell {
    const char* name;
    std::optional<fs::Call> call;
    int err;
  } cells[] = {
      {"write", fs::Call::Write, ENOSPC},          {"fsync", fs::Call::Sync, EIO},
      {"rename", fs::Call::Rename, EACCES},        {"folder flush", fs::Call::SyncFolder, EIO},
      {"unflushed data dropped", std::nullopt, 0},
  };
  for (const char* file : {"settings.json", "journal.json", "exchanges/0.json"}) {
    for (const Cell& c : cells) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      test::TempDir dir;
      std::filesystem::create_directories(dir.file("exchanges"));
      const std::string path = dir.file(file);
      ASSERT_TRUE(syncDesktopWrite(path, json::Value("old")));
      test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      if (c.call) faults.failCall(*c.call, 1, c.err);
      auto r = syncDesktopWrite(path, json::Value(std::string(5000, 'n')));
      if (c.call) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().sysErrno(), c.err);
      } else {
        ASSERT_TRUE(r);
      }
      faults.dropUnflushed();
      const std::string now = test::readTestFile(path);
      EXPECT_TRUE(now == "\"old\"\n" || now == "\"" + std::string(5000, 'n') + "\"\n") << now.size();
      // A write reported as done survives the power cut.
      if (r) {
        EXPECT_NE(now, "\"old\"\n");
      }
      for (auto& e : std::filesystem::directory_iterator(path::dir(path)))
        EXPECT_FALSE(e.path().filename().string().starts_with(".pelorin-")) << e.path();
    }
  }
}

// Something other than a file where the agent keeps its data (a FIFO, a
// socket, a link to a FIFO) gives the reading error at once, never a hang.
TEST(DataFiles, NonFileInPlaceOfADataFileAnswersAtOnce) {
  molvex::test::HangGuard guard("a data file or the receipts as a FIFO, a socket or a link", std::chrono::seconds(10));
  test::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir.file("sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  for (const std::string& p : {fifo, sockPath, link}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(syncDesktopRead(p));
  }
  // The receipts journal of a connection.
  std::filesystem::create_directories(dir.file("receipts"));
  const std::string journal = dir.file("receipts/" + receiptKey("https://lab/api/", kFGIS, "17") + ".json");
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  auto opened = openReceipts(dir.path(), "https://lab/api/", kFGIS, "17");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), msg::kReceiptsRead);
  ::close(sock);
}

}  // namespace
}  // namespace molvex::pelorin
