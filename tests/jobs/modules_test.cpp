/*
 * Checks the mapping between backup profile ids and module names in both directions, and the
 * format of a backup time. The id "default" pairs with plain "backup"; other valid ids follow
 * "backup-".
 */
#include "jobs/modules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace molvex::jobs {
namespace {

TEST(BackupModules, ProfileIDOfModule) {
  struct Case {
    std::string module;
    std::optional<std::string> id;
  };
  // An id may have 63 characters but not 64. It may hold hyphens but not start with one, so
  // "backup-0-9" passes and "backup--x" does not.
  const Case cases[] = {
      {"backup", "default"},
      {"backup-office", "office"},
      {"backup-a", "a"},
      {"backup-0-9", "0-9"},
      {"backup-" + std::string(63, 'x'), std::string(63, 'x')},
      {"backup-" + std::string(64, 'x'), std::nullopt},
      {"backup-default", std::nullopt},
      {"backup-", std::nullopt},
      {"backup--x", std::nullopt},
      {"backup-Office", std::nullopt},
      {"backup-of_fice", std::nullopt},
      {"backup-офис", std::nullopt},
      {"archive", std::nullopt},
      {"backups", std::nullopt},
      {"Backup", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backupProfileID(c.module), c.id) << c.module;
}

TEST(BackupModules, ModuleOfProfileID) {
  EXPECT_EQ(backupModule("default"), "backup");
  EXPECT_EQ(backupModule("office-2"), "backup-office-2");
  EXPECT_EQ(backupModule("-x"), std::nullopt);
  EXPECT_EQ(backupModule(""), std::nullopt);
  EXPECT_EQ(backupModule("A"), std::nullopt);

  // Same mapping, but a refused id yields an error with a message instead of an empty optional.
  EXPECT_EQ(backupModuleOrError("default").value(), "backup");
  auto bad = backupModuleOrError("Bad_ID");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "некорректный идентификатор профиля резервного копирования");
}

TEST(BackupModules, validBackupTime) {
  // Exactly five characters, from 00:00 to 23:59. "+3:00" has the right length and colon, yet a
  // number parser that accepts signs would let it through.
  const std::pair<const char*, bool> cases[] = {
      {"00:00", true}, {"23:59", true},  {"03:00", true},     {"12:30", true},   {"24:00", false},  {"23:60", false},
      {"3:00", false}, {"03:0", false},  {"03:00:00", false}, {" 03:00", false}, {"03:00 ", false}, {"", false},
      {"0300", false}, {"03-00", false}, {"ab:cd", false},    {"+3:00", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(validBackupTime(value), ok) << value;
}

}  // namespace
}  // namespace molvex::jobs
