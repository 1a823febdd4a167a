// The description of one job and its launchd property list. Internal to the jobs
// package (tests include it); pure functions except jobExecutable, which
// looks at the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::jobs {

// One job: its label (launchd's label, the stem of the systemd unit
// names), module, cleaned absolute profile folder, the daily time ("HH:MM",
// empty for the default "03:00"; not used for the archive) and whether it
// starts only by its schedule.
struct JobSpec {
  std::string name;
  std::string module;
  std::string profile;
  std::string at;
  bool calendarOnly = false;
};

inline constexpr std::string_view kDefaultBackupTime = "03:00";
inline constexpr int kArchiveInterval = 300;

// Paths longer than this are refused; no file system takes them anyway.
inline constexpr size_t kMaxPathBytes = 4096;

// Non-empty, absolute, valid UTF-8, no control character; the result is
// cleaned lexically (symbolic links are not resolved).
// Error: "требуется абсолютный путь".
Result<std::string> cleanAbsolutePath(std::string_view text);

// base "." module "." 24 hex digits of SHA-256 of the cleaned profile folder.
std::string jobLabel(std::string_view base, std::string_view module, std::string_view cleanedProfile);

// Errors: "неизвестный модуль фонового задания", "каталог профиля: %w".
Result<JobSpec> jobSpec(std::string_view base, std::string_view module, std::string_view profile);

// The cleaned executable path, which must name an existing regular file
// after following links. Errors: "путь к приложению: %w",
// "исполняемый файл приложения недоступен".
Result<std::string> jobExecutable(std::string_view path);

// XML character data: & < > " ' tab LF CR as entities, invalid UTF-8 and
// characters XML does not allow as U+FFFD.
std::string escapeXMLText(std::string_view text);

// base, with ".backup" or ".archive" for the executables of those editions.
std::string bundleIdentifier(std::string_view base, std::string_view executable);

// The 13-line template with its seven "%s" places (527 bytes).
extern const std::string_view kDefinitionTemplate;

// The property list of spec starting executable; base gives the bundle
// identifier.
std::string launchDefinition(const JobSpec& spec, std::string_view executable, std::string_view base);

}  // namespace molvex::jobs
