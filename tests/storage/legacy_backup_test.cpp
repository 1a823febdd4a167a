// The platform status and the import of the earlier installation: as built
// here (no system mode), and in system mode with jobs on the fake launchctl
// and that installation's interfaces scripted ("config.mv" in a temporary
// folder, its schedule with switch and identity, its running flag and run
// lock).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "backup_schedules_fixture.h"
#include "fakes/setup_keys.h"
#include "platform/fs/fs.h"
#include "storage/legacy_backup.h"
#include "storage/messages.h"
#include "storage/storage.h"

namespace molvex::storage {
namespace {

using json::Array;
using json::Object;

// The refusal a preview and an import both give outside system mode, compared as the whole text.
constexpr const char* kGate = "перенос доступен в установленном системном Rendix при запуске от администратора";
// One text for a file refused as a whole. Faults of a single row name that row instead, as in
// "прежний профиль 1: ...".
constexpr const char* kBroken = "прежняя конфигурация Rendix пуста или повреждена";

// The earlier installation as the import sees it.
struct FakeLegacy {
  // A path, not the contents. The file does not exist until writeConfig makes it.
  std::string config;  // "config.mv"
  std::string userRoot;
  // Enabled at first, so an import has a schedule to move. The setter below changes Enabled, and
  // later reads see it.
  jobs::LegacyBackupSchedule schedule{.Exists = true, .Enabled = true, .At = "02:30", .Identity = "task-7"};
  // The order tells the outcomes apart: {false} is a finished move, {false, true} one that was
  // taken back.
  std::vector<bool> switched;  // every switch of its schedule, in order
  bool running = false;
  int busyTries = 0;  // the run lock is busy this many more times
  // When false the lock answers NotFound, which a waiting run must not confuse with Busy.
  bool installed = true;
  // Compared as an exact string. Left empty, it leaves the folders of these tests prepared.
  std::string unpreparedFolder;
  // Counts calls of the Release handed out, so a test can tell that a lock was given back and how
  // often.
  int lockReleases = 0;

  // The functions hold this and read the fields when called: a test may change a field after the
  // app is made, and the fake must outlive the app. Here it does, being a fixture member while
  // each app is local to a test.
  void install(Collaborators& c) {
    c.legacyBackupConfig = [this]() -> Result<std::string> { return config; };
    c.legacyBackupSchedule = [this](const Context&) -> Result<jobs::LegacyBackupSchedule> { return schedule; };
    c.setLegacyBackupSchedule = [this](const Context&, bool on) -> Result<void> {
      switched.push_back(on);
      schedule.Enabled = on;
      return {};
    };
    c.legacyBackupRunning = [this](const Context&) -> Result<bool> { return running; };
    // Each busy answer uses up one try: with busyTries = 2 two calls get Busy and the third gets
    // the lock. A missing installation is answered first and uses up no try.
    c.legacyBackupLock = [this](bool) -> Result<Release> {
      if (!installed) return fail("прежний Rendix не установлен", ErrorKind::NotFound);
      if (busyTries > 0) {
        --busyTries;
        return fail("занято", ErrorKind::Busy);
      }
      return Release([this] { ++lockReleases; });
    };
    c.prepareBackupSystemDestination = [this](std::string_view folder) -> Result<void> {
      if (folder == unpreparedFolder) return fail("нет доступа", ErrorKind::Permission);
      return {};
    };
    c.userStorageRoot = [this]() -> Result<std::string> { return userRoot; };
  }
};

// Puts the scripted installation under an app in system mode. Tests change legacy or the config
// file between calls, then look at the stored settings, the jobs loaded in the fake launchctl and
// the recorded switches.
class LegacyImportTest : public BackupAgentsTest {
 protected:
  // Neither path is created here: writeConfig makes the folder of the first, and the one test that
  // needs a user root makes the second.
  FakeLegacy legacy{.config = dir.path() + "/legacy/config.mv", .userRoot = dir.path() + "/user/MolvexStorage"};

  std::unique_ptr<App> systemApp() {
    // Set before makeApp, so that the app is built with the fake's functions.
    env.adjust = [this](Collaborators& c) { legacy.install(c); };
    auto app = env.makeApp("backup");
    withSystemBackup(*app, true);
    return app;
  }
  // One row of the old configuration: server and access code travel packed in the setup key, the
  // folder stands beside it in the open. Fields of extra are set last, so they add to these or
  // replace them.
  Object row(const std::string& domain, const std::string& folder, Object extra = {}) {
    Object r{{"conf", test::setupKeyFor(Object{{"domain", domain}, {"key", kCode}})}, {"path", folder}};
    for (const auto& [k, v] : extra) r.set(k, v);
    return r;
  }
  // Replaces the whole file, which also makes the revision of an earlier preview stale when the
  // rows differ.
  void writeConfig(const json::Value& rows) {
    std::filesystem::create_directories(dir.path() + "/legacy");
    test::writeTestFile(legacy.config, json::compact(rows));
  }
  // Present while a move is pending and, marked done, after it finished; a move taken back removes
  // it.
  std::string migrationFile() { return env.root + "/legacy-backup-migration.json"; }
  // Reads the settings through the app again, so a test sees what an import saved and not the list
  // it passed in itself.
  Settings stored(App& app) { return coreOf(app).readProfile().value(); }
};

TEST_F(BackupSchedulesTest, LegacyImportIsOfferedOnlyInSystemMode) {
  for (const char* edition : {"backup", "combined"}) {
    auto app = env.makeApp(edition);
    BackupService backup(*app);
    // Compared as one string, so a renamed, added or reordered field fails here too.
    EXPECT_EQ(json::compact(toJSON(backup.GetBackupPlatformStatus())),
              R"({"supportsSMB":false,"systemMode":false,"canUseSystem":false,"requiresAdministrator":false,)"
              R"("requiresInstallation":false,"legacyImportAvailable":false,"installationPath":""})")
        << edition;
    EXPECT_EQ(errText(backup.PreviewLegacyBackup(bg)), kGate) << edition;
    // This has the length of a real revision, yet the answer is the gate's: the mode is checked
    // before the revision.
    EXPECT_EQ(errText(backup.ImportLegacyBackup(bg, std::string(64, '0'))), kGate) << edition;
    EXPECT_TRUE(backup.pendingLegacyMigration().value().empty());
  }
  // Through the pages' names too.
  auto app = env.makeApp("backup");
  BindingTable table;
  registerStorage(table, *app);
  const std::string p = kBindingPrefix;
  CallContext call{bg};
  auto status = table.dispatch(p + "GetBackupPlatformStatus", Array{}, call);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_FALSE(status->find("systemMode")->asBool());
  auto preview = table.dispatch(p + "PreviewLegacyBackup", Array{}, call);
  EXPECT_EQ(errText(preview), kGate);
  // An empty revision also meets the gate first, not the message about a changed source.
  auto imported = table.dispatch(p + "ImportLegacyBackup", Array{json::Value("")}, call);
  EXPECT_EQ(errText(imported), kGate);
}

// Each refusal already comes from the preview, so a user sees it before an import can be asked
// for.
TEST_F(LegacyImportTest, ConfigurationsThatAreRefused) {
  auto app = systemApp();
  BackupService backup(*app);
  const std::string office = dir.path() + "/office";
  // These rows have no setup key. The expected text is still the one for the whole file, so the
  // count is judged before the rows.
  Array many;
  for (int i = 0; i < 251; ++i) many.push_back(Object{{"path", "/x" + std::to_string(i)}});
  struct Case {
    const char* name;
    json::Value rows;
    std::string want;
  };
  // Row numbers in the texts start at 1. The repeated pair differs in the letter case of the host
  // and a trailing slash, and still counts as the same server and folder, reported at row 2.
  const std::vector<Case> cases = {
      {"251 rows", many, kBroken},
      {"empty array", Array{}, kBroken},
      {"object", Object{}, kBroken},
      {"row that is no object", Array{json::Value("conf")}, kBroken},
      {"same server and folder", Array{row("rendix.example.com", office), row("RENDIX.Example.com", office + "/")},
       "прежний профиль 2 повторяет сервер и папку"},
      {"protected password", Array{row("rendix.example.com", office, Object{{"pathSecret", "AQPSXXUMjz1JIeYDcBqEqM"}})},
       "прежний профиль 1: защищённые Windows пароли доступны только в Windows"},
      {"bad setup key", Array{Object{{"conf", "not a key"}, {"path", office}}},
       "прежний профиль 1: некорректный ключ конфигурации Rendix Sync"},
      {"no folder", Array{row("rendix.example.com", "")},
       "прежний профиль 1: профиль не содержит папку, сервер и код доступа"},
  };
  // One service takes all the cases, so each preview has to read the file anew.
  for (const Case& c : cases) {
    writeConfig(c.rows);
    EXPECT_EQ(errText(backup.PreviewLegacyBackup(bg)), c.want) << c.name;
  }
  // Only a regular file is read.
  std::filesystem::remove(legacy.config);
  // The rows are valid, so the refusal below can come only from the path being a symbolic link.
  writeConfig(Array{row("rendix.example.com", office)});
  std::filesystem::rename(legacy.config, legacy.config + ".real");
  ASSERT_EQ(::symlink((legacy.config + ".real").c_str(), legacy.config.c_str()), 0);
  EXPECT_EQ(errText(backup.PreviewLegacyBackup(bg)), "прежний config.mv должен быть обычным файлом");
  // No file and nothing pending: nothing to offer.
  std::filesystem::remove(legacy.config);
  // The removal took the link and left its target. A missing file is a successful answer with
  // available false, not an error.
  auto none = backup.PreviewLegacyBackup(bg);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->available);
  EXPECT_FALSE(backup.GetBackupPlatformStatus().LegacyImportAvailable);
  EXPECT_TRUE(backup.GetBackupPlatformStatus().SystemMode);
}

TEST_F(LegacyImportTest, PreviewShowsTheRowsAndAnImportNeedsItsRevision) {
  auto app = systemApp();
  BackupService backup(*app);
  const std::string office = dir.path() + "/office", lab = dir.path() + "/lab";
  ASSERT_TRUE(save(*app, {profile("office", office)}));
  // The first row differs from the saved profile in the letter case of host and folder, and is
  // still reported as existing. Its lastSync of 0 means no success yet, so the answer has no
  // lastSuccessAt for it.
  writeConfig(Array{row("Rendix.Example.com", dir.path() + "/OFFICE", Object{{"lastSync", 0}}),
                    row("rendix.example.com", lab, Object{{"lastSync", 1700000000}, {"pathLogin", ""}})});
  EXPECT_TRUE(backup.GetBackupPlatformStatus().LegacyImportAvailable);

  auto preview = backup.PreviewLegacyBackup(bg);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_TRUE(preview->available);
  EXPECT_EQ(preview->revision.size(), 64u);
  EXPECT_EQ(preview->scheduleTime, "02:30");
  // False here although the old schedule is on. APendingMoveHoldsItsProfiles sees true once an
  // import is pending.
  EXPECT_FALSE(preview->scheduleEnabled);
  ASSERT_EQ(preview->profiles.size(), 2u);
  const json::Value answer = toJSON(*preview);
  const json::Value& rows = *answer.find("profiles");
  // The host comes back in lower case, the folder as the row spells it.
  EXPECT_EQ(json::compact(rows.asArray()[0]), R"({"serverUrl":"https://rendix.example.com","outputDir":")" +
                                                  dir.path() +
                                                  R"(/OFFICE","networkPasswordStored":false,"alreadyExists":true})");
  // 1700000000 seconds since the epoch, written as UTC.
  EXPECT_EQ(rows.asArray()[1].find("lastSuccessAt")->asString(), "2023-11-14T22:13:20Z");
  EXPECT_FALSE(rows.asArray()[1].find("alreadyExists")->asBool());
  // Nothing changes what a preview shows but the sources themselves.
  EXPECT_EQ(backup.PreviewLegacyBackup(bg)->revision, preview->revision);

  // The settings text before the refused imports; it must be the same after each of them.
  const std::string before = fileText();
  writeConfig(Array{row("rendix.example.com", lab)});
  EXPECT_EQ(errText(backup.ImportLegacyBackup(bg, preview->revision)),
            "прежний Rendix изменился после предпросмотра, повторно откройте перенос");
  // An empty revision does not skip the check.
  EXPECT_EQ(errText(backup.ImportLegacyBackup(bg, "")),
            "прежний Rendix изменился после предпросмотра, повторно откройте перенос");
  EXPECT_EQ(fileText(), before);
  EXPECT_FALSE(std::filesystem::exists(migrationFile()));
  // A copy of the old program refuses the import.
  legacy.busyTries = 1;
  // The revision is fresh, so only the lock can refuse. One busy try is enough: the preview does
  // not use it up, and the import gives up at once instead of trying again.
  EXPECT_EQ(errText(backup.ImportLegacyBackup(bg, backup.PreviewLegacyBackup(bg)->revision)),
            "прежний Rendix занят копированием или настройкой, дождитесь завершения и повторите перенос");
  EXPECT_EQ(fileText(), before);
}

TEST_F(LegacyImportTest, ImportTakesTheProfilesAndMovesTheSchedule) {
  auto app = systemApp();
  BackupService backup(*app);
  const std::string office = dir.path() + "/office", lab = dir.path() + "/lab";
  // The same server and folder as the first row below: the import must take over this profile, not
  // add a second one.
  ASSERT_TRUE(save(*app, {profile("office", office)}));
  writeConfig(
      Array{row("rendix.example.com", office), row("rendix.example.com", lab, Object{{"lastSync", 1700000000}})});

  auto preview = backup.PreviewLegacyBackup(bg);
  ASSERT_TRUE(preview) << preview.error().text();
  auto imported = backup.ImportLegacyBackup(bg, preview->revision);
  ASSERT_TRUE(imported) << imported.error().text();
  // Only the lab row is new. The office profile is not counted, though its schedule moves as well.
  EXPECT_EQ(imported->imported, 1);
  EXPECT_TRUE(imported->scheduleTransferred);
  EXPECT_EQ(legacy.lockReleases, 1);

  Settings s = stored(*app);
  ASSERT_EQ(s.BackupProfiles.size(), 2u);
  const BackupProfile& kept = s.BackupProfiles[0];
  const BackupProfile& added = s.BackupProfiles[1];
  EXPECT_EQ(kept.ID, "office");
  // The existing profile gets the lock flag too, since the old program may still be copying into
  // its folder.
  EXPECT_TRUE(kept.LegacySyncLock);
  // A profile that was there keeps its own time; the new one takes the old schedule's 02:30.
  EXPECT_EQ(kept.ScheduleTime, "03:00");
  EXPECT_TRUE(added.ID.starts_with("php-")) << added.ID;
  // "php-" and 24 more characters.
  EXPECT_EQ(added.ID.size(), 28u);
  EXPECT_EQ(added.OutputDir, lab);
  EXPECT_EQ(added.AccessCode, kCode);
  EXPECT_TRUE(added.LegacySyncLock);
  EXPECT_EQ(added.ScheduleTime, "02:30");
  EXPECT_NE(fileText().find(R"("legacySyncLock": true)"), std::string::npos);
  EXPECT_EQ(fileText().find(kCode), std::string::npos);  // the code went to the keychain

  // The old schedule is off; the profiles' jobs run at the daily time only.
  EXPECT_EQ(legacy.switched, std::vector<bool>{false});
  for (const BackupProfile* p : {&kept, &added}) {
    ASSERT_TRUE(fake.loaded(label(p->ID))) << p->ID;
    EXPECT_EQ(fake.loadedDefinition(label(p->ID)).find("RunAtLoad"), std::string::npos);
  }
  // A finished move keeps its state, marked done, and that is how the preview below still knows of
  // the transfer.
  auto state = readLegacyMigrationState(env.root).value();
  EXPECT_TRUE(state.done);
  EXPECT_EQ(state.identity, "task-7");
  ASSERT_EQ(state.targets.size(), 2u);
  EXPECT_EQ(state.targets[1].time, "02:30");
  // The row's lastSync becomes the last success of the new profile's job, so its history does not
  // start empty.
  EXPECT_EQ(
      readJobState(env.root, jobs::backupModuleOrError(added.ID).value(), "", Status{}).value().status.lastSuccessAt,
      "2023-11-14T22:13:20Z");

  // Done: a later import changes nothing, and the profiles are free again.
  auto again = backup.PreviewLegacyBackup(bg);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->scheduleTransferred);
  EXPECT_TRUE(backup.ImportLegacyBackup(bg, again->revision));
  // Still the one switch from the first import.
  EXPECT_EQ(legacy.switched.size(), 1u);
  EXPECT_TRUE(backup.SetBackupProfileBackground(bg, "office", false));
}

TEST_F(LegacyImportTest, AFailedMoveSwitchesTheOldScheduleBackOn) {
  auto app = systemApp();
  BackupService backup(*app);
  const std::string office = dir.path() + "/office", lab = dir.path() + "/lab";
  writeConfig(Array{row("rendix.example.com", office), row("rendix.example.com", lab)});
  auto preview = backup.PreviewLegacyBackup(bg);
  ASSERT_TRUE(preview) << preview.error().text();

  fake.clearCalls();
  // The script singles out the first bootstrap and has the others exit 5, so the move breaks
  // between the two profiles' jobs.
  fake.script("bootstrap 1 sleep 0\nbootstrap * exit 5\n");
  auto imported = backup.ImportLegacyBackup(bg, preview->revision);
  ASSERT_FALSE(imported);
  // That text would say the old task stayed off; here it was switched on again.
  EXPECT_EQ(imported.error().text().find("прежнее задание оставлено выключенным"), std::string::npos)
      << imported.error().text();
  // Neither job may stay loaded, or the old schedule and the new jobs would both copy.
  for (const BackupProfile& p : stored(*app).BackupProfiles) EXPECT_FALSE(fake.loaded(label(p.ID))) << p.ID;
  EXPECT_EQ(legacy.switched, (std::vector<bool>{false, true}));
  // The state goes but the two imported profiles stay in the settings, as the next steps rely on.
  EXPECT_FALSE(std::filesystem::exists(migrationFile()));
  EXPECT_TRUE(backup.pendingLegacyMigration().value().empty());

  // An imported profile moved elsewhere keeps its id; importing its old
  // folder again must not give a second profile of that id.
  fake.script("");
  std::vector<BackupProfile> profiles = stored(*app).BackupProfiles;
  ASSERT_EQ(profiles.size(), 2u);
  // Now no profile has the lab folder, so the import takes that row for a new one. The id it
  // derives is the same as before and belongs to this moved profile.
  profiles[1].OutputDir = dir.path() + "/lab-moved";
  ASSERT_TRUE(save(*app, profiles));
  const std::string before = fileText();
  EXPECT_EQ(errText(backup.ImportLegacyBackup(bg, backup.PreviewLegacyBackup(bg)->revision)),
            "повторяется идентификатор профиля резервного копирования");
  EXPECT_EQ(fileText(), before);
}

TEST_F(LegacyImportTest, APendingMoveHoldsItsProfiles) {
  auto app = systemApp();
  BackupService backup(*app);
  const std::string office = dir.path() + "/office", lab = dir.path() + "/lab";
  writeConfig(Array{row("rendix.example.com", office), row("rendix.example.com", lab)});
  // One unready folder out of two is enough to stop the move.
  legacy.unpreparedFolder = lab;
  auto first = backup.ImportLegacyBackup(bg, backup.PreviewLegacyBackup(bg)->revision);
  ASSERT_FALSE(first);
  // The text after the last colon is the fake's own error, passed on.
  EXPECT_EQ(first.error().text(), "папка \"" + lab + "\" не готова для фоновой работы от SYSTEM: нет доступа");
  EXPECT_TRUE(legacy.switched.empty());  // refused before anything moved

  // The import stays pending: its profiles cannot change meanwhile.
  auto pending = backup.pendingLegacyMigration().value();
  // Both profiles are held, also the one whose folder is ready.
  ASSERT_EQ(pending.size(), 2u);
  Settings s = stored(*app);
  const std::string target = pending[0].profileID;
  EXPECT_EQ(errText(backup.SetBackupProfileBackground(bg, target, true)),
            "завершите перенос расписания прежнего Rendix перед изменением этого профиля");
  std::vector<BackupProfile> moved = s.BackupProfiles;
  // A plain save of the settings must not get round the hold either.
  moved[0].ScheduleTime = "06:00";
  EXPECT_EQ(errText(save(*app, moved)), "завершите перенос расписания прежнего Rendix перед изменением этого профиля");
  // Maintenance leaves the targets alone.
  EXPECT_FALSE(backup.rebindBackupSchedules(bg));

  // Once the folder is ready, the next import finishes the move.
  legacy.unpreparedFolder.clear();
  auto preview = backup.PreviewLegacyBackup(bg);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_TRUE(preview->scheduleEnabled);
  auto second = backup.ImportLegacyBackup(bg, preview->revision);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->scheduleTransferred);
  // The first attempt already stored the profiles; this one only moves the schedule.
  EXPECT_EQ(second->imported, 0);
  EXPECT_TRUE(fake.loaded(label(target)));
  EXPECT_TRUE(backup.pendingLegacyMigration().value().empty());
}

TEST_F(LegacyImportTest, AnActiveUserJobOnTheSameFolderRefusesTheImport) {
  // The user's own edition has a profile with a loaded job on the folder.
  std::filesystem::create_directories(legacy.userRoot);
  const std::string office = dir.path() + "/office";
  // Just the id and the folder: this is the user's own root, apart from the app's env.root.
  test::writeTestFile(legacy.userRoot + "/settings.json",
                      json::compact(Object{{"backupProfiles", Array{Object{{"id", "mine"}, {"outputDir", office}}}}}));
  jobs::Agents agents = *env.agents;
  test::writeTestFile(env.executable, "#!/bin/sh\n");
  // Loaded under the user's root, with the module name of the profile "mine". The job is what
  // makes the profile active.
  ASSERT_TRUE(agents.setEnabledAt(bg, "backup-mine", legacy.userRoot, env.executable, "01:00", true, true));

  auto app = systemApp();
  BackupService backup(*app);
  // A folder inside the job's folder, not the same path: nesting counts as use.
  writeConfig(Array{row("rendix.example.com", office + "/daily")});
  const std::string before = fileText();
  // The preview still succeeds, as its revision is needed here; the conflict is found by the
  // import.
  EXPECT_EQ(errText(backup.ImportLegacyBackup(bg, backup.PreviewLegacyBackup(bg)->revision)),
            "папку прежнего Rendix уже использует активное пользовательское задание");
  EXPECT_EQ(fileText(), before);
}

TEST_F(LegacyImportTest, RunsWaitForTheOldProgram) {
  auto app = systemApp();
  BackupService backup(*app);
  // Two busy answers, then the lock: the wait must go on trying after Busy.
  legacy.busyTries = 2;
  auto held = backup.waitLegacyBackupLock(bg);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(legacy.busyTries, 0);
  (*held)();
  // The lock belongs to the caller, who gives it back by calling the Release.
  EXPECT_EQ(legacy.lockReleases, 1);

  // Enough busy answers that the 300 ms run out first. Only the start of the text is compared, as
  // the rest is the reason the wait ended.
  legacy.busyTries = 1000;
  auto ended = bg.withTimeout(std::chrono::milliseconds(300));
  auto waited = backup.waitLegacyBackupLock(ended);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().text().starts_with("ожидание завершения прежнего Rendix: ")) << waited.error().text();

  legacy.installed = false;
  // With no old program there is nothing to wait for, so NotFound counts as success.
  EXPECT_TRUE(backup.waitLegacyBackupLock(bg));

  // A run of an imported profile waits while the old program copies.
  legacy.installed = true;
  legacy.busyTries = 0;
  legacy.schedule.Enabled = false;  // nothing to move: the import is done at once
  writeConfig(Array{row("rendix.example.com", dir.path() + "/office")});
  auto imported = backup.ImportLegacyBackup(bg, backup.PreviewLegacyBackup(bg)->revision);
  ASSERT_TRUE(imported) << imported.error().text();
  // Nothing was transferred, yet the state is done and the profile still carries the lock flag.
  EXPECT_FALSE(imported->scheduleTransferred);
  EXPECT_TRUE(readLegacyMigrationState(env.root).value().done);
  const BackupProfile p = stored(*app).BackupProfiles.at(0);
  ASSERT_TRUE(p.LegacySyncLock);
  legacy.busyTries = 1000;
  // The same text as from the wait itself: the run stops there when its time ends.
  auto run = backup.RunBackupProfile(bg.withTimeout(std::chrono::milliseconds(300)), p.ID, BackupRequest{});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().text().starts_with("ожидание завершения прежнего Rendix: ")) << run.error().text();
}

}  // namespace
}  // namespace molvex::storage
