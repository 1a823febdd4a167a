// Runs of backup profiles against the fake server: from the window, from
// the backup edition's worker as a real process, and their job records.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "backup/messages.h"
#include "base/process.h"
#include "fakes/child_process.h"
#include "base/quote.h"
#include "fakes/fault_fs.h"
#include "fakes/setup_keys.h"
#include "fakes/test_peers.h"
#include "platform/fs/fs.h"
#include "rendix_server.h"
#include "storage/bindings.h"
#include "storage/messages.h"
#include "storage_fixture.h"
#include "support/tempdir.h"
#include "molvex_test_dirs.h"
#include "molvex_test_exes.h"

namespace molvex::storage {
namespace {

using json::Array;
using json::Object;
using json::Value;

// One entry of the fake server's tree. The fixed mtime keeps a file identical from one setup to
// the next.
Object file(const std::string& path, const std::string& content) {
  return Object{{"path", path}, {"content", content}, {"mtime", 1'700'000'000}};
}

// docs/a.txt, docs/b.txt and a dump BD/db.dump of the given status.
Object threeFiles(const std::string& dump = "fresh") {
  // docs/b.txt is empty and still counts as a file, so a complete run reports three files, the
  // dump included.
  return Object{
      {"accessCode", "code-1"},
      {"tree", Array{file("docs/a.txt", "hello"), file("docs/b.txt", ""), file("BD/db.dump", "dmp")}},
      {"databaseBackup", Object{{"status", dump}, {"createdAt", 1'700'000'000}, {"paths", Array{"BD/db.dump"}}}}};
}

// A missing member and one that is not a string both give "", so an emptiness check on the result
// means "not there" as well.
std::string text(const Object& o, const char* key) {
  const Value* v = o.find(key);
  return v && v->isString() ? v->asString() : "";
}

// Joins the suite's fake server with a storage root of the test's own. A test sets up the server,
// writes the profiles, then makes the App and reads the job record that the run leaves.
class BackupRunsTest : public backup::test::RendixSuite {
 protected:
  StorageEnv env;
  // Initialised from env, so it must be declared after it. The folder lies outside the storage
  // root, where a backup folder would be refused.
  std::string copies = env.dir.file("copies");

  // The root has to exist before writeProfiles puts settings.json into it, since no App has been
  // made at that point.
  void SetUp() override { ASSERT_TRUE(fs::makeDirs(env.root, 0700)); }

  // settings.json as the test writes it: codes in clear, as an older file
  // may hold them, and folders a save on this platform would not produce.
  void writeProfiles(const Array& profiles) {
    test::writeTestFile(env.settingsFile(), json::indented(Object{{"backupProfiles", profiles}}));
  }
  // An empty code leaves the member out altogether, which is a profile without a key and not one
  // with a blank key.
  Object profileJSON(const std::string& id, const std::string& folder, const std::string& code = "code-1") {
    Object p{{"id", id}, {"serverUrl", server_->server()}, {"outputDir", folder}};
    if (!code.empty()) p.set("accessCode", code);
    return p;
  }
  // Reads jobs/<module>.json; the module is "backup" for the profile "default" and "backup-" with
  // the id for others. A missing or unreadable record gives an empty object, so a check that a
  // member is absent means something only beside one that finds a member.
  Object record(const std::string& module = "backup") {
    auto t = fs::readFile(env.root + "/jobs/" + module + ".json");
    if (!t) return {};
    auto v = json::parse(*t);
    return v && v->isObject() ? v->asObject() : Object{};
  }
  bool recordExists(const std::string& module = "backup") { return fs::exists(env.root + "/jobs/" + module + ".json"); }
  // Walks the logged requests and their name and value pairs and returns the last Access-Code
  // seen, or "" when none was sent.
  std::string codeSent() {
    std::string code;
    for (const Value& e : server_->log())
      for (const Value& h : e.find("headers")->asArray())
        if (h.asArray()[0].asString() == "Access-Code") code = h.asArray()[1].asString();
    return code;
  }
};

TEST_F(BackupRunsTest, WindowRunRecordsSuccessThenAStaleDumpAsWarning) {
  server_->setup(threeFiles());
  writeProfiles(Array{profileJSON("default", copies)});
  auto app = env.make("backup");
  BackupService face(*app);
  auto first = face.RunBackup(Context::background(), {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->files, 3);
  EXPECT_EQ(first->downloaded, 3);
  Object ok = record();
  EXPECT_EQ(text(ok, "state"), "success");
  EXPECT_EQ(text(ok, "message"), "Проверено файлов: 3. Загружено: 3.");
  EXPECT_FALSE(text(ok, "lastSuccessAt").empty());
  // A finished record carries no runId; the member belongs to a run in progress.
  EXPECT_EQ(ok.find("runId"), nullptr);
  EXPECT_EQ(codeSent(), "code-1");  // neither hexadecimal nor a key: sent as stored
  struct stat st {};
  ASSERT_EQ(::stat(copies.c_str(), &st), 0);
  // Group and others have no access to the copies, which may hold database dumps.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without this step both records would bear the same time, and the comparison of updatedAt below
  // would fail.
  env.clock.advance(std::chrono::minutes(5));
  server_->setup(threeFiles("stale"));
  auto second = face.RunBackupProfile(Context::background(), "default", {.ForceFreshDump = false});
  ASSERT_TRUE(second) << second.error().text();
  Object warned = record();
  EXPECT_EQ(text(warned, "state"), "warning");
  // The number of downloads is taken from the result, because a second run over an existing copy
  // need not fetch all three files again.
  EXPECT_EQ(text(warned, "message"), "Проверено файлов: 3. Загружено: " + std::to_string(second->downloaded) + ". " +
                                         backup::msg::kWarnStaleDump);
  // A warning is not a success: updatedAt moves on while lastSuccessAt stays at the first run.
  EXPECT_EQ(text(warned, "lastSuccessAt"), text(ok, "lastSuccessAt"));
  EXPECT_NE(text(warned, "updatedAt"), text(ok, "updatedAt"));
  // An empty id is accepted and leads to the same record as "default".
  auto status = face.GetBackupProfileStatus("");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "warning");
  EXPECT_EQ(status->lastSuccessAt, text(ok, "lastSuccessAt"));
}

// A task of the run may still hold a copy of its context when the run has
// ended; what it reports then reaches no freed publisher and no file.
TEST_F(BackupRunsTest, AContextThatOutlivesItsRunReportsNowhere) {
  writeProfiles(Array{profileJSON("default", copies)});
  std::optional<Context> kept;
  // Takes the place of the real run, so no server is needed. It keeps a copy of the context and
  // reports once while the run is still alive.
  env.backupRun = [&](const Context& ctx, std::string_view, std::string_view, std::string_view,
                      const backup::RunOptions&) {
    kept = ctx;
    backup::reportProgress(ctx, backup::BackupProgress{.stage = "files", .done = 1});
    return backup::RunOutcome{};
  };
  auto app = env.make("backup");
  BackupService face(*app);
  ASSERT_TRUE(face.RunBackup(Context::background(), {}));
  ASSERT_TRUE(kept);
  // The run's context is finished once the call returns, even though the caller's background
  // context never ends.
  EXPECT_TRUE(kept->done());
  // The late report goes through the kept copy after the publisher is gone; it must neither touch
  // freed memory nor write.
  backup::reportProgress(*kept, backup::BackupProgress{.stage = "files", .done = 2});
  auto names = fs::current().list(env.root + "/jobs");
  ASSERT_TRUE(names);
  // Covers both reports: the file of the first was removed with the run, and the second made no
  // new one.
  for (const std::string& n : *names) EXPECT_EQ(n.find(".progress-"), std::string::npos) << n;
}

TEST_F(BackupRunsTest, ConfigurationProblemsAndRefusedStarts) {
  server_->setup(threeFiles());
  // Three profiles for three outcomes: one without a code, one with its folder inside the storage
  // root, and a good one for the group runs and the lock.
  writeProfiles(Array{profileJSON("default", copies, ""), profileJSON("inside", env.root + "/copies"),
                      profileJSON("group", copies + "-group")});
  auto app = env.make("backup");
  BackupService face(*app);
  const std::string needKey = "сохраните ключ установки Rendix в настройках сервера";

  // A window run only returns the problem; a scheduled one records it.
  EXPECT_EQ(errText(face.RunBackupProfile(Context::background(), "default", {})), needKey);
  EXPECT_FALSE(recordExists());
  // The last argument marks the run as scheduled. Nobody is there to read the returned error, so
  // the record has to carry it.
  EXPECT_EQ(errText(face.runBackupProfile(Context::background(), "default", {}, true)), needKey);
  EXPECT_EQ(text(record(), "state"), "error");
  EXPECT_EQ(text(record(), "message"), needKey);

  // A folder inside the storage root is refused and recorded.
  EXPECT_EQ(errText(face.RunBackupProfile(Context::background(), "inside", {})),
            "выберите папку резервного копирования вне хранилища приложения");
  // Unlike the missing key, this refusal is recorded for a run from the window too.
  EXPECT_EQ(text(record("backup-inside"), "state"), "error");
  EXPECT_EQ(text(record("backup-inside"), "message"), "выберите папку резервного копирования вне хранилища приложения");

  // A group run whose folder changed since the page started it.
  ASSERT_TRUE(face.RunBackupProfile(Context::background(), "group", {}));
  const std::string before = *fs::readFile(env.root + "/jobs/backup-group.json");
  // The server matches and the folder does not; one difference is enough to refuse.
  BackupRequest group{.ExpectedServerURL = server_->server(), .ExpectedOutputDir = copies + "-elsewhere"};
  EXPECT_EQ(errText(face.RunBackupProfile(Context::background(), "group", group)),
            "Подключение изменилось после запуска группы.");
  // An empty expected folder next to a given server counts as a mismatch, not as "do not check".
  // Only the plain request with neither value, as used above, skips the comparison.
  group.ExpectedOutputDir = "";
  EXPECT_EQ(errText(face.RunBackupProfile(Context::background(), "group", group)),
            "Подключение изменилось после запуска группы.");
  // A group run that is refused leaves the earlier record byte for byte, so the last real result
  // stays visible.
  EXPECT_EQ(*fs::readFile(env.root + "/jobs/backup-group.json"), before);
  group.ExpectedOutputDir = copies + "-group";
  EXPECT_TRUE(face.RunBackupProfile(Context::background(), "group", group));

  EXPECT_EQ(errText(face.RunBackupProfile(Context::background(), "nobody", {})),
            "профиль резервного копирования не найден");
  EXPECT_EQ(errText(face.GetBackupProfileStatus("nobody")), "профиль резервного копирования не найден");

  // Another process holds the profile's job lock.
  test::ChildProcess holder(
      {"/usr/bin/flock", env.root + "/jobs/backup-group.lock", "sh", "-c", "echo held; sleep 30"});
  // The shell prints "held" after flock has taken the lock, so reading the line guarantees that
  // the run below finds it busy.
  ASSERT_EQ(holder.readLine(), "held");
  auto busy = face.RunBackupProfile(Context::background(), "group", {});
  EXPECT_EQ(errText(busy), "задание уже выполняется");
  // The page text is not enough for code that must tell a busy job from a failure, so the error's
  // identity is checked too. The test on busy comes first, because a success has no error to ask.
  EXPECT_TRUE(!busy && busy.error().is(errJobRunning));
}

// A stored code that no save could have written is refused as damaged,
// before any request, by a run and by the connection check.
// A storage root whose file system refuses locks, after a run killed
// there while it still had them: its "running" record is no longer the
// last word. Every status and every start, by hand or scheduled, says why
// no run can go there, naming the root; the record says so too.
TEST_F(BackupRunsTest, AStorageRootWithoutLocksSaysSoInTheRecordAndTheStatus) {
  server_->setup(threeFiles());
  writeProfiles(Array{profileJSON("default", copies)});
  // The same id, server and folder as the profile written above, so the record left behind belongs
  // to this very connection.
  const Settings scope =
      jobSettings(BackupProfile{.ID = "default", .ServerURL = server_->server(), .OutputDir = copies});
  {
    JobState running;
    running.status.message = "Выполняется резервное копирование";
    running.runId = "KILLEDRUNKILLEDRUNKILLEDRU";
    // Taken on the real file system, because the refusal of locks is switched on only afterwards.
    // The lock ends with the block while the record goes on saying "running".
    auto lock = beginJobWithState(env.root, "backup", scope, running, env.clock);
    ASSERT_TRUE(lock) << lock.error().text();
  }  // killed: the lock goes with it
  const std::string why = msg::fill(
      "файловая система хранилища приложения %s не поддерживает блокировки файлов, без которых нельзя запускать "
      "задания и сохранять настройки",
      {goQuote(env.root)});
  test::FaultFileSystem faults;
  faults.withoutLocks();
  // Declared after faults and so destroyed before it: the normal file system is back before the
  // faulty one goes away.
  fs::ScopedFileSystem scoped(faults);
  auto app = env.make("backup");
  BackupService face(*app);
  auto shown = face.GetBackupProfileStatus("default");
  ASSERT_TRUE(shown) << shown.error().text();
  // Nobody can tell whether the run still lives when locks cannot be asked, so the status gives
  // the reason instead of the stale "running".
  EXPECT_EQ(shown->state, "error");
  EXPECT_EQ(shown->message, why);

  // The same outcome for a start by hand and a scheduled one; the second round also finds the
  // record the first one wrote.
  for (bool scheduled : {false, true}) {
    SCOPED_TRACE(scheduled);
    auto run = scheduled ? face.runBackupProfile(Context::background(), "default", {}, true)
                         : face.RunBackup(Context::background(), {});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(), why);
    // The kind survives next to the readable text, so a caller can tell an unsupported file system
    // from a busy job.
    EXPECT_TRUE(run.error().isKind(ErrorKind::Unsupported));
    Object rec = record();
    EXPECT_EQ(text(rec, "state"), "error");
    EXPECT_EQ(text(rec, "message"), why);
    // The killed run's id is gone, so the old run can no longer be taken for the current one.
    EXPECT_EQ(rec.find("runId"), nullptr);
    auto status = face.GetBackupProfileStatus("default");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "error");
    EXPECT_EQ(status->message, why);
  }
  EXPECT_EQ(server_->log().size(), 0u);
}

// The code travels in the Access-Code header, where a CR LF would end the header line. A run and a
// connection check both stop before that.
TEST_F(BackupRunsTest, DamagedStoredCodesAreRefusedBeforeAnyRequest) {
  server_->setup(threeFiles());
  const std::string damaged =
      "сохранённый код доступа Rendix Sync повреждён: сохраните ключ установки Rendix в настройках сервера заново";
  struct Case {
    const char* name;
    std::string code;
    std::string error;
  };
  // "CR LF alone" must be reported as damage and not as a missing key, so the code is not trimmed
  // to nothing first.
  const std::vector<Case> cases = {
      {"CR LF inside", "code\r\n-1", damaged}, {"CR LF after", "code-1\r\n", damaged}, {"CR LF alone", "\r\n", damaged},
      {"a tab inside", "code\t-1", damaged},   {"DEL inside", "code\x7f-1", damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProfiles(Array{profileJSON("default", copies, c.code)});
    auto app = env.make("backup");
    BackupService face(*app);
    // The log is compared with its size before the case, which covers the run and the check
    // together.
    const size_t requests = server_->log().size();
    EXPECT_EQ(errText(face.RunBackupProfile(Context::background(), "default", {})), c.error);
    EXPECT_EQ(errText(face.CheckBackupConnection(Context::background(), "default", "", "")), c.error);
    EXPECT_EQ(server_->log().size(), requests);
  }
}

// A folder no save lets through, read from the settings file: the save's
// own text, recorded, and nothing sent or made.
TEST_F(BackupRunsTest, AStoredFolderWithAControlCharacterGivesTheSavesText) {
  server_->setup(threeFiles());
  const std::string control = "путь к папке резервного копирования содержит управляющий символ";
  struct Case {
    const char* name;
    std::string folder;
    std::string error;
  };
  // The last row breaks two rules at once and shows their order: the path must be full before its
  // characters are looked at.
  const std::vector<Case> cases = {
      {"a tab inside", copies + "\tx", control},
      {"a line feed inside", copies + "\nx", control},
      {"an escape inside", copies + "\x1bx", control},
      {"relative with a tab", "copies\tx", "укажите полный путь к папке резервного копирования"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProfiles(Array{profileJSON("default", c.folder)});
    auto app = env.make("backup");
    BackupService face(*app);
    const size_t requests = server_->log().size();
    EXPECT_EQ(errText(face.RunBackupProfile(Context::background(), "default", {})), c.error);
    EXPECT_EQ(text(record(), "state"), "error");
    EXPECT_EQ(text(record(), "message"), c.error);
    EXPECT_EQ(server_->log().size(), requests);
    // The refusal comes before the backup folder would be made, so nothing appears on disk under
    // the odd name.
    EXPECT_FALSE(fs::exists(c.folder));
  }
}

TEST_F(BackupRunsTest, ShareFolderIsRefusedAfterTheServersLockIsFree) {
  writeProfiles(Array{profileJSON("default", "\\\\Files\\copies\\lab")});
  auto app = env.make("backup");
  BackupService face(*app);
  // flock creates its lock file but not the folder around it, and no run has made jobs yet.
  ASSERT_TRUE(fs::makeDirs(env.root + "/jobs", 0700));
  const std::string lock = env.root + "/jobs/" + backupShareLockName("\\\\files\\copies") + ".lock";
  // The lock name depends on the server alone, without regard to case. The two shares here differ
  // and still get one name, so runs to one server wait for each other.
  EXPECT_EQ(backupShareLockName("\\\\Files\\copies"), backupShareLockName("\\\\FILES\\other"));
  const std::string released = env.dir.file("released");
  // The holder keeps the lock for one second and creates the marker just before letting go. If the
  // marker exists when the run returns, the run has waited for the lock.
  test::ChildProcess holder({"/usr/bin/flock", lock, "sh", "-c", "echo held; sleep 1; touch " + released});
  ASSERT_EQ(holder.readLine(), "held");
  // After the wait the share path itself is refused, since on this platform a share must be
  // reached through a mounted folder.
  EXPECT_EQ(errText(face.RunBackup(Context::background(), {})), "используйте путь к смонтированной сетевой папке");
  EXPECT_TRUE(fs::exists(released)) << "the run did not wait for the other run on that server";
  EXPECT_EQ(text(record(), "state"), "error");
  EXPECT_EQ(text(record(), "message"), "используйте путь к смонтированной сетевой папке");
}

// A profile saved from a setup key whose code is not 64 hexadecimal digits
// runs with that code and passes the check with the stored code.
TEST_F(BackupRunsTest, ProfileSavedFromASetupKeyRunsWithItsCode) {
  server_->setup(threeFiles());
  auto app = env.make("backup");
  // The domain is the fake server's own address and port, so the saved profile leads back to it.
  const std::string key =
      test::setupKeyFor(Object{{"domain", "127.0.0.1:" + std::to_string(server_->port())}, {"key", "code-1"}});
  Settings in = *app->GetSettings();
  BackupProfile p;
  p.ID = "default";
  p.OutputDir = copies;
  // The whole setup key goes into the code field and no server is given; the save takes both the
  // address and the code from the key.
  p.AccessCode = key;
  in.BackupProfiles = {p};
  auto saved = app->SaveSettings(in);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->BackupProfiles[0].ServerURL, server_->server());
  // The keychain holds the bare code and not the setup key it came in.
  EXPECT_EQ(env.keychain->items().begin()->second, "code-1");

  BackupService face(*app);
  // Three ways to check: all from the stored profile, the stored code with its server named, and
  // the key alone with no profile.
  EXPECT_TRUE(face.CheckBackupConnection(Context::background(), "default", "", ""));
  EXPECT_TRUE(face.CheckBackupConnection(Context::background(), "default", server_->server(), ""));
  EXPECT_TRUE(face.CheckBackupConnection(Context::background(), "", "", key));
  auto run = face.RunBackup(Context::background(), {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(codeSent(), "code-1");
  EXPECT_EQ(text(record(), "state"), "success");
}

// The calls as the pages make them: names, arguments and reply shapes.
TEST_F(BackupRunsTest, BoundCallsAnswerThePagesShapes) {
  server_->setup(threeFiles());
  writeProfiles(Array{profileJSON("default", copies)});
  auto app = env.make("backup");
  BindingTable table;
  registerStorage(table, *app);
  CallContext call{Context::background()};
  // Goes through the binding table by full name, so names, argument decoding and JSON replies are
  // tested along with the methods.
  auto callApp = [&](const std::string& method, Array args) {
    return table.dispatch(kBindingPrefix + method, args, call);
  };

  auto run = callApp("RunBackupProfile", Array{"default", Object{{"fullVerification", true}}});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(backup::test::number(run->find("files")), 3);
  EXPECT_EQ(backup::test::number(run->find("downloaded")), 3);
  EXPECT_EQ(run->find("databaseBackup")->find("status")->asString(), "fresh");
  // A null argument counts as a request with defaults, whereas a string in its place is refused
  // below.
  auto again = callApp("RunBackup", Array{Value()});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(errText(callApp("RunBackup", Array{"fast"})), "некорректные данные запроса модуля");

  auto status = callApp("GetBackupProfileStatus", Array{"default"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->find("state")->asString(), "success");
  EXPECT_NE(status->find("lastSuccessAt"), nullptr);

  const std::string key =
      test::setupKeyFor(Object{{"domain", "127.0.0.1:" + std::to_string(server_->port())}, {"key", "code-1"}});
  auto server = callApp("ReadBackupSetupKey", Array{key});
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(server->asString(), server_->server());
  auto checked = callApp("CheckBackupConnection", Array{"default", "", ""});
  ASSERT_TRUE(checked) << checked.error().text();
  // A method without a result answers null, so success shows in the absence of an error.
  EXPECT_TRUE(checked->isNull());
  auto background = callApp("GetBackupProfileBackground", Array{"default"});
  ASSERT_TRUE(background);
  // The page gets a plain "not supported" here, while switching the job on fails below with the
  // reason.
  EXPECT_EQ(json::compact(*background), R"({"supported":false,"enabled":false})");
  EXPECT_EQ(errText(callApp("SetBackupProfileBackground", Array{"default", true})),
            "фоновые задания недоступны: в этой системе Linux не работает пользовательский менеджер служб systemd");
}

// Starts the backup edition's executable as a separate process, so locks and records are shared
// between processes as in real use.
class BackupWorkerTest : public BackupRunsTest {
 protected:
  // The executable is looked for before the rest is set up. A build without the backup edition
  // skips these tests, whereas a configured but missing file fails them with a hint.
  void SetUp() override {
#ifndef MOLVEX_BACKUP_EXE
    GTEST_SKIP() << "no backup edition in this build";
#else
    exe = MOLVEX_BACKUP_EXE;
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0) << "build MolvexBackup first: " << exe;
#endif
    BackupRunsTest::SetUp();
    // The worker trusts the fake through SSL_CERT_FILE, set by the suite.
    ASSERT_NE(::getenv("SSL_CERT_FILE"), nullptr);
    ::setenv("LSAN_OPTIONS",
             ("suppressions=" + std::string(MOLVEX_SOURCE_DIR) + "/tests/platform/shell/lsan.supp").c_str(), 1);
  }
  // The module chooses the backup profile; --profile, despite its name, carries the storage root.
  std::vector<std::string> worker(const std::string& module) {
    return {exe, "--worker", module, "--profile", env.root};
  }
  ProcessResult runWorker(const std::string& module) {
    // The limit keeps a worker that hangs from holding up the whole test run.
    auto r = runProcess(Context::background().withTimeout(std::chrono::minutes(2)), worker(module));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ProcessResult{};
  }
  std::string exe;
};

TEST_F(BackupWorkerTest, WorkerRunsTheProfileOfItsModule) {
  server_->setup(threeFiles());
  writeProfiles(Array{profileJSON("default", copies), profileJSON("office", copies + "-office")});
  // "backup" leads to the profile "default" and "backup-office" to "office", and each writes a
  // record of its own.
  for (const std::string module : {"backup", "backup-office"}) {
    ProcessResult r = runWorker(module);
    ASSERT_TRUE(r.success()) << module << ": " << r.err;
    Object rec = record(module);
    EXPECT_EQ(text(rec, "state"), "success") << module;
    EXPECT_EQ(text(rec, "message"), "Проверено файлов: 3. Загружено: 3.") << module;
    EXPECT_FALSE(text(rec, "lastSuccessAt").empty()) << module;
  }
  // Looks at the copy on disk, so that the success in the record is not the only evidence.
  EXPECT_EQ(test::readTestFile(copies + "-office/docs/a.txt"), "hello");
  // A module whose profile was removed ends quietly.
  EXPECT_TRUE(runWorker("backup-gone").success());
}

TEST_F(BackupWorkerTest, SecondWorkerLeavesTheRunAloneAndAKilledRunShowsAsInterrupted) {
  Object setup = threeFiles();
  // The delayed answer to getFiles holds the first worker inside its run long enough for the
  // second to start and for the kill.
  setup.set("faults", Array{Object{{"action", "getFiles"}, {"delay", 20}}});
  server_->setup(setup);
  writeProfiles(Array{profileJSON("default", copies)});
  test::ChildProcess first(worker("backup"));
  // Wait for the running record of the first worker.
  std::string runId;
  // Waits up to 30 seconds, 600 rounds of 50 ms. Until the record exists record() gives an empty
  // object, so the loop simply goes on.
  for (int i = 0; i < 600 && runId.empty(); ++i) {
    Object rec = record();
    if (text(rec, "state") == "running") runId = text(rec, "runId");
    if (runId.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(runId.empty());
  const std::string running = *fs::readFile(env.root + "/jobs/backup.json");

  ProcessResult second = runWorker("backup");
  // A worker that finds its job busy ends with success, so the scheduler sees no failure; a run
  // from the window gets errJobRunning instead.
  EXPECT_TRUE(second.success()) << second.err;
  // The second worker left the file byte for byte, so the first run's id and state are still its
  // own.
  EXPECT_EQ(*fs::readFile(env.root + "/jobs/backup.json"), running);

  auto app = env.make("backup");
  BackupService face(*app);
  EXPECT_EQ(face.GetBackupProfileStatus("default")->state, "running");
  // SIGKILL gives the worker no chance to write a result. The record goes on saying "running", but
  // the system drops the lock together with the process.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.stop();
  auto status = face.GetBackupProfileStatus("default");
  ASSERT_TRUE(status);
  // A "running" record whose lock is free means an interrupted run. The status works this out when
  // asked, with no new run needed.
  EXPECT_EQ(status->state, "error");
  EXPECT_EQ(status->message, "Предыдущий запуск прервался до сохранения результата");
}

}  // namespace
}  // namespace molvex::storage
