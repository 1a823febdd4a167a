/*
 * Checks the on-disk record of a job and what a reader makes of it. A run begins by taking the
 * job's lock and writing a running record, may publish progress to a file of its own, and ends by
 * writing the result before the lock is released. A reader combines the three: a running record
 * counts as live only while the lock is held, and a record of another scope reads as the fallback.
 * The scope is a digest of the server and folder in the settings, so a different server or folder
 * starts afresh. Later tests make the write fail or put other kinds of file in the way.
 */
#include "storage/job_records.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "base/sha256.h"
#include "fakes/fake_clock.h"
#include "fakes/fault_fs.h"
#include "base/json.h"
#include "storage/messages.h"
#include "support/tempdir.h"
#include "support/non_file.h"

namespace molvex::storage {
namespace {

Settings archiveSettings(std::string server, std::string folder = "") {
  Settings s;
  s.ArchiveServer = std::move(server);
  s.ArchiveFolder = std::move(folder);
  return s;
}

Settings backupSettings(std::string server, std::string dest) {
  Settings s;
  s.BackupServer = std::move(server);
  s.BackupDestination = std::move(dest);
  return s;
}

TEST(JobScopeTest, ArchiveAndBackupScopes) {
  // The server is put in lower case before hashing, while a folder keeps its case, as "/Dest" does
  // below.
  EXPECT_EQ(jobScope("archive", archiveSettings("https://LAB.example.com")), sha256Hex("https://lab.example.com"));
  // A zero byte keeps server and folder apart, and the explicit length keeps it in the string: 11
  // bytes of server, 1 zero and 2 of folder make 14.
  EXPECT_EQ(jobScope("archive", archiveSettings("https://lab", "/x")), sha256Hex(std::string("https://lab\0/x", 14)));
  EXPECT_EQ(jobScope("backup-p1", backupSettings("https://B", "/Dest")),
            sha256Hex(std::string("https://b\0/Dest", 15)));
  // A backup scope has the separator even when both parts are empty, while an archive without a
  // folder hashes the server alone.
  EXPECT_EQ(jobScope("backup", backupSettings("", "")), sha256Hex(std::string("\0", 1)));
}

TEST(JobRecordTest, StatusJSONOrderAndOmits) {
  JobState s;
  s.status.state = "success";
  s.status.message = "ok";
  s.status.updatedAt = "2026-01-02T03:04:05Z";
  s.status.summary = json::Object{{"seen", 1}, {"imported", 0}, {"failed", 0}};
  s.scope = "abc";
  // The text is compared whole, so a changed key order fails too, and so does an empty field, such
  // as the unset run ID, that is written out.
  EXPECT_EQ(json::compact(toJSON(s)), R"({"state":"success","message":"ok","updatedAt":"2026-01-02T03:04:05Z",)"
                                      R"("summary":{"seen":1,"imported":0,"failed":0},"scope":"abc"})");
}

// The record, lock and progress files are all placed below root, which is taken from dir, so dir
// must stay declared first. The fake clock makes the written times exact.
class JobTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string root = dir.path();
  FakeClock clock;
};

TEST_F(JobTest, ReadJobStateFallbacksAndScope) {
  Status fallback{.state = "ready", .message = "Локальный архив доступен"};
  // With no record on disk the fallback comes back as a success, not as a read error.
  auto missing = readJobState(root, "archive", "x", fallback);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, fallback);

  Settings s = archiveSettings("https://lab.example.com");
  JobState st;
  st.status.message = "Загружаем комплекты из Molvex";
  st.runId = "run1";
  {
    // st sets no state: the begin call itself writes "running". The lock has to live to the end of
    // the block, since a running record with a free lock reads as an interrupted run.
    auto lock = beginJobWithState(root, "archive", s, st, clock);
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    // Another scope reads as the fallback.
    auto other =
        readJobState(root, "archive", jobScope("archive", archiveSettings("https://other.example.com")), fallback);
    EXPECT_EQ(other->status, fallback);
    auto other2 = jobStatus(root, "archive", archiveSettings("https://other.example.com"), fallback);
    EXPECT_EQ(other2->state, "ready");
    auto mine = jobStatus(root, "archive", s, fallback);
    EXPECT_EQ(mine->state, "running");
  }
  // A damaged record is not treated like a missing one: it gives an error, because the fallback
  // would hide the damage.
  test::writeTestFile(jobRecordPath(root, "archive"), "{bad");
  auto bad = readJobState(root, "archive", "", fallback);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with(std::string(msg::kReadJobStatePrefix) + ": ")) << bad.error().text();
}

TEST_F(JobTest, BeginHoldsTheLockAndFinishWritesTheResult) {
  Settings s = archiveSettings("https://lab.example.com");
  JobState st;
  st.status.message = "Загружаем";
  st.runId = "r1";
  auto lock = beginJobWithState(root, "archive", s, st, clock);
  ASSERT_TRUE(lock.has_value());
  // The settings and run ID are the same, and still the second begin fails: a job's lock has one
  // holder at a time.
  auto second = beginJobWithState(root, "archive", s, st, clock);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(errJobRunning));
  EXPECT_EQ(second.error().text(), "задание уже выполняется");

  struct stat info;
  ASSERT_EQ(::stat(jobRecordPath(root, "archive").c_str(), &info), 0);
  // Only the owner may read or write the record, and only the owner may enter the folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/jobs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  JobState done;
  done.status.state = "success";
  done.status.message = "Проверено: 1. Принято новых комплектов: 1.";
  done.runId = "r1";
  // The result is written while the lock is still held. If it were released first, a reader could
  // find a running record without a holder and report an interruption.
  ASSERT_TRUE(finishJobWithState(root, "archive", s, done, std::nullopt, clock).has_value());
  lock->release();
  std::string text = test::readTestFile(jobRecordPath(root, "archive"));
  // The finish call fills in the time and the scope itself, as done carried neither.
  EXPECT_EQ(text,
            "{\n  \"state\": \"success\",\n  \"message\": \"Проверено: 1. Принято новых комплектов: 1.\",\n"
            "  \"updatedAt\": \"2026-01-02T03:04:05Z\",\n  \"scope\": \"" +
                jobScope("archive", s) + "\",\n  \"runId\": \"r1\"\n}");

  // A run error replaces the state and message and comes back unchanged.
  Error runErr("операция отменена");
  auto again = beginJobWithState(root, "archive", s, st, clock);
  // done still says success, but the run error wins in the record. The call then returns that
  // error although the record was written, so a failure here does not mean that nothing was saved.
  auto finished = finishJobWithState(root, "archive", s, done, runErr, clock);
  ASSERT_FALSE(finished.has_value());
  EXPECT_TRUE(finished.error().is(runErr));
  auto status = jobStatus(root, "archive", s, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(status->state, "error");
  EXPECT_EQ(status->message, "операция отменена");
}

TEST_F(JobTest, BackupLastSuccessAndProblemsCarryOver) {
  Settings s = backupSettings("https://b.example.com", "/copies");
  JobState st;
  st.runId = "r1";
  st.status.problems = {};
  auto l1 = beginJobWithState(root, "backup", s, st, clock);
  JobState ok;
  ok.status.state = "success";
  ok.status.problems = json::Array{json::Object{{"id", "p1"}}};
  ASSERT_TRUE(finishJobWithState(root, "backup", s, ok, std::nullopt, clock).has_value());
  l1->release();
  // The clock has not moved since the finish, so this is exactly the time the record took.
  std::string firstSuccess = formatRFC3339Nano(clock.now());

  // The clock goes from 03:04:05 to 03:05:35, so a time carried over cannot be confused with a
  // newly written one.
  clock.advance(std::chrono::seconds(90));
  auto l2 = beginJobWithState(root, "backup", s, st, clock);
  // An empty scope asks for the record whatever settings it was written with.
  auto running = readJobState(root, "backup", "", {});
  EXPECT_EQ(running->status.lastSuccessAt, firstSuccess);
  EXPECT_EQ(running->status.problems.size(), 1u);  // the previous run's problems while it runs
  // A warning is not a success: updatedAt moves on by the 90 seconds while lastSuccessAt keeps the
  // first run's time.
  JobState warn;
  warn.status.state = "warning";
  ASSERT_TRUE(finishJobWithState(root, "backup", s, warn, std::nullopt, clock).has_value());
  l2->release();
  auto warned = readJobState(root, "backup", "", {});
  EXPECT_EQ(warned->status.lastSuccessAt, firstSuccess);
  EXPECT_NE(warned->status.updatedAt, firstSuccess);

  // Another folder is another scope: nothing carried over.
  auto l3 = beginJobWithState(root, "backup", backupSettings("https://b.example.com", "/other"), st, clock);
  auto fresh = readJobState(root, "backup", "", {});
  EXPECT_EQ(fresh->status.lastSuccessAt, "");
  EXPECT_TRUE(fresh->status.problems.empty());
}

TEST_F(JobTest, InterruptedRunShowsAsErrorWithoutRewritingTheRecord) {
  Settings s = backupSettings("https://b.example.com", "/copies");
  JobState st;
  st.runId = "r9";
  {
    auto lock = beginJobWithState(root, "backup-p1", s, st, clock);
    ASSERT_TRUE(lock.has_value());
  }  // the run "dies": the lock is free, the record says running
  // A run that dies can leave its progress file behind. The reader finds it through the run ID in
  // the record, so both must say r9.
  test::writeTestFile(jobProgressPath(root, "backup-p1", "r9"), R"({"stage":"files"})");
  std::string before = test::readTestFile(jobRecordPath(root, "backup-p1"));
  // The status is worked out from a running record whose lock is free; neither the state nor the
  // message below is in the file.
  auto status = jobStatus(root, "backup-p1", s, {});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "error");
  EXPECT_EQ(status->message, "Предыдущий запуск прервался до сохранения результата");
  EXPECT_TRUE(status->backupProgress.isNull());
  // The record stays as it was, byte for byte, so the interruption is worked out again at the next
  // reading. Only the orphaned progress file is deleted.
  EXPECT_EQ(test::readTestFile(jobRecordPath(root, "backup-p1")), before);
  EXPECT_FALSE(fs::exists(jobProgressPath(root, "backup-p1", "r9")));
}

TEST_F(JobTest, LiveProgressWhileTheRunHoldsTheLock) {
  Settings a = archiveSettings("https://lab.example.com");
  JobState st;
  st.runId = "run-a";
  auto lock = beginJobWithState(root, "archive", a, st, clock);
  // The test writes the file where a publisher would. The reader derives the same path from the
  // job name and the run ID in the record.
  test::writeTestFile(jobProgressPath(root, "archive", "run-a"), R"({"phase":"preparing","processed":0})");
  auto status = jobStatus(root, "archive", a, {});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "running");
  EXPECT_EQ(json::compact(status->progress), R"({"phase":"preparing","processed":0})");

  Settings b = backupSettings("https://b.example.com", "/c");
  // The archive lock is still held and the backup starts all the same: each job name has its own
  // lock, and the shared run ID does not mix up the two progress files.
  auto blk = beginJobWithState(root, "backup", b, st, clock);
  test::writeTestFile(jobProgressPath(root, "backup", "run-a"), R"({"stage":""})");
  EXPECT_TRUE(jobStatus(root, "backup", b, {})->backupProgress.isNull());  // no stage: no progress
  test::writeTestFile(jobProgressPath(root, "backup", "run-a"), R"({"stage":"packs","done":2})");
  EXPECT_EQ(json::compact(jobStatus(root, "backup", b, {})->backupProgress), R"({"stage":"packs","done":2})");
}

// The job record through each failing step of its write and a power cut:
// the old record or the new one, whole; a failed write is reported.
TEST_F(JobTest, RecordFaultTableLeavesOldOrNewWhole) {
  // An empty call means that no step fails and only the power cut is tried.
  struct Cell {
    const char* name;
    std::optional<fs::Call> call;
    int err;
  } cells[] = {
      {"write", fs::Call::Write, ENOSPC},
      {"fsync", fs::Call::Sync, EIO},
      {"rename", fs::Call::Rename, EACCES},
      {"unflushed data dropped", std::nullopt, 0},
  };
  Settings s = archiveSettings("https://lab.example.com");
  JobState st;
  st.runId = "r1";
  JobState done;
  done.status.state = "success";
  done.status.message = "Проверено: 1.";
  done.runId = "r1";
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    // The run begins before the faults are installed, so the saved text is a whole running record
    // and only the finish meets the fault.
    auto lock = beginJobWithState(root, "archive", s, st, clock);
    ASSERT_TRUE(lock.has_value());
    const std::string before = test::readTestFile(jobRecordPath(root, "archive"));
    // faults is declared before scope so that it outlives it: scope is destroyed first and stops
    // using it.
    test::FaultFileSystem faults;
    fs::ScopedFileSystem scope(faults);
    if (c.call) faults.failCall(*c.call, 1, c.err, "/jobs/");
    auto finished = finishJobWithState(root, "archive", s, done, std::nullopt, clock);
    // Success is expected exactly when no call was set to fail, and the system's error code must
    // come through unchanged.
    EXPECT_EQ(finished.has_value(), !c.call);
    if (!finished) {
      EXPECT_EQ(finished.error().sysErrno(), c.err);
    }
    faults.dropUnflushed();
    const std::string now = test::readTestFile(jobRecordPath(root, "archive"));
    EXPECT_TRUE(now == before || now.find("\"state\": \"success\"") != std::string::npos) << now;
    // Catches a record that was cut short but still contains the success line the check above
    // looks for.
    EXPECT_TRUE(json::parse(now).has_value()) << now;
    // Frees the job for the next cell, whose begin would otherwise fail as already running.
    lock->release();
  }
}

// A FIFO, a socket or a link to a FIFO in place of the record or of the
// progress file answers at once with the reading error.
TEST_F(JobTest, NonFileInPlaceOfARecordAnswersAtOnce) {
  // Opening a FIFO for reading normally waits until someone opens it for writing, which nobody
  // does here. The guard keeps such a wait from holding up the whole test run.
  molvex::test::HangGuard guard("a job record or progress file as a FIFO, a socket or a link",
                                std::chrono::seconds(10));
  Settings s = archiveSettings("https://lab.example.com");
  ASSERT_TRUE(fs::makeDirs(jobsFolder(root)).has_value());
  const std::string record = jobRecordPath(root, "archive");
  const std::string elsewhere = root + "/fifo";
  ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
  for (const char* kind : {"fifo", "socket", "link"}) {
    SCOPED_TRACE(kind);
    // Clears the kind left by the previous pass; on the first one there is nothing to remove,
    // which is not an error.
    std::filesystem::remove(record);
    int sock = -1;
    if (std::string_view(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    } else if (std::string_view(kind) == "socket") {
      sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The path goes into a small fixed array (108 bytes on Linux) and snprintf cuts a longer
      // one, so the temporary folder's path has to stay short.
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", record.c_str());
      // bind alone creates the socket file, so nothing needs to listen on it.
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      ASSERT_EQ(::symlink(elsewhere.c_str(), record.c_str()), 0);
    }
    auto read = readJobState(root, "archive", "", {});
    ASSERT_FALSE(read.has_value());
    // The error names the record's own path, for the link too, not the FIFO behind it.
    EXPECT_NE(read.error().text().find("\"" + record + "\""), std::string::npos) << read.error().text();
    // Closing frees the descriptor but leaves the socket file, which the next remove deletes.
    if (sock >= 0) ::close(sock);
  }
  // The progress file of a live run.
  std::filesystem::remove(record);
  JobState st;
  st.runId = "run-f";
  auto lock = beginJobWithState(root, "archive", s, st, clock);
  ASSERT_TRUE(lock.has_value());
  ASSERT_EQ(::mkfifo(jobProgressPath(root, "archive", "run-f").c_str(), 0600), 0);
  auto status = jobStatus(root, "archive", s, {});
  ASSERT_TRUE(status.has_value());  // progress is best effort: the record still shows
  EXPECT_EQ(status->state, "running");
}

TEST_F(JobTest, ProgressPathNamesTheRunByDigest) {
  // Because the run ID is hashed, its length and characters do not affect the shape of the file
  // name.
  EXPECT_EQ(jobProgressPath(root, "archive", "abc"), root + "/jobs/archive.progress-" + sha256Hex("abc") + ".json");
}

TEST_F(JobTest, ProgressPublisherWritesAfterAnIntervalAndRemovesAtStop) {
  std::string p = jobProgressPath(root, "archive", "r");
  {
    // A run shorter than the interval never creates the file.
    ProgressPublisher quick(p, std::chrono::hours(1));
    quick.publish(json::Object{{"phase", "preparing"}});
    quick.stop();
    EXPECT_FALSE(fs::exists(p));
    quick.stop();  // a second stop returns at once
  }
  ProgressPublisher pub(p, std::chrono::milliseconds(5));
  pub.publish(json::Object{{"phase", "downloading"}, {"processed", 3}});
  // Wait (bounded) for the writer to catch up; no fixed sleep decides the test.
  for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(p));
  // The file is read as soon as its name appears, so it must appear with its full text rather than
  // grow in place.
  EXPECT_EQ(test::readTestFile(p), "{\n  \"phase\": \"downloading\",\n  \"processed\": 3\n}");
  pub.stop();
  EXPECT_FALSE(fs::exists(p));
  pub.stop();
}

// A record handed over as its maker is made only when written: never for a
// run shorter than the interval, and the latest one when it is.
TEST_F(JobTest, ProgressPublisherMakesALateRecordOnlyToWriteIt) {
  std::string p = jobProgressPath(root, "backup", "r");
  // The makers capture this by reference, so it is declared outside the block and outlives the
  // publisher that holds them.
  int made = 0;
  {
    ProgressPublisher quick(p, std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) {
      quick.publish([&made, i] {
        ++made;
        return json::Value(json::Object{{"files", i}});
      });
    }
    // Stopping does not flush what is pending: after three publishes the makers are dropped
    // without being called.
    quick.stop();
  }
  EXPECT_EQ(made, 0);
  ProgressPublisher pub(p, std::chrono::milliseconds(5));
  pub.publish(json::Object{{"files", 1}});
  // The later publish takes the place of the earlier one, whichever form each has, hence 2 and not
  // 1 in the file.
  pub.publish([] { return json::Value(json::Object{{"files", 2}}); });
  for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(p));
  EXPECT_EQ(test::readTestFile(p), "{\n  \"files\": 2\n}");
  pub.stop();
}

}  // namespace
}  // namespace molvex::storage
