/*
 * Feeds bridge reports to a Desktop opened on a temporary folder and checks how they become
 * running jobs and journal rows. Most tests call recordBridgeEvent, take a new state and compare
 * it with the rows in journal.json, since a state taken earlier does not follow later reports.
 * Other tests cover how old rows are cut by count and by size, what happens to a journal that
 * can't be read, and a writer killed in mid-work. The kill test starts this same binary as its
 * child, and an environment variable tells the child to run. The last test leaves the journal for
 * the restart flag and the calls made after closing.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fs/fs.h"
#include "base/path.h"
#include "desktop_test_support.h"
#include "fakes/child_process.h"
#include "pelorin/session/data_files.h"

namespace molvex::pelorin {
namespace {

using namespace test;

// Keeps the order of the rows, so comparing the result checks the order as well as the content.
std::vector<std::string> ids(const json::Array& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(text(r, "id"));
  return out;
}

TEST(DesktopJournal, FirstStartCreatesTheFolderAndAnEmptyState) {
  TempDir dir;
  // Neither "a" nor "Pelorin" exists yet, so the desktop has to create the parent folder as well.
  const std::string root = dir.path + "/a/Pelorin";
  auto d = openDesktop(root);
  ASSERT_TRUE(d);
  // The folder must be open to its owner and closed to the group and others.
  EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto s = state(*d);
  EXPECT_TRUE(list(s, "jobs").empty());
  EXPECT_TRUE(list(s, "journal").empty());
  EXPECT_FALSE(s.contains("journalError"));
  EXPECT_FALSE(s.contains("error"));
  EXPECT_FALSE(s.contains("proxyBlocked"));
  EXPECT_TRUE(s.find("bridge")->find("running")->asBool());
  EXPECT_FALSE(s.find("restartRequired")->asBool());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  // The exact list, order included, also shows that keys for errors are left out when there is no
  // error, rather than present with null.
  EXPECT_EQ(keys, (std::vector<std::string>{"bridge", "settings", "jobs", "journal", "restartRequired"}));
}

// Follows one batch from start to end. A plain progress report makes a job but no row; a report
// that names an item makes a row and leaves the job running; the final report removes the job.
TEST(DesktopJournal, ReportsBecomeRunningJobsAndRows) {
  TempDir dir;
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  d->recordBridgeEvent(event("OP1", "sendProt", "", ""));         // a start: nothing
  d->recordBridgeEvent(event("OP1", "connect", "success", "x"));  // not tracked
  d->recordBridgeEvent(event("", "sendProt", "success", "x"));    // no operation
  Event progress = event("OP1", "sendProt", "progress", "Отправка");
  progress.Progress = 40;
  d->recordBridgeEvent(progress);
  Event item = event("OP1", "sendProt", "progress", "Протокол отправлен");
  // The external id makes this a report about one item. It becomes part of the row id, "OP1:55",
  // while batchId keeps the operation alone.
  item.ExternalID = 55;
  item.ProtocolNumber = "П-1";
  item.Uncertain = true;
  d->recordBridgeEvent(item);
  auto s = state(*d);
  ASSERT_EQ(list(s, "jobs").size(), 1u);
  EXPECT_EQ(json::compact(list(s, "jobs")[0]).find("fgisRequested"), std::string::npos);
  EXPECT_EQ(text(list(s, "jobs")[0], "level"), "running");
  // The job keeps the 40 of the earlier report, as the item's report brought no progress of its
  // own. The row's progress stays null.
  EXPECT_EQ(json::compact(*list(s, "jobs")[0].find("progress")), "40");
  ASSERT_EQ(list(s, "journal").size(), 1u);
  const json::Value& row = list(s, "journal")[0];
  EXPECT_EQ(text(row, "id"), "OP1:55");
  EXPECT_EQ(text(row, "batchId"), "OP1");
  EXPECT_EQ(text(row, "level"), "running");
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.asObject()) keys.push_back(k);
  // Optional keys are written only when set: there is an externalId but no protocolId, because the
  // event had none.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"fgisRequested", "id", "command", "server", "lab", "text", "level", "progress",
                                      "updatedAt", "batchId", "protocolNumber", "externalId", "uncertain"}));
  EXPECT_EQ(json::compact(*row.find("fgisRequested")), "false");
  EXPECT_EQ(json::compact(*row.find("progress")), "null");

  Event end = event("OP1", "sendProt", "success", "Готово");
  // The end of the batch closes the job and adds no row of its own, so the journal still has just
  // the item's row.
  end.BatchFinished = true;
  d->recordBridgeEvent(end);
  s = state(*d);
  EXPECT_TRUE(list(s, "jobs").empty());
  EXPECT_EQ(list(s, "journal").size(), 1u);

  // How a report's level is shown in its row. "danger" turns into "error", and "info" does not end
  // the operation, which is what the empty string marks.
  struct Case {
    std::string level, shown;
  } cases[] = {{"info", ""}, {"success", "success"}, {"warning", "warning"}, {"danger", "error"}};
  for (const auto& c : cases) {
    d->recordBridgeEvent(event("OP-" + c.level, "getDrafts", c.level, "Черновики"));
    s = state(*d);
    if (c.shown.empty()) {
      ASSERT_EQ(list(s, "jobs").size(), 1u) << c.level;
      EXPECT_EQ(text(list(s, "jobs")[0], "level"), "running");
      // Ends the operation that "info" left running, so the checks below fit all four cases.
      d->recordBridgeEvent(event("OP-" + c.level, "getDrafts", "success", "Черновики"));
      s = state(*d);
    }
    EXPECT_TRUE(list(s, "jobs").empty()) << c.level;
    EXPECT_EQ(text(list(s, "journal")[0], "id"), "OP-" + c.level);
    EXPECT_EQ(text(list(s, "journal")[0], "level"), c.shown.empty() ? "success" : c.shown) << c.level;
  }
  // The file holds the same rows, newest first.
  auto file = syncDesktopRead(dir.path + "/journal.json");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(ids((*file)->asArray()), ids(list(state(*d), "journal")));
}

// The journal file of n plain rows, newest first; batch[i] names the
// batchId of row i (0 = newest of the file).
void writeJournal(const std::string& root, size_t n, const std::map<size_t, std::string>& batch) {
  // Writes the file before any desktop is opened on the folder; the desktop then loads these rows
  // at its start. Ids run from "F0" for the newest row upwards with age.
  json::Array rows;
  for (size_t i = 0; i < n; ++i) {
    DesktopEntry e;
    e.id = "F" + std::to_string(i);
    e.command = "getDrafts";
    e.level = "success";
    e.text = "t";
    e.fgisRequested = false;
    if (auto it = batch.find(i); it != batch.end()) e.batchId = it->second;
    rows.emplace_back(e.toJSON());
  }
  ASSERT_TRUE(syncDesktopWrite(root + "/journal.json", json::Value(std::move(rows))));
}

// The file's 229 rows and the new one make 230, and the cut normally leaves 200. With batch B at
// indexes 148 and 218, its rows come to positions 150 and 220; the first is within the 200, so the
// cut moves to 220 and keeps everything newer too. At positions 220 and 222 the batch is wholly
// beyond the 200 and protects nothing.
TEST(DesktopJournal, TheCutKeepsBatchesWhole) {
  struct Case {
    const char* name;
    std::map<size_t, std::string> batch;  // file rows (after the append: position = index + 2)
    std::string running;                  // command of a running job "RUN"
    size_t kept;
  } cases[] = {
      {"plain rows: the oldest goes", {}, "", 200},
      {"a batch with rows among the newest 200", {{148, "B"}, {218, "B"}}, "", 220},
      {"a batch only beyond the newest 200", {{218, "B"}, {220, "B"}}, "", 200},
      {"a running sendProt keeps its oldest row", {{228, "RUN"}}, "sendProt", 230},
      {"a running importSI too", {{228, "RUN"}}, "importSI", 230},
      {"a running reader protects nothing", {{228, "RUN"}}, "getDrafts", 200},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeJournal(dir.path, 229, c.batch);
    auto d = openDesktop(dir.path);
    ASSERT_TRUE(d);
    // Loading does not cut: all 229 rows are still there, and only the next append trims them.
    ASSERT_EQ(list(state(*d), "journal").size(), 229u) << c.name;
    // This report starts a job without adding a row, so the total stays 230 once the new row is
    // in.
    if (!c.running.empty()) d->recordBridgeEvent(event("RUN", c.running, "progress", "идёт"));
    d->recordBridgeEvent(event("NEW", "getDrafts", "success", "новая"));
    auto rows = list(state(*d), "journal");
    EXPECT_EQ(rows.size(), c.kept) << c.name;
    EXPECT_EQ(text(rows[0], "id"), "NEW") << c.name;
    auto file = syncDesktopRead(dir.path + "/journal.json");
    ASSERT_TRUE(file && *file);
    EXPECT_EQ((*file)->asArray().size(), c.kept) << c.name;
  }
}

// A folder on a memory file system when there is one: these tests write the
// journal once per row, and each write is flushed.
struct FastDir {
  std::string path;
  FastDir() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
    std::string tmpl = (base / "molvex-journal-XXXXXX").string();
    // mkdtemp replaces the X characters within the buffer it is given, so it needs the writable
    // data of a string and not a constant.
    path = ::mkdtemp(tmpl.data());
  }
  // Tests declare the folder before the desktop, so the desktop is destroyed first and no longer
  // uses the files removed here.
  ~FastDir() { std::filesystem::remove_all(path); }
};

// One finished item of a batch. BatchFinished is not set, so the operation goes on running and its
// rows stay protected; the row id becomes op, a colon and the protocol number.
Event batchRow(const std::string& op, int64_t protocol, std::string text) {
  Event e = event(op, "sendProt", "success", std::move(text));
  e.ProtocolID = protocol;
  return e;
}

// Rows of a running batch are all protected from the row cut; past the
// reader's size bound the oldest go, and the next start reads the rest.
TEST(DesktopJournal, TheWrittenJournalStaysWithinTheReadersBound) {
  FastDir dir;
  {
    // The inner block destroys this desktop before the file is measured and opened again.
    auto d = openDesktop(dir.path);
    ASSERT_TRUE(d);
    d->recordBridgeEvent(event("OP", "sendProt", "progress", "Отправка"));
    // Twelve rows of 6 MiB would be 72 MiB. Ten stay, about 60 MiB, as an eleventh would bring the
    // file past the bound; the rows 1 and 2 are the ones to go.
    const std::string big(6 << 20, 'x');
    for (int64_t i = 1; i <= 12; ++i) d->recordBridgeEvent(batchRow("OP", i, big));
    auto s = state(*d);
    // Dropping rows for size is normal work and must not be reported as a journal error.
    EXPECT_FALSE(s.contains("journalError"));
    EXPECT_EQ(ids(list(s, "journal")), (std::vector<std::string>{"OP:12", "OP:11", "OP:10", "OP:9", "OP:8", "OP:7",
                                                                 "OP:6", "OP:5", "OP:4", "OP:3"}));
  }
  EXPECT_LE(std::filesystem::file_size(dir.path + "/journal.json"), kJournalFileBytes);
  auto again = openDesktop(dir.path);
  ASSERT_TRUE(again);
  auto s = state(*again);
  EXPECT_FALSE(s.contains("journalError"));
  ASSERT_EQ(list(s, "journal").size(), 10u);
  EXPECT_EQ(text(list(s, "journal")[0], "id"), "OP:12");
}

TEST(DesktopJournal, AHundredThousandRowBatchEndsWithAReadableJournal) {
  // The bound is lowered so that the test writes a few kilobytes per row,
  // not the real bound's megabytes: every row rewrites the whole file.
  constexpr size_t kLimit = 8 << 10;
  setJournalWriteLimitForTest(kLimit);
  // Puts the real bound back even when an ASSERT leaves the test early; the override would
  // otherwise reach later tests. Declared before the folder and the desktop, it is destroyed after
  // them.
  struct Restore {
    ~Restore() { setJournalWriteLimitForTest(0); }
  } restore;
  FastDir dir;
  constexpr int64_t kRows = 100'000;
  {
    auto d = openDesktop(dir.path);
    ASSERT_TRUE(d);
    d->recordBridgeEvent(event("OP", "sendProt", "progress", "Отправка"));
    for (int64_t i = 1; i <= kRows; ++i)
      d->recordBridgeEvent(batchRow("OP", i, "Черновик подтверждён во ФГИС и связан с протоколом в Molvex"));
    EXPECT_FALSE(state(*d).contains("journalError"));
  }
  EXPECT_LE(std::filesystem::file_size(dir.path + "/journal.json"), kLimit);
  auto again = openDesktop(dir.path);
  ASSERT_TRUE(again);
  auto s = state(*again);
  EXPECT_FALSE(s.contains("journalError"));
  const auto& rows = list(s, "journal");
  // The newest rows, newest first and none missing between them.
  ASSERT_GT(rows.size(), 10u);
  // Row i must be number 100,000 - i, so the list starts at OP:100000 and then OP:99999. A gap
  // would mean that the cut took a row from the middle.
  for (size_t i = 0; i < rows.size(); ++i)
    ASSERT_EQ(text(rows[i], "id"), "OP:" + std::to_string(kRows - static_cast<int64_t>(i)));
}

TEST(DesktopJournal, AnUnreadableJournalIsKeptAside) {
  TempDir dir;
  // The text breaks off inside a string, as a file does when its writing was interrupted.
  const std::string broken = R"([{"id":"A","command":"sendProt","text":"ст)";
  { std::ofstream(dir.path + "/journal.json") << broken; }
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  auto s = state(*d);
  EXPECT_TRUE(list(s, "journal").empty());
  // The start itself succeeds, with an empty journal and this message, so a damaged file doesn't
  // keep the application from opening.
  EXPECT_EQ(text(s, "journalError"), "Не удалось прочитать локальный журнал");
  // Reads the folder again on each call, so the second count would notice another copy made by the
  // later write.
  auto asideFiles = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      if (e.path().filename().string().starts_with("journal-unreadable-")) out.push_back(e.path().string());
    return out;
  };
  ASSERT_EQ(asideFiles().size(), 1u);
  EXPECT_EQ(*fs::readFile(asideFiles()[0]), broken);

  // The next report writes a new journal.json and clears the error. The copy set aside must stay
  // single and unchanged, since it holds the only trace of the old rows.
  d->recordBridgeEvent(event("OP", "getStaff", "success", "Сотрудники"));
  s = state(*d);
  EXPECT_FALSE(s.contains("journalError"));
  EXPECT_EQ(ids(list(s, "journal")), std::vector<std::string>{"OP"});
  ASSERT_EQ(asideFiles().size(), 1u);
  EXPECT_EQ(*fs::readFile(asideFiles()[0]), broken);

  // A row of the wrong type is as unreadable as broken JSON.
  TempDir other;
  { std::ofstream(other.path + "/journal.json") << R"([{"id":"A","protocolId":"x"}])"; }
  // The JSON is well formed here, but protocolId is text, and that one field makes the whole
  // journal unreadable.
  auto d2 = openDesktop(other.path);
  ASSERT_TRUE(d2);
  EXPECT_EQ(text(state(*d2), "journalError"), "Не удалось прочитать локальный журнал");
}

// The child of the next test: appends rows until it is killed.
TEST(DesktopJournal, ChildAppendingRows) {
  const char* root = std::getenv("MOLVEX_JOURNAL_CHILD_ROOT");
  // The loop below has no end, so an ordinary run of all tests has to skip this one.
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of KillingTheWriterLeavesAWholeJournal";
  auto d = openDesktop(root);
  ASSERT_TRUE(d);
  std::printf("pid %d\n", static_cast<int>(::getpid()));
  // Output to a pipe is buffered, so without the flush the parent would wait for a line that the
  // child has already printed.
  std::fflush(stdout);
  for (int i = 0;; ++i) {
    d->recordBridgeEvent(event("OP" + std::to_string(i), "getDrafts", "success", std::string(300, 'x')));
    // Printed after the row is recorded: "rows 200" means that 201 rows were handed over, so the
    // cut to 200 has already taken place.
    if (i % 20 == 0) {
      std::printf("rows %d\n", i);
      std::fflush(stdout);
    }
  }
}

TEST(DesktopJournal, KillingTheWriterLeavesAWholeJournal) {
  for (int round = 0; round < 2; ++round) {
    TempDir dir;
    // The path leads to the running test binary itself, and the filter picks just the child test.
    molvex::test::ChildProcess child({"/proc/self/exe", "--gtest_filter=DesktopJournal.ChildAppendingRows"},
                                     {"MOLVEX_JOURNAL_CHILD_ROOT=" + dir.path});
    int pid = 0;
    int rows = -1;
    const int target = 200 + 20 * round;  // past the cut, a different moment each round
    // Skips the test framework's own lines by looking at prefixes. The count bounds the wait in
    // case the expected lines never come.
    for (int i = 0; i < 10000 && rows < target; ++i) {
      std::string line = child.readLine();
      ASSERT_FALSE(line.empty()) << "the child ended";
      if (line.starts_with("pid ")) pid = std::stoi(line.substr(4));
      if (line.starts_with("rows ")) rows = std::stoi(line.substr(5));
    }
    // Needed before the kill: a pid of 0 would send the signal to this process's own group.
    ASSERT_GT(pid, 0);
    // SIGKILL can't be caught, so no destructor or Close runs in the child, and the kill may hit
    // at any point of a write.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    child.stop();
    auto data = fs::readFile(dir.path + "/journal.json");
    ASSERT_TRUE(data);
    auto v = json::parse(*data);
    ASSERT_TRUE(v && v->isArray()) << round;
    // Each row is an operation of its own, so no batch is protected and the cut holds the file at
    // 200 at most. The lower bound catches a journal that is valid but has lost its rows.
    EXPECT_GE(v->asArray().size(), 150u);
    EXPECT_LE(v->asArray().size(), 200u);
    // A restart reads it without complaint.
    auto d = openDesktop(dir.path);
    ASSERT_TRUE(d);
    EXPECT_FALSE(state(*d).contains("journalError"));
  }
}

TEST(DesktopJournal, SavedOriginsRequireARestart) {
  TempDir dir;
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  // Takes a new state each time, as the flag can change with each save.
  auto restart = [&] { return state(*d).find("restartRequired")->asBool(); };
  DesktopSettings s;
  ASSERT_TRUE(d->SaveSettings(s));
  EXPECT_FALSE(restart());
  s.allowedOrigins = std::vector<std::string>{};
  ASSERT_TRUE(d->SaveSettings(s));  // null and an empty list are the same list
  EXPECT_FALSE(restart());
  s.allowedOrigins = std::vector<std::string>{"https://lab.example.org"};
  ASSERT_TRUE(d->SaveSettings(s));
  EXPECT_TRUE(restart());
  // Going back to the list the desktop started with does not take the flag back.
  s.allowedOrigins = std::vector<std::string>{};
  ASSERT_TRUE(d->SaveSettings(s));
  EXPECT_TRUE(restart());  // once set it stays
  s.proxyPort = "x";
  // With the proxy enabled and a host given, the port is the one setting left that is wrong.
  s.proxyEnabled = true;
  s.proxyHost = "proxy.local";
  auto bad = d->SaveSettings(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Укажите порт прокси от 1 до 65535");

  d->Close();
  auto closed = d->SaveSettings(DesktopSettings{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Приложение завершает работу");
  EXPECT_EQ(d->RetryListener().error().text(), "Приложение завершает работу");
  // Closing refuses new settings and listener retries, but a report that comes in late still gets
  // its row, so the result of work already under way is not lost.
  d->recordBridgeEvent(event("LATE", "getStaff", "success", "после закрытия"));
  EXPECT_EQ(list(state(*d), "journal").size(), 1u);  // reports still count
}

}  // namespace
}  // namespace molvex::pelorin
