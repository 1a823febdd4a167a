// The profiles' background jobs: as built here (no launchd), and against the
// fake launchctl with support switched on; a running backup is a real flock
// holding the profile's job lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "backup_schedules_fixture.h"
#include "fakes/fault_fs.h"
#include "platform/fs/fs.h"
#include "storage/backup_profiles.h"
#include "storage/messages.h"

namespace molvex::storage {
namespace {

// This fixture never calls useFakeAgents, so the service sees no job manager: the status says
// unsupported and switching is refused in both directions. Reading the status and saving a new
// time must still succeed, because neither depends on a job being loaded.
TEST_F(BackupSchedulesTest, WithoutBackgroundJobs) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  // An empty id is answered even before a profile exists, while an unknown id such as "nosuch"
  // below is an error.
  auto none = backup.GetBackupProfileBackground(bg, "");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(json::compact(toJSON(*none)), R"({"supported":false,"enabled":false})");

  ASSERT_TRUE(save(*app, {profile("default", copies)}));
  EXPECT_EQ(*backup.GetBackupProfileBackground(bg, "default"), (BackgroundStatus{false, false}));
  EXPECT_EQ(errText(backup.GetBackupProfileBackground(bg, "nosuch")), "профиль резервного копирования не найден");
  for (bool on : {true, false})
    EXPECT_EQ(errText(backup.SetBackupProfileBackground(bg, "default", on)),
              "фоновые задания недоступны: в этой системе Linux не работает пользовательский менеджер служб systemd");
  // A new time moves no job here.
  auto moved = save(*app, {profile("default", copies, "04:30")});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->BackupProfiles[0].ScheduleTime, "04:30");

  auto archive = env.makeApp("archive");
  // The edition is checked ahead of the profiles: the same read with an empty id succeeds in the
  // backup edition.
  EXPECT_EQ(errText(BackupService(*archive).GetBackupProfileBackground(bg, "")),
            "резервное копирование доступно в отдельной программе Molvex");
  EXPECT_EQ(errText(BackupService(*archive).SetBackupProfileBackground(bg, "", true)),
            "резервное копирование доступно в отдельной программе Molvex");
}

// The save is all or nothing. Only office changes its folder, yet the whole file must stay as it
// was, so the running check has to come before the write.
TEST_F(BackupSchedulesTest, SaveThatTouchesARunningProfileWritesNothing) {
  auto app = env.makeApp("backup");
  ASSERT_TRUE(save(*app, {profile("default", copies), profile("office", env.dir.file("office"))}));
  const std::string before = fileText();
  // holdJob returns only after the child has printed "locked", so the lock is surely taken before
  // the next save. The module name comes from backupModuleOrError, which ties the lock to office
  // alone and leaves default free.
  auto running = holdJob(jobs::backupModuleOrError("office").value());

  auto moved = save(*app, {profile("default", copies), profile("office", env.dir.file("elsewhere"))});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), kBusy);
  // Callers can recognise this refusal by errJobRunning and need not compare the text.
  EXPECT_TRUE(moved.error().is(errJobRunning));
  EXPECT_EQ(fileText(), before);
  // A save that leaves the running profile as it is goes through.
  auto other = save(*app, {profile("default", copies, "05:00"), profile("office", env.dir.file("office"))});
  ASSERT_TRUE(other) << other.error().text();
}

TEST_F(BackupAgentsTest, Switching) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  auto none = backup.GetBackupProfileBackground(bg, "");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, (BackgroundStatus{true, false}));

  // An empty access code makes the profile incomplete. That blocks switching on, but switching off
  // still succeeds with nothing loaded, so turning a job off needs no complete profile.
  ASSERT_TRUE(save(*app, {profile("default", copies, "03:00", "")}));
  EXPECT_EQ(errText(backup.SetBackupProfileBackground(bg, "", true)),
            "сначала включите модуль и сохраните адрес, папку и ключ профиля");
  auto off = backup.SetBackupProfileBackground(bg, "", false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(*off, (BackgroundStatus{true, false}));

  ASSERT_TRUE(save(*app, {profile("default", copies)}));
  // The empty id resolves to the profile "default", whose label is then found loaded.
  auto on = backup.SetBackupProfileBackground(bg, "", true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(*on, (BackgroundStatus{true, true}));
  EXPECT_TRUE(fake.loaded(label("default")));
  // Switching on writes RunAtLoad, so launchd starts a first backup as soon as the job is loaded.
  // Jobs rewritten by a save or by maintenance must not carry it.
  EXPECT_NE(fake.loadedDefinition(label("default")).find("RunAtLoad"), std::string::npos);

  {
    // The block bounds the holder's life: at its end the child goes and the lock with it, which
    // lets the same call succeed afterwards.
    auto running = holdJob(jobs::backupModuleOrError("default").value());
    // Clearing the log here makes the empty call list below prove that the refusal comes before
    // launchctl is asked for anything, even a read.
    fake.clearCalls();
    auto refused = backup.SetBackupProfileBackground(bg, "default", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kBusy);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(fake.loaded(label("default")));
  }
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "default", false));
  EXPECT_FALSE(fake.loaded(label("default")));
}

// Three profiles cover three cases: default is loaded and gets a new time, office is loaded and
// later removed, and lab gets a new time but was never switched on.
TEST_F(BackupAgentsTest, SavesMoveAndRemoveLoadedJobs) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  const std::string office = env.dir.file("office"), lab = env.dir.file("lab");
  ASSERT_TRUE(save(*app, {profile("default", copies), profile("office", office), profile("lab", lab)}));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "default", true));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "office", true));

  // A new time rewrites a loaded job without the run at load; a job that is
  // off stays off.
  auto moved =
      save(*app, {profile("default", copies, "04:15"), profile("office", office), profile("lab", lab, "05:00")});
  ASSERT_TRUE(moved) << moved.error().text();
  const std::string def = fake.loadedDefinition(label("default"));
  EXPECT_NE(def.find("<key>Hour</key><integer>4</integer><key>Minute</key><integer>15</integer>"), std::string::npos)
      << def;
  // The definition loaded by the switch did have RunAtLoad, so its absence also shows that the job
  // was really replaced. With it, changing the time would start a backup on the spot.
  EXPECT_EQ(def.find("RunAtLoad"), std::string::npos) << def;
  EXPECT_FALSE(fake.loaded(label("lab")));

  // A removed profile loses its job.
  ASSERT_TRUE(save(*app, {profile("default", copies, "04:15"), profile("lab", lab, "05:00")}));
  EXPECT_FALSE(fake.loaded(label("office")));
  EXPECT_TRUE(fake.loaded(label("default")));
}

// Jobs are changed before the settings file is written, so a failed write must bring them back to
// match the file that remains.
TEST_F(BackupAgentsTest, UnwrittenSettingsPutTheMovedJobsBack) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  const std::string office = env.dir.file("office");
  ASSERT_TRUE(save(*app, {profile("default", copies), profile("office", office, "22:30")}));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "default", true));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "office", true));
  const std::string before = fileText();

  test::FaultFileSystem disk;
  // The failing disk goes in only after the setup, whose saves need a working rename. It is
  // declared before the scope and so outlives it.
  fs::ScopedFileSystem scope(disk);
  disk.failAlways(fs::Call::Rename, EIO, "settings.json");
  // One save asks for both kinds of change: default moves from 03:00 to 04:15 and office is
  // dropped. The put-back therefore has to undo a rewrite and a removal.
  auto moved = save(*app, {profile("default", copies, "04:15")});
  ASSERT_FALSE(moved);
  // One firing shows that the save got as far as the rename and was not turned down earlier for
  // another reason.
  EXPECT_EQ(disk.fired(), 1);
  EXPECT_EQ(fileText(), before);
  const std::string at3 = "<key>Hour</key><integer>3</integer><key>Minute</key><integer>0</integer>";
  // Office has a time other than the 03:00 default, so finding 22:30 proves that its own schedule
  // was restored.
  const std::string at2230 = "<key>Hour</key><integer>22</integer><key>Minute</key><integer>30</integer>";
  ASSERT_TRUE(fake.loaded(label("default")));
  ASSERT_TRUE(fake.loaded(label("office")));
  EXPECT_NE(fake.loadedDefinition(label("default")).find(at3), std::string::npos);
  EXPECT_NE(fake.loadedDefinition(label("office")).find(at2230), std::string::npos);

  // A failing put-back joins its error to the write error.
  fake.script("bootstrap 1 sleep 0\nbootstrap * exit 5\n");
  fake.clearCalls();
  // The rename still fails. The script lets the first bootstrap through and fails the later ones,
  // so the move succeeds and the put-back does not; the newline separates the two joined errors.
  auto again = save(*app, {profile("default", copies, "04:15")});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find('\n'), std::string::npos) << again.error().text();
}

TEST_F(BackupAgentsTest, SwitchingTheModuleOffRemovesItsJobs) {
  // Only the combined edition can switch the backup module off.
  auto app = env.makeApp("combined");
  BackupService backup(*app);
  const std::string office = env.dir.file("office");
  ASSERT_TRUE(save(*app, {profile("default", copies), profile("office", office)}));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "default", true));
  fake.clearCalls();
  // Both profiles stay in the list and only the module flag changes, so a loaded job depends on
  // that flag as well as on its profile.
  auto off = save(*app, {profile("default", copies), profile("office", office)}, false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(fake.loaded(label("default")));
  // The job that was off is only asked about.
  for (const auto& call : fake.calls())
    if (call.size() > 1 && call.back().ends_with(label("office"))) {
      // The print verb only reads a service, so office's job was looked up but neither loaded nor
      // unloaded.
      EXPECT_EQ(call.front(), "print");
    }
}

TEST_F(BackupAgentsTest, MaintenanceRebindsEveryJobOnceItsBackupEnds) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  const std::string office = env.dir.file("office"), lab = env.dir.file("lab");
  ASSERT_TRUE(save(*app, {profile("default", copies), profile("office", office, "21:45"), profile("lab", lab)}));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "default", true));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "office", true));
  const std::string moved = env.dir.file("moved/MolvexBackup");
  std::filesystem::create_directories(env.dir.file("moved"));
  test::writeTestFile(moved, "#!/bin/sh\n");
  const std::string old = env.executable;
  // Changing the path after the jobs were loaded leaves their definitions naming the old program,
  // as if it had been moved on disk.
  env.executable = moved;
  auto pointsAt = [&](const std::string& id, const std::string& exe) {
    // Matching the whole string element keeps a longer path that merely contains this one from
    // passing.
    return fake.loadedDefinition(label(id)).find("<string>" + exe + "</string>") != std::string::npos;
  };

  {
    auto running = holdJob(jobs::backupModuleOrError("office").value());
    // True means that work is left: default was rebound, but office is held by its running backup
    // and keeps the old path. The call after the block returns false once office is done too.
    EXPECT_TRUE(backup.rebindBackupSchedules(bg));
    EXPECT_TRUE(pointsAt("default", moved));
    EXPECT_EQ(fake.loadedDefinition(label("default")).find("RunAtLoad"), std::string::npos);
    EXPECT_TRUE(pointsAt("office", old));
  }
  EXPECT_FALSE(backup.rebindBackupSchedules(bg));
  EXPECT_TRUE(pointsAt("office", moved));
  // Rebinding changes the program path and keeps the profile's own time, here 21:45.
  EXPECT_NE(fake.loadedDefinition(label("office")).find("<key>Hour</key><integer>21</integer>"), std::string::npos);
  // Lab was never switched on, and a rebind must not load it.
  EXPECT_FALSE(fake.loaded(label("lab")));

  // Jobs already right are left alone, and a whole run ends after its pass.
  fake.clearCalls();
  RunBackupScheduleMaintenance(bg, *app, std::chrono::milliseconds(1));
  for (const std::string& verb : fake.verbs()) EXPECT_EQ(verb, "print");
}

TEST_F(BackupAgentsTest, MaintenanceEndsWithItsContext) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  ASSERT_TRUE(save(*app, {profile("default", copies)}));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "default", true));
  auto running = holdJob(jobs::backupModuleOrError("default").value());
  auto ctx = Context::background().withCancel();
  // The thread uses ctx and app by reference, so it must be joined before they go. Put no ASSERT
  // between here and the join: its early return would destroy a joinable std::thread, which
  // terminates the process.
  std::thread maintenance([&] { RunBackupScheduleMaintenance(ctx, *app, std::chrono::hours(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // With an interval of one hour, a maintenance run still waiting has to wake on the cancel, or
  // the join would block for that hour.
  ctx.cancel();
  maintenance.join();
  // Outside the backup edition there is nothing to keep.
  auto archive = env.makeApp("archive");
  fake.clearCalls();
  // The context passed here is never cancelled, so the call has to return by itself.
  RunBackupScheduleMaintenance(bg, *archive);
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace molvex::storage
