// The profiles' background jobs: as built here (no launchd), and against the
// fake launchctl with support switched on; a running backup is a real flock
// holding the profile's job lock.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive_env.h"
#include "fakes/child_process.h"
#include "fakes/fault_fs.h"
#include "fakes/fake_launchctl.h"
#include "jobs/detail/job.h"
#include "platform/fs/fs.h"
#include "storage/backup_profiles.h"
#include "storage/messages.h"

namespace molvex::storage {
namespace {

const std::string kCode(64, 'a');
const char* kBusy = "дождитесь завершения резервного копирования: задание уже выполняется";

class BackupSchedulesTest : public ::testing::Test {
 protected:
  ArchiveEnv env;
  Context bg = Context::background();
  std::string copies = env.dir.file("copies");

  BackupProfile profile(const std::string& id, const std::string& folder, const std::string& time = "03:00",
                        const std::string& code = kCode) {
    BackupProfile p;
    p.ID = id;
    p.ServerURL = "https://rendix.example.com";
    p.OutputDir = folder;
    p.AccessCode = code;
    p.ScheduleTime = time;
    return p;
  }
  Result<Settings> save(App& app, std::vector<BackupProfile> profiles, bool backupOn = true) {
    Settings in = *app.GetSettings();
    in.BackupEnabled = backupOn;
    in.BackupProfiles = std::move(profiles);
    in.backupProfilesPresent = true;
    return app.SaveSettings(in);
  }
  std::string fileText() {
    auto t = fs::readFile(env.settingsFile());
    return t ? *t : "";
  }
  // A backup of the module runs: another process holds its job lock, let go
  // when the holder ends (-o keeps it from the holder's child).
  std::unique_ptr<test::ChildProcess> holdJob(const std::string& module) {
    std::filesystem::create_directories(env.root + "/jobs");
    auto holder = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/flock", "-o", env.root + "/jobs/" + module + ".lock", "/bin/sh", "-c", "echo locked; exec sleep 60"});
    EXPECT_EQ(holder->readLine(), "locked");
    return holder;
  }
};

TEST_F(BackupSchedulesTest, WithoutBackgroundJobs) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  auto none = backup.GetBackupProfileBackground(bg, "");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(json::compact(toJSON(*none)), R"({"supported":false,"enabled":false})");

  ASSERT_TRUE(save(*app, {profile("default", copies)}));
  EXPECT_EQ(*backup.GetBackupProfileBackground(bg, "default"), (BackgroundStatus{false, false}));
  EXPECT_EQ(errText(backup.GetBackupProfileBackground(bg, "nosuch")), "профиль резервного копирования не найден");
  for (bool on : {true, false})
    EXPECT_EQ(errText(backup.SetBackupProfileBackground(bg, "default", on)),
              "фоновые задания доступны на Windows и macOS");
  // A new time moves no job here.
  auto moved = save(*app, {profile("default", copies, "04:30")});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->BackupProfiles[0].ScheduleTime, "04:30");

  auto archive = env.makeApp("archive");
  EXPECT_EQ(errText(BackupService(*archive).GetBackupProfileBackground(bg, "")),
            "резервное копирование доступно в отдельной программе Molvex");
  EXPECT_EQ(errText(BackupService(*archive).SetBackupProfileBackground(bg, "", true)),
            "резервное копирование доступно в отдельной программе Molvex");
}

TEST_F(BackupSchedulesTest, SaveThatTouchesARunningProfileWritesNothing) {
  auto app = env.makeApp("backup");
  ASSERT_TRUE(save(*app, {profile("default", copies), profile("office", env.dir.file("office"))}));
  const std::string before = fileText();
  auto running = holdJob(jobs::backupModuleOrError("office").value());

  auto moved = save(*app, {profile("default", copies), profile("office", env.dir.file("elsewhere"))});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), kBusy);
  EXPECT_TRUE(moved.error().is(errJobRunning));
  EXPECT_EQ(fileText(), before);
  // A save that leaves the running profile as it is goes through.
  auto other = save(*app, {profile("default", copies, "05:00"), profile("office", env.dir.file("office"))});
  ASSERT_TRUE(other) << other.error().text();
}

class BackupAgentsTest : public BackupSchedulesTest {
 protected:
  void SetUp() override {
    jobs::Options o;
    o.runner = fake.runner();
    o.homeDir = [home = home]() -> Result<std::string> { return home; };
    o.uid = 501;
    env.agents = std::make_shared<jobs::Agents>(o);
  }
  std::string label(const std::string& id) {
    std::string module = jobs::backupModuleOrError(id).value();
    return jobs::jobSpec(std::string(jobs::kBaseIdentifier), module, env.root).value().name;
  }
  test::TempDir dir;
  std::string home = dir.path() + "/home";
  test::FakeLaunchctl fake{dir.path()};
};

TEST_F(BackupAgentsTest, Switching) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  auto none = backup.GetBackupProfileBackground(bg, "");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, (BackgroundStatus{true, false}));

  ASSERT_TRUE(save(*app, {profile("default", copies, "03:00", "")}));
  EXPECT_EQ(errText(backup.SetBackupProfileBackground(bg, "", true)),
            "сначала включите модуль и сохраните адрес, папку и ключ профиля");
  auto off = backup.SetBackupProfileBackground(bg, "", false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(*off, (BackgroundStatus{true, false}));

  ASSERT_TRUE(save(*app, {profile("default", copies)}));
  auto on = backup.SetBackupProfileBackground(bg, "", true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(*on, (BackgroundStatus{true, true}));
  EXPECT_TRUE(fake.loaded(label("default")));
  EXPECT_NE(fake.loadedDefinition(label("default")).find("RunAtLoad"), std::string::npos);

  {
    auto running = holdJob(jobs::backupModuleOrError("default").value());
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
  EXPECT_EQ(def.find("RunAtLoad"), std::string::npos) << def;
  EXPECT_FALSE(fake.loaded(label("lab")));

  // A removed profile loses its job.
  ASSERT_TRUE(save(*app, {profile("default", copies, "04:15"), profile("lab", lab, "05:00")}));
  EXPECT_FALSE(fake.loaded(label("office")));
  EXPECT_TRUE(fake.loaded(label("default")));
}

TEST_F(BackupAgentsTest, UnwrittenSettingsPutTheMovedJobsBack) {
  auto app = env.makeApp("backup");
  BackupService backup(*app);
  const std::string office = env.dir.file("office");
  ASSERT_TRUE(save(*app, {profile("default", copies), profile("office", office, "22:30")}));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "default", true));
  ASSERT_TRUE(backup.SetBackupProfileBackground(bg, "office", true));
  const std::string before = fileText();

  test::FaultFileSystem disk;
  fs::ScopedFileSystem scope(disk);
  disk.failAlways(fs::Call::Rename, EIO, "settings.json");
  auto moved = save(*app, {profile("default", copies, "04:15")});
  ASSERT_FALSE(moved);
  EXPECT_EQ(disk.fired(), 1);
  EXPECT_EQ(fileText(), before);
  const std::string at3 = "<key>Hour</key><integer>3</integer><key>Minute</key><integer>0</integer>";
  const std::string at2230 = "<key>Hour</key><integer>22</integer><key>Minute</key><integer>30</integer>";
  ASSERT_TRUE(fake.loaded(label("default")));
  ASSERT_TRUE(fake.loaded(label("office")));
  EXPECT_NE(fake.loadedDefinition(label("default")).find(at3), std::string::npos);
  EXPECT_NE(fake.loadedDefinition(label("office")).find(at2230), std::string::npos);

  // A failing put-back joins its error to the write error.
  fake.script("bootstrap 1 sleep 0\nbootstrap * exit 5\n");
  fake.clearCalls();
  auto again = save(*app, {profile("default", copies, "04:15")});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find('\n'), std::string::npos) << again.error().text();
}

}  // namespace
}  // namespace molvex::storage
