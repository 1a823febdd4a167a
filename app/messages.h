// The user-facing sentences of the entry point.
#pragma once

namespace molvex::app {

inline constexpr const char* kMsgUnknownEdition = "неизвестный режим приложения %s";  // %s: the quoted edition
inline constexpr const char* kMsgDataFolder = "определение каталога данных";
inline constexpr const char* kMsgNotAbsolute = "%s должен содержать абсолютный путь";  // %s: variable name
inline constexpr const char* kMsgNoConfigHome = "не заданы ни $XDG_CONFIG_HOME, ни $HOME";
inline constexpr const char* kMsgNoPage = "встроенная страница %s не найдена";
inline constexpr const char* kMsgNoExecutable = "не удалось определить путь к исполняемому файлу приложения";
inline constexpr const char* kMsgAbout = "О программе";

}  // namespace molvex::app
