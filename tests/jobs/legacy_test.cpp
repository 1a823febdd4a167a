/*
 * Covers the legacy backup calls where they are unsupported: those that would lock, read or change
 * something fail with ErrUnsupported. Preparing a destination still succeeds, and the environment
 * query answers with everything switched off instead of an error.
 */
#include <gtest/gtest.h>

#include "jobs/jobs.h"

namespace molvex::jobs {
namespace {

TEST(LegacyBackup, StubsAnswerUnsupported) {
  Context ctx = Context::background();
  // Waiting for the lock must fail like trying it once, not block.
  for (bool wait : {false, true}) {
    auto lock = lockLegacyBackupRun(wait);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(ErrUnsupported));
  }
  auto state = legacyBackupScheduleState(ctx);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().is(ErrUnsupported));
  EXPECT_EQ(state.error().text(), "фоновые задания доступны на Windows и macOS");
  auto set = setLegacyBackupSchedule(ctx, true);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is(ErrUnsupported));
  auto running = legacyBackupRunning(ctx);
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().is(ErrUnsupported));
  EXPECT_TRUE(prepareBackupSystemDestination("/any/folder"));
  auto config = legacyBackupConfigPath();
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().is(ErrUnsupported));
  BackupEnvironment env = backupEnvironment("/usr/bin/true");
  EXPECT_FALSE(env.SupportsSMB || env.CanUseSystem || env.RequiresAdministrator || env.RequiresInstallation);
  EXPECT_TRUE(env.InstallationPath.empty());

  // A default-constructed schedule has to read as no schedule at all.
  LegacyBackupSchedule empty;
  EXPECT_FALSE(empty.Exists);
  EXPECT_FALSE(empty.Enabled);
  EXPECT_TRUE(empty.At.empty());
  EXPECT_TRUE(empty.Identity.empty());
}

}  // namespace
}  // namespace molvex::jobs
