/*
 * Runs whole pulls through runConnected against a fake archive server and a store in a temporary
 * folder, then compares what the run returned, what the server recorded and, in the power-cut
 * tests, which revision folders are left on disk. A test scripts the server with packages and
 * faults before it calls run(), and the server's counts go on over later runs until the next
 * setup(). The crash tests put a fault file system in front of the store, so that a flush can
 * fail, a call can be paused or killed, and unflushed work can be dropped. The rule behind most
 * checks is that a package is acknowledged only once it would survive a power cut, and that the
 * pull is reported complete only when nothing failed.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "archive_server.h"
#include "archivepull/remote.h"
#include "fakes/fake_clock.h"
#include "fakes/fault_fs.h"
#include "storage/job_records.h"
#include "storage/leftovers.h"
#include "support/leftovers.h"
#include "support/tempdir.h"

namespace molvex::archivepull {
namespace {

using namespace std::chrono_literals;

// Sent as the device token in each run, and also put into a package's file name to check that
// messages mask it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    molvex::test::trustTestCA();
    transport = http::newDefaultClient().value();
  }

  // The page size sets how many list requests a pull needs: 25 packages at the default of 10 make
  // pages of 10, 10 and 5, so three lists. Calling it again starts the acks and completes from
  // zero, which the tests that loop over cases depend on.
  void setup(json::Array packages, json::Array faults = {}, int pageSize = 10) {
    server.setup(json::Object{{"accessCode", "code-1"},
                              {"pageSize", pageSize},
                              {"packages", std::move(packages)},
                              {"faults", std::move(faults)}});
  }

  // The default interval of 300 s is far longer than a test takes, so only the tests that pass 20
  // ms meet a repeated heartbeat. The default code is the one setup() gives the server; any other
  // is refused.
  Outcome run(std::chrono::milliseconds interval = 300s, const std::string& code = "code-1") {
    Connection conn{.server = server.server(),
                    .accessCode = code,
                    .device = {kToken, "Архивный компьютер"},
                    .progress = [this](const PullProgress& p) {
                      // The lock keeps the vector whole if reports come from more than one thread.
                      // Tests read it without the lock, but only after run() has returned.
                      std::lock_guard lock(mu);
                      progress.push_back(p);
                    }};
    return runConnected(Context::background(), transport, conn, store, interval);
  }

  // The key must be present, as the result of find is dereferenced at once. A value that is no
  // integer gives -1, which no expected count can equal.
  int64_t stateInt(const char* key) { return server.state().find(key)->toInt64().value_or(-1); }
  size_t stateList(const char* key) { return server.state().find(key)->asArray().size(); }

  // Declared before the store, whose paths are built from it: members are initialized in this
  // order and destroyed in reverse.
  molvex::test::TempDir dir;
  archive::Store store{dir.file("store"), dir.path()};
  test::ArchiveServer server;
  std::shared_ptr<const http::Client> transport;
  std::mutex mu;
  std::vector<PullProgress> progress;
};

TEST_F(RunTest, ThreePagesImportedAcknowledgedAndCompletedThenNothingNew) {
  setup(test::packages(25));
  Outcome first = run();
  ASSERT_FALSE(first.error) << first.error->text();
  EXPECT_EQ(first.result.Seen, 25);
  EXPECT_EQ(first.result.Imported, 25);
  EXPECT_EQ(first.result.Failed, 0);
  EXPECT_EQ(store.list()->size(), 25u);
  EXPECT_EQ(stateList("acks"), 25u);
  EXPECT_EQ(stateInt("completes"), 1);
  EXPECT_EQ(stateInt("lists"), 3);
  EXPECT_EQ(server.state().find("computerName")->asString(), "Архивный компьютер");
  EXPECT_EQ(progress.front().Phase, "preparing");
  EXPECT_EQ(progress.back().Phase, "acknowledging");
  EXPECT_EQ(progress.back().Total, 25);

  // Neither the store nor the server is reset here, so the server's lists still hold the first
  // run's 25 entries and completes rises from 1 to 2. A run with nothing to import still reports
  // completion.
  Outcome second = run();
  ASSERT_FALSE(second.error) << second.error->text();
  EXPECT_EQ(second.result.Seen, 25);
  EXPECT_EQ(second.result.Imported, 0);
  EXPECT_EQ(second.result.Skipped, 25);
  EXPECT_EQ(stateList("downloads"), 25u);  // nothing downloaded again
  EXPECT_EQ(stateList("acks"), 25u);       // nor acknowledged again
  EXPECT_EQ(stateInt("completes"), 2);
}

// Every action of a run may be repeated, so a run keeps one connection
// alive instead of a handshake for each request.
TEST_F(RunTest, TwoHundredPackagesOverAFewConnections) {
  setup(test::packages(200), {}, 100);
  // Taken as a difference, so that connections opened before the run don't count. The run makes at
  // least 400 requests, 200 downloads and 200 acknowledgements, so a limit of 3 fails at once if
  // connections aren't reused.
  const int64_t before = server.connections();
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Imported, 200);
  EXPECT_EQ(store.list()->size(), 200u);
  EXPECT_EQ(stateList("downloads"), 200u);
  EXPECT_EQ(stateList("acks"), 200u);
  EXPECT_EQ(stateInt("completes"), 1);
  EXPECT_LE(server.connections() - before, 3);
}

TEST_F(RunTest, DamagedPackageIsAProblemWithoutSecretsAndNoComplete) {
  json::Array packages = test::packages(10);
  packages[4].asObject().set("damaged", true);
  // Index 4 is the package with ID 5. Its file name holds both the access code and the token, so a
  // message that quotes the name has to mask each of them.
  packages[4].asObject().set("file", "code-1-" + kToken + ".pdf");
  setup(packages);
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Imported, 9);
  EXPECT_EQ(out.result.Failed, 1);
  ASSERT_EQ(out.result.Problems.size(), 1u);
  const Problem& p = out.result.Problems[0];
  EXPECT_EQ(p.ID, 5);
  EXPECT_EQ(p.Number, "П-5/2026");
  EXPECT_NE(p.Message.find("[скрыто]-[скрыто].pdf"), std::string::npos) << p.Message;
  EXPECT_EQ(p.Message.find("code-1"), std::string::npos);
  EXPECT_EQ(stateList("acks"), 9u);
  // One failed package is enough to withhold the completion, though the other nine were imported
  // and acknowledged.
  EXPECT_EQ(stateInt("completes"), 0);
}

TEST_F(RunTest, LostBindingOnTheKeepContactHeartbeatCancelsThePull) {
  // The fault starts with the second heartbeat, so the one that opens the run is accepted. The
  // delayed downloads keep the pull busy long enough for the 20 ms interval to bring the next one.
  setup(test::packages(20), json::Array{json::Object{{"action", "heartbeat"}, {"from", 2}, {"status", 401}},
                                        json::Object{{"action", "download"}, {"delay", 1}}});
  Outcome out = run(20ms);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "проверка связи с архивом: сервер Molvex отклонил код подключения архива (HTTP 401)");
  // How many packages get in before the cancel depends on timing, so only an upper bound is
  // checked.
  EXPECT_LT(out.result.Imported, 20);
  EXPECT_EQ(stateInt("completes"), 0);
}

// Same timing as the lost-binding test, but 409 has a text of its own, without the contact-check
// prefix that 401 gets.
TEST_F(RunTest, OtherComputerDuringThePull) {
  setup(test::packages(20), json::Array{json::Object{{"action", "heartbeat"}, {"from", 2}, {"status", 409}},
                                        json::Object{{"action", "download"}, {"delay", 1}}});
  Outcome out = run(20ms);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "к этому архиву привязан другой компьютер: сервер архива ответил HTTP 409");
}

// Separates answers that end the run from those that cost one package. 401 and 403 become the
// run's error and leave no problem; 404, 302 and 500 become a problem of package 2 and the run
// goes on. The redirect is reported as a status and not followed.
TEST_F(RunTest, StatusesOfDownloadsAndAcknowledgements) {
  struct Case {
    json::Object fault;
    std::string error;    // the run's error, "" for none
    std::string problem;  // the problem of package 2, "" for none
    // A refused download of package 2 leaves only package 1 imported, while a 404 lets package 3
    // through as well, so 2. A failed acknowledgement doesn't lower the count: all 3 are in the
    // store by then.
    int64_t imported;
  } cases[] = {
      {{{"action", "download"}, {"id", 2}, {"status", 403}},
       "сервер Molvex отклонил код подключения архива (HTTP 403)",
       "",
       1},
      {{{"action", "download"}, {"id", 2}, {"status", 404}}, "", "сервер архива ответил HTTP 404", 2},
      {{{"action", "download"}, {"id", 2}, {"status", 302}, {"location", "https://127.0.0.1:1/"}},
       "",
       "сервер архива ответил HTTP 302",
       2},
      {{{"action", "ack"}, {"id", 2}, {"status", 500}},
       "",
       "не удалось подтвердить приём: сервер архива ответил HTTP 500",
       3},
      // The page's packages are all on disk before the first acknowledgement.
      {{{"action", "ack"}, {"id", 2}, {"status", 401}},
       "сервер Molvex отклонил код подключения архива (HTTP 401)",
       "",
       3},
  };
  for (const auto& c : cases) {
    molvex::test::TempDir fresh;
    // Each case needs an empty store: packages left from the case before would be skipped and not
    // counted as imported.
    store = archive::Store{fresh.file("store"), fresh.path()};
    setup(test::packages(3), json::Array{c.fault});
    Outcome out = run();
    SCOPED_TRACE(json::compact(c.fault));
    EXPECT_EQ(out.error ? out.error->text() : "", c.error);
    EXPECT_EQ(out.result.Imported, c.imported);
    if (c.problem.empty()) {
      EXPECT_TRUE(out.result.Problems.empty());
    } else {
      ASSERT_EQ(out.result.Problems.size(), 1u);
      EXPECT_EQ(out.result.Problems[0].ID, 2);
      EXPECT_EQ(out.result.Problems[0].Message, c.problem);
    }
    // Holds even where all three packages were imported, because a package that wasn't
    // acknowledged also blocks completion.
    EXPECT_EQ(stateInt("completes"), 0);
  }
}

// The revision folders of the store as they stand on disk.
size_t publishedRevisions(const std::string& root) {
  size_t n = 0;
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty loop and so 0 instead of an
  // exception. Names that begin with a dot, such as the ".import-" stages, are not published
  // revisions.
  for (const auto& e : std::filesystem::directory_iterator(root + "/packages", ec))
    if (!e.path().filename().string().starts_with(".")) ++n;
  return n;
}

// A power cut while an acknowledgement is on its way (the fake holds its
// reply) keeps every package acknowledged so far.
TEST_F(RunTest, PowerCutDuringAnAcknowledgementKeepsEveryAcknowledgedPackage) {
  // With ten packages a page, the held acknowledgements are the third of the first page and the
  // third of the second, so one cut falls in each page.
  setup(test::packages(25), json::Array{json::Object{{"action", "ack"}, {"id", 3}, {"delay", 1}},
                                        json::Object{{"action", "ack"}, {"id", 13}, {"delay", 1}}});
  std::filesystem::create_directories(dir.file("store"));  // the archive folder exists before the pull
  molvex::test::FaultFileSystem faults;
  // Declared after the faults it is given, so it is destroyed before them.
  fs::ScopedFileSystem scope(faults);
  // Written by the cutter thread alone and read only after join(), so it needs no lock.
  std::vector<size_t> kept;
  std::thread cutter([&] {
    for (int64_t ackCalls : {3, 13}) {
      // Waits at most 1000 times 5 ms, about five seconds for each cut, so an acknowledgement that
      // never comes can't hang the join.
      for (int i = 0; i < 1000; ++i) {
        // The fake logs a request when it arrives, before the held reply.
        int64_t seen = 0;
        for (const json::Value& r : server.log())
          if (r.find("body")->asString().find(R"("action":"ack")") != std::string::npos) ++seen;
        if (seen >= ackCalls) break;
        std::this_thread::sleep_for(5ms);
      }
      // The folders are counted straight after the drop, before the run, which goes on meanwhile,
      // has published many more.
      faults.dropUnflushed();
      kept.push_back(publishedRevisions(dir.file("store")));
    }
  });
  Outcome out = run();
  cutter.join();
  ASSERT_FALSE(out.error) << out.error->text();
  ASSERT_EQ(kept.size(), 2u);
  // Lower bounds, because a page is on disk before its first acknowledgement: the first cut may
  // well find 10 folders and the second 20.
  EXPECT_GE(kept[0], 3u);
  EXPECT_GE(kept[1], 13u);
  EXPECT_EQ(out.result.Imported, 25);
  EXPECT_EQ(stateList("acks"), 25u);
  EXPECT_EQ(store.list()->size(), 25u);
}

// A package whose flush fails is a problem and is never acknowledged; the
// others are, and each of them survives a power cut after the pull.
TEST_F(RunTest, FailedFlushesAreNeverAcknowledged) {
  struct Case {
    const char* name;
    std::string match;
    // Counts only folder flushes whose path contains the match. The twelfth staging flush is the
    // second of page two, after ten of page one. The stages lie inside "packages", so "/packages"
    // matches them too: each page makes 10 + 1 flushes, and the 22nd is the one that closes page
    // two.
    int nth;
    // A failed staging flush costs that one package. The flush of "packages" covers the whole
    // page, so its failure costs all ten.
    int64_t failed;
  } cases[] = {
      // Every staging folder is flushed before its page's "packages".
      {"a staging folder of the second page", "/.import-", 12, 1},
      {"\"packages\" after the second page", "/packages", 22, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    molvex::test::TempDir fresh;
    store = archive::Store{fresh.file("store"), fresh.path()};
    setup(test::packages(25));
    std::filesystem::create_directories(fresh.file("store"));
    // New for each case, so the count towards nth starts again. The store folder is made before it
    // and directly, outside the counted calls.
    molvex::test::FaultFileSystem faults;
    fs::ScopedFileSystem scope(faults);
    faults.failCall(fs::Call::SyncFolder, c.nth, EIO, c.match);
    Outcome out = run();
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_EQ(out.result.Failed, c.failed);
    EXPECT_EQ(out.result.Imported, 25 - c.failed);
    EXPECT_EQ(stateInt("completes"), 0);
    std::set<int64_t> refused;
    for (const Problem& p : out.result.Problems) {
      // IDs 11 to 20 are the second page; the failure must not spread to the pages before and
      // after it.
      EXPECT_GE(p.ID, 11);
      EXPECT_LE(p.ID, 20);
      refused.insert(p.ID);
    }
    // A set keeps each ID once, so a package reported twice would make this fall short.
    EXPECT_EQ(refused.size(), static_cast<size_t>(c.failed));
    // Each recorded acknowledgement is a list with the package ID first. One that is no number
    // would become 0, which is not among the refused IDs.
    const json::Array acks = server.state().find("acks")->asArray();
    EXPECT_EQ(acks.size(), static_cast<size_t>(25 - c.failed));
    for (const json::Value& a : acks) EXPECT_FALSE(refused.contains(a.asArray()[0].toInt64().value_or(0)));
    faults.dropUnflushed();
    // More folders than acknowledgements are allowed: a package may reach the disk without being
    // acknowledged, but not the other way round.
    EXPECT_GE(publishedRevisions(fresh.file("store")), acks.size());
  }
}

// A run killed after its renames and before its flush of "packages": the
// next run acknowledges the packages it finds held only once that flush is
// made, so a power cut after it loses none of them.
TEST_F(RunTest, HeldPackagesAreFlushedBeforeTheirAcknowledgement) {
  // A page of 25 puts the whole register in one page, so the flush of "packages" comes once, after
  // all the staging folders.
  setup(test::packages(25), {}, 25);
  std::filesystem::create_directories(dir.file("store"));
  molvex::test::FaultFileSystem faults;
  fs::ScopedFileSystem scope(faults);
  size_t acked = 0, kept = 0;
  // Stays empty unless the hook ran to the end of its run, which is checked before the result is
  // used.
  std::optional<Outcome> next;
  // Folder flushes of the first run: 25 staging folders, then "packages".
  // The first run stops there (its thread held, as by a kill); the next
  // run goes from start to end meanwhile, then the power goes.
  faults.pauseAtCall(fs::Call::SyncFolder, 26, "/packages", [&] {
    // This run finds the renamed folders of the held first run and skips their download, but the
    // server has no acknowledgement for them yet, so it still has to flush and send all 25.
    next = run();
    // Read before the drop, so it is what the server had been told when the power went.
    acked = stateList("acks");
    faults.dropUnflushed();
    kept = publishedRevisions(dir.file("store"));
  });
  Outcome first = run();
  ASSERT_EQ(faults.fired(), 1);
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->error) << next->error->text();
  EXPECT_EQ(next->result.Skipped, 25);
  EXPECT_EQ(acked, 25u);
  EXPECT_EQ(kept, 25u);
  // The first run goes on once the hook returns, and has to finish without error although its
  // packages were acknowledged in the meantime.
  EXPECT_FALSE(first.error) << first.error->text();
}

// A pull begins by rewriting its job record, then commits and acknowledges
// packages. A power cut before the record's folder is flushed leaves the old
// record or the new one, whole; one at the first acknowledgement (after
// that flush and a commit) the new record and every acknowledged package.
TEST_F(RunTest, PowerCutAfterTheJobRecordRewriteKeepsTheRecordAndTheCommittedPackages) {
  // The profile outlives the rows while each row has its own store, so the record is put back to a
  // known state at the start of each row.
  const std::string profile = dir.file("profile");
  const std::string record = storage::jobRecordPath(profile, "archive");
  storage::Settings settings;
  settings.ArchiveServer = server.server();
  FakeClock clock;
  auto acknowledgements = [&] {
    size_t n = 0;
    for (const json::Value& r : server.log())
      if (r.find("body")->asString().find(R"("action":"ack")") != std::string::npos) ++n;
    return n;
  };
  for (bool atAcknowledgement : {false, true}) {
    SCOPED_TRACE(atAcknowledgement ? "at the first acknowledgement" : "before the record's folder flush");
    molvex::test::TempDir fresh;
    store = archive::Store{fresh.file("store"), fresh.path()};
    std::filesystem::create_directories(fresh.file("store"));
    setup(test::packages(5), json::Array{json::Object{{"action", "ack"}, {"id", 1}, {"delay", 1}}});
    storage::JobState previous;
    previous.runId = "before";
    // Writes the old record before the fault file system is in place; its exact bytes are what the
    // first row may find again after the cut.
    ASSERT_TRUE(storage::finishJobWithState(profile, "archive", settings, previous, std::nullopt, clock));
    const std::string old = molvex::test::readTestFile(record);

    molvex::test::FaultFileSystem faults;
    fs::ScopedFileSystem scope(faults);
    std::string seen;
    const size_t earlier = acknowledgements();  // the fake's log goes on from the last row
    size_t acked = 0, kept = 0;
    auto cut = [&] {
      // Counted before the drop. Counted after it, acknowledgements sent since the cut could be
      // held against folders that were dropped.
      acked = acknowledgements() - earlier;
      faults.dropUnflushed();
      seen = molvex::test::readTestFile(record);
      kept = publishedRevisions(fresh.file("store"));
    };
    std::thread cutter;
    if (atAcknowledgement) {
      // Started before the pull, as it has to be waiting when the first acknowledgement arrives.
      // That reply is held by the scripted delay, which gives the cut its moment.
      cutter = std::thread([&] {
        for (int i = 0; i < 1000 && acknowledgements() == earlier; ++i) std::this_thread::sleep_for(5ms);
        cut();
      });
    } else {
      // Set before the record is rewritten: the flush it waits for happens inside
      // beginJobWithState, so this cut comes before the pull itself starts.
      faults.pauseAtCall(fs::Call::SyncFolder, 1, "/jobs", cut);
    }
    storage::JobState running;
    running.runId = "pull";
    // The result is kept until the end of the row, so whatever it holds isn't released before the
    // pull is over.
    auto lock = storage::beginJobWithState(profile, "archive", settings, running, clock);
    ASSERT_TRUE(lock) << lock.error().text();
    Outcome out = run();
    if (cutter.joinable()) cutter.join();
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_TRUE(json::parse(seen).has_value()) << seen;
    // The record is written with a space after the colon, unlike the request bodies that are
    // searched above.
    const bool isNew = seen.find(R"("runId": "pull")") != std::string::npos;
    if (atAcknowledgement) {
      EXPECT_TRUE(isNew) << seen;
      // Without at least one acknowledgement the comparison of kept with acked would pass on 0 and
      // 0.
      EXPECT_GE(acked, 1u);
      EXPECT_GE(kept, acked);
    } else {
      EXPECT_EQ(faults.fired(), 1);
      // Before the folder flush either record may be the one on disk, so both are accepted, but
      // the old one only byte for byte.
      EXPECT_TRUE(isNew || seen == old) << seen;
    }
  }
}

// A pull killed mid-download or at a rename leaves its import stages; the
// next pull's start removes them at once, their lock being free, as young
// as they are, and keeps the stage another live process holds.
TEST_F(RunTest, StagesOfAKilledPullGoAtTheNextStartButNotALiveOnes) {
  struct Case {
    const char* name;
    fs::Call call;
    // The third write to a package file stops the child with a partly written stage; the first
    // rename stops it before anything is published.
    int nth;
    const char* match;
  } cases[] = {
      {"mid-download", fs::Call::Write, 3, "/package.zip"},
      {"at a rename", fs::Call::Rename, 1, "/packages/"},
  };
  // The sweep's look at the temporary folder stays in the test's own.
  struct OwnTemp {
    // An empty TMPDIR is treated like an unset one, so the destructor then removes the variable
    // instead of setting it to nothing.
    std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    explicit OwnTemp(const std::string& folder) {
      std::filesystem::create_directories(folder);
      ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~OwnTemp() { saved.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", saved.c_str(), 1); }
  } temp(dir.file("tmp"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    molvex::test::TempDir fresh;
    store = archive::Store{fresh.file("store"), fresh.path()};
    const std::string packages = fresh.file("store/packages");
    std::filesystem::create_directories(packages);
    setup(test::packages(6));
    // A real process is needed: SIGKILL runs no destructors, so the stages stay behind, while the
    // system frees the locks the process held.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      transport = http::newDefaultClient().value();  // nothing of the parent's threads
      molvex::test::FaultFileSystem faults;
      faults.killAtCall(c.call, c.nth, c.match);
      fs::ScopedFileSystem scope(faults);
      (void)run();
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the kill never comes, the child leaves with exit code 3 and the case stops here. It
    // leaves by _exit, so it doesn't run the destructors of the temporary folders it shares with
    // the parent.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::vector<std::string> left = molvex::test::named(packages, ".import-");
    // Without a stage left behind, the sweep below would have nothing to prove.
    ASSERT_FALSE(left.empty());

    const std::string live = packages + "/.import-" + std::string(26, 'a');
    ASSERT_EQ(::mkdir(live.c_str(), 0700), 0);
    {
      // The lock is held only for the sweep and let go before the next pull, so that the only
      // thing that saves this folder is the lock and not its age.
      molvex::test::OutsideLock held(live);
      ASSERT_TRUE(storage::removePullLeftovers(store.Root));
      EXPECT_EQ(molvex::test::named(packages, ".import-"), std::vector<std::string>{live});
      EXPECT_TRUE(molvex::test::named(packages, ".molvex-removing-").empty());
    }
    Outcome next = run();
    ASSERT_FALSE(next.error) << next.error->text();
    // Six in all, whether the killed pull had published none of them or the next one had to start
    // over.
    EXPECT_EQ(store.list()->size(), 6u);
  }
}

// A new archive whose first package is refused: the folders it made for
// the store are on disk with the good packages.
TEST_F(RunTest, NewArchiveWithADamagedFirstPackageSurvivesAPowerCut) {
  json::Array packages = test::packages(10);
  packages[0].asObject().set("damaged", true);
  setup(packages);
  // The store folder isn't made beforehand here, unlike in the other power-cut tests. The pull has
  // to create and flush it itself; if a parent folder were left unflushed, the cut would take all
  // nine packages with it.
  molvex::test::FaultFileSystem faults;
  fs::ScopedFileSystem scope(faults);
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Imported, 9);
  EXPECT_EQ(out.result.Failed, 1);
  EXPECT_EQ(stateList("acks"), 9u);
  faults.dropUnflushed();
  EXPECT_EQ(publishedRevisions(dir.file("store")), 9u);
  EXPECT_EQ(store.list()->size(), 9u);
}

TEST_F(RunTest, FirstHeartbeatRefusedListsNothing) {
  setup(test::packages(3));
  // The code differs from the server's, so the opening heartbeat is refused and the run ends
  // before its first list request.
  Outcome out = run(300s, "wrong");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "проверка связи с архивом: сервер Molvex отклонил код подключения архива (HTTP 401)");
  EXPECT_EQ(out.result.Seen, 0);
  EXPECT_EQ(stateInt("lists"), 0);
}

TEST_F(RunTest, EmptyRegisterCompletesWithTotalZero) {
  setup({});
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Seen, 0);
  // Completion depends on there being no failure, not on anything having been imported.
  EXPECT_EQ(stateInt("completes"), 1);
  bool sawTotal = false;
  // Both values must come in one report: a total of 0 has to be announced in the processing phase
  // itself.
  for (const auto& p : progress) sawTotal = sawTotal || (p.Phase == "processing" && p.Total == 0);
  EXPECT_TRUE(sawTotal);
}

TEST_F(RunTest, UnavailableAndMismatchedEntriesAreProblemsNeverAcknowledged) {
  json::Array packages = test::packages(4);
  packages[0].asObject().set("unavailable", "missing_protocol");
  // A reason the client doesn't know falls back to the general text about the complete set, while
  // "missing_protocol" has its own. The problems come in register order, and only the fourth
  // package is good.
  packages[1].asObject().set("unavailable", "something_new");
  packages[2].asObject().set("mismatch", true);
  setup(packages);
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Seen, 4);
  EXPECT_EQ(out.result.Imported, 1);
  EXPECT_EQ(out.result.Failed, 3);
  ASSERT_EQ(out.result.Problems.size(), 3u);
  EXPECT_EQ(out.result.Problems[0].Message, "на сервере отсутствует файл протокола");
  EXPECT_EQ(out.result.Problems[1].Message, "на сервере отсутствует полный комплект");
  EXPECT_EQ(out.result.Problems[2].Message, "номер или версия комплекта не совпадают с реестром");
  EXPECT_EQ(stateList("acks"), 1u);
  EXPECT_EQ(stateInt("completes"), 0);
}

TEST_F(RunTest, AtMostOneHundredProblemsKept) {
  json::Array packages = test::packages(150);
  for (auto& p : packages) p.asObject().set("unavailable", "not_archived");
  // At 50 a page the list of problems is full after the second page. The third page's 50 still
  // count as failed, which gives 150 against 100 kept.
  setup(packages, {}, 50);
  Outcome out = run();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.Failed, 150);
  EXPECT_EQ(out.result.Problems.size(), 100u);
}

TEST(DiagnosticTextTest, Cleaning) {
  std::string cyr;
  for (int i = 0; i < 600; ++i) cyr += "ж";
  std::string cut;
  for (int i = 0; i < 512; ++i) cut += "ж";
  // The limit of 512 counts characters, not bytes: each of these letters takes two bytes in UTF-8,
  // so the kept text is 1024 bytes long, plus the ellipsis that marks the cut.
  EXPECT_EQ(diagnosticText(cyr, "code", kToken), cut + "…");
  // Exactly at the limit nothing is cut, so no ellipsis is added.
  EXPECT_EQ(diagnosticText(std::string(512, 'a'), "code", kToken), std::string(512, 'a'));
  // The tab and the newline each become a space, and the one at the end stays, so the text isn't
  // trimmed.
  EXPECT_EQ(diagnosticText("код code-1 и " + kToken + "\tконец\n", "code-1", kToken), "код [скрыто] и [скрыто] конец ");
  EXPECT_EQ(diagnosticText("as is", "", ""), "as is");
}

}  // namespace
}  // namespace molvex::archivepull
