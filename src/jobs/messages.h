// The sentences of the background-job package, kept together so that review
// and tests see every text in one place. Wrapping prefixes are followed by
// ": " and the cause.
#pragma once

namespace molvex::jobs::msg {

inline constexpr const char* kUnsupported = "фоновые задания доступны на Windows и macOS";
// Where launchd is missing and no systemd user manager answers.
inline constexpr const char* kNoUserManager =
    "фоновые задания недоступны: в этой системе Linux не работает пользовательский менеджер служб systemd";
// backupModuleOrError gives this, with the kind Invalid, for an id such as "Abc" or "-a" that the
// pattern refuses.
inline constexpr const char* kBadProfileID = "некорректный идентификатор профиля резервного копирования";
inline constexpr const char* kUnknownModule = "неизвестный модуль фонового задания";
// The form named here is the one validBackupTime holds to: "07:30" passes, "7:30" and "24:00" do
// not.
inline constexpr const char* kBadBackupTime = "укажите время резервного копирования в формате ЧЧ:ММ";
inline constexpr const char* kBadBackupSchedule = "некорректное расписание резервного копирования";
inline constexpr const char* kNeedAbsolutePath = "требуется абсолютный путь";
inline constexpr const char* kExecutableMissing = "исполняемый файл приложения недоступен";
// One sentence for several causes in the systemd agent: HOME unset, relative or too long, or a
// folder option that yields nothing usable.
inline constexpr const char* kNoHome = "не удалось определить домашнюю папку пользователя";
inline constexpr const char* kCannotStart = "не удалось запустить системную команду";

// Wrapping prefixes.
inline constexpr const char* kProfileFolder = "каталог профиля";
inline constexpr const char* kExecutablePath = "путь к приложению";
inline constexpr const char* kCheck = "проверка задания launchd";
inline constexpr const char* kEnable = "включение задания launchd";
inline constexpr const char* kBootstrap = "регистрация задания launchd";
inline constexpr const char* kBootout = "отключение задания launchd";
inline constexpr const char* kReadDefinition = "чтение определения задания launchd";
inline constexpr const char* kWriteDefinition = "запись определения задания launchd";
inline constexpr const char* kRestoreDefinition = "восстановление определения задания launchd";
inline constexpr const char* kRemoveUnconfirmed = "удаление неподтверждённого задания launchd";
inline constexpr const char* kRemoveDefinition = "удаление определения задания launchd";

// The same steps on the units of the user's systemd manager.
inline constexpr const char* kUnitCheck = "проверка задания systemd";
inline constexpr const char* kUnitEnable = "включение задания systemd";
// Covers a daemon-reload wherever the agent runs it: before a timer is enabled, after earlier
// files are put back and after a removal.
inline constexpr const char* kUnitReload = "регистрация задания systemd";
inline constexpr const char* kUnitDisable = "отключение задания systemd";
// A missing file gets this prefix only when an enabled job is rebound; an install takes it as "no
// earlier definition".
inline constexpr const char* kUnitReadDefinition = "чтение определения задания systemd";
inline constexpr const char* kUnitWriteDefinition = "запись определения задания systemd";
// For earlier bytes that could not be written back. Where no file existed before,
// kUnitRemoveUnconfirmed applies instead.
inline constexpr const char* kUnitRestoreDefinition = "восстановление определения задания systemd";
// Undoing a file that was not there before means deleting it, and this marks that deletion
// failing; kUnitRemoveDefinition belongs to removing the job itself.
inline constexpr const char* kUnitRemoveUnconfirmed = "удаление неподтверждённого задания systemd";
inline constexpr const char* kUnitRemoveDefinition = "удаление определения задания systemd";

}  // namespace molvex::jobs::msg
