// The profiles' background jobs in tests: a backup-edition service with
// profiles to save, a running backup as a real flock holding a profile's
// job lock, and the fake launchctl behind the service's agents.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive_env.h"
#include "fakes/child_process.h"
#include "fakes/fake_launchctl.h"
#include "jobs/detail/job.h"
#include "platform/fs/fs.h"
#include "storage/backup_profiles.h"
#include "storage/backup_service.h"

namespace molvex::storage {

inline const std::string kCode(64, 'a');
inline constexpr const char* kBusy = "дождитесь завершения резервного копирования: задание уже выполняется";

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

class BackupAgentsTest : public BackupSchedulesTest {
 protected:
  void SetUp() override { env.useFakeAgents(fake, home); }
  std::string label(const std::string& id) {
    std::string module = jobs::backupModuleOrError(id).value();
    return jobs::jobSpec(std::string(jobs::kBaseIdentifier), module, env.root).value().name;
  }
  test::TempDir dir;
  std::string home = dir.path() + "/home";
  test::FakeLaunchctl fake{dir.path()};
};

}  // namespace molvex::storage
