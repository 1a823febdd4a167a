/*
 * Checks how a backup profile's status is worked out. The module flag is looked at first, then the
 * profile list, then the profile's own fields, and a job record of the same scope replaces the
 * plain ready state. The settings are passed in directly and never saved, so the test edits one
 * object and asks again.
 */
#include <gtest/gtest.h>

#include "storage/messages.h"
#include "storage_fixture.h"

namespace molvex::storage {
namespace {

BackupProfile profile(std::string id, std::string server, std::string code, std::string dir) {
  BackupProfile p;
  p.ID = std::move(id);
  p.ServerURL = std::move(server);
  p.AccessCode = std::move(code);
  p.OutputDir = std::move(dir);
  return p;
}

TEST(BackupProfileStatusTest, FromTheProfileListAndItsRecord) {
  StorageEnv env;
  auto app = env.make("backup");
  Settings s;
  EXPECT_EQ(BackupService(*app).backupProfileStatus(s, "")->state, "disabled");
  EXPECT_EQ(BackupService(*app).backupProfileStatus(s, "")->message, "Модуль выключен на этом компьютере");
  s.BackupEnabled = true;
  EXPECT_EQ(BackupService(*app).backupProfileStatus(s, "")->message, "Добавьте профиль резервного копирования");

  // The empty id picks "default" although "first" stands before it: the message is about the
  // missing folder, while "first" lacks the key.
  s.BackupProfiles = {profile("first", "https://b", "", "/c"), profile("default", "https://b", "k", "")};
  auto def = BackupService(*app).backupProfileStatus(s, "");
  EXPECT_EQ(def->state, "unconfigured");
  EXPECT_EQ(def->message, "Выберите папку резервных копий в настройках сервера");
  EXPECT_EQ(BackupService(*app).backupProfileStatus(s, "first")->message,
            "Сохраните ключ установки Rendix в настройках сервера");
  auto gone = BackupService(*app).backupProfileStatus(s, "nosuch");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(errBackupProfileNotFound));

  // With no profile named "default", the empty id falls to the only one.
  s.BackupProfiles = {profile("p1", "https://b", "k", "/c")};
  auto ready = BackupService(*app).backupProfileStatus(s, "");
  EXPECT_EQ(ready->state, "ready");
  EXPECT_EQ(ready->message, "Резервное копирование готово к запуску");

  // With a record of the profile's scope, the record is shown.
  Settings scope;
  // Server and destination equal p1's address and folder, which is what ties the record to that
  // profile.
  scope.BackupServer = "https://b";
  scope.BackupDestination = "/c";
  JobState done;
  done.status.state = "success";
  done.status.message = "Готово";
  {
    auto lock = coreOf(*app).jobs.begin("backup-p1", scope, {});
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(coreOf(*app).jobs.finish("backup-p1", scope, done, std::nullopt).has_value());
  }
  auto shown = BackupService(*app).backupProfileStatus(s, "p1");
  EXPECT_EQ(shown->state, "success");
  // The finished state was given no time, so this one is filled in when the record is stored.
  EXPECT_EQ(shown->lastSuccessAt, "2026-01-02T03:04:05Z");
}

TEST(EditionDeathTest, UnknownEditionStopsTheProgram) {
  // The environment is built inside the statement because EXPECT_DEATH runs it in a child process.
  EXPECT_DEATH(
      {
        StorageEnv env;
        env.make("pelorin");
      },
      "неизвестная редакция приложения Molvex");
}

}  // namespace
}  // namespace molvex::storage
