// Module names of the background jobs: "archive", "backup" (the backup
// profile "default") and "backup-" + a profile id, and the daily time of a
// backup agent. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::jobs {

inline constexpr std::string_view kArchiveModule = "archive";
inline constexpr std::string_view kDefaultProfileID = "default";

// ^[a-z0-9][a-z0-9-]{0,62}$, written out by hand.
bool validBackupID(std::string_view id);

// The profile a backup module names: "backup" gives "default", "backup-" +
// id gives the id when it is valid and not "default"; otherwise nothing.
std::optional<std::string> backupProfileID(std::string_view module);

// The module of a profile: "backup" for "default", else "backup-" + id;
// nothing for an id that breaks the pattern.
std::optional<std::string> backupModule(std::string_view id);

// backupModule with the sentence for a refused id
// ("некорректный идентификатор профиля резервного копирования").
Result<std::string> backupModuleOrError(std::string_view id);

// Exactly "HH:MM" from "00:00" to "23:59": no one-digit parts, no seconds,
// no surrounding space.
bool validBackupTime(std::string_view value);

}  // namespace molvex::jobs
