// The sentences of the background-job package, kept together so that review
// and tests see every text in one place. Wrapping prefixes are followed by
// ": " and the cause.
#pragma once

namespace molvex::jobs::msg {

inline constexpr const char* kUnsupported = "фоновые задания доступны на Windows и macOS";
inline constexpr const char* kBadProfileID = "некорректный идентификатор профиля резервного копирования";
inline constexpr const char* kUnknownModule = "неизвестный модуль фонового задания";
inline constexpr const char* kBadBackupTime = "укажите время резервного копирования в формате ЧЧ:ММ";
inline constexpr const char* kBadBackupSchedule = "некорректное расписание резервного копирования";
inline constexpr const char* kNeedAbsolutePath = "требуется абсолютный путь";
inline constexpr const char* kExecutableMissing = "исполняемый файл приложения недоступен";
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

}  // namespace molvex::jobs::msg
