/*
 * Turns profile ids into module names and back, and checks the daily time, by plain character
 * tests with no shared state. Both directions rest on validBackupID and treat the default profile
 * apart. So a valid id has one module name, and a round trip gives the same id back.
 */
#include "jobs/modules.h"

#include "jobs/messages.h"

namespace molvex::jobs {

bool validBackupID(std::string_view id) {
  if (id.empty() || id.size() > 63) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> backupProfileID(std::string_view module) {
  if (module == "backup") return std::string(kDefaultProfileID);
  constexpr std::string_view prefix = "backup-";
  if (!module.starts_with(prefix)) return std::nullopt;
  std::string_view id = module.substr(prefix.size());
  // "backup-default" is refused although "default" fits the pattern: that profile is already named
  // by "backup".
  if (id == kDefaultProfileID || !validBackupID(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> backupModule(std::string_view id) {
  if (id == kDefaultProfileID) return std::string("backup");
  if (!validBackupID(id)) return std::nullopt;
  return "backup-" + std::string(id);
}

Result<std::string> backupModuleOrError(std::string_view id) {
  auto module = backupModule(id);
  if (!module) return fail(msg::kBadProfileID, ErrorKind::Invalid);
  return *module;
}

bool validBackupTime(std::string_view value) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (value.size() != 5 || value[2] != ':') return false;
  // The size test came first, so indexes up to 4 exist.
  if (!digit(value[0]) || !digit(value[1]) || !digit(value[3]) || !digit(value[4])) return false;
  int hour = (value[0] - '0') * 10 + (value[1] - '0');
  int minute = (value[3] - '0') * 10 + (value[4] - '0');
  return hour <= 23 && minute <= 59;
}

}  // namespace molvex::jobs
