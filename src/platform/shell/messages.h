// The user-facing sentences of the window shell and the page plumbing.
#pragma once

namespace molvex::shell {

// Given for each malformed envelope alike, without naming the part that was wrong.
inline constexpr const char* kMsgBadCall = "некорректный вызов метода приложения";
inline constexpr const char* kMsgCallTooLarge = "слишком большой вызов метода приложения";
// Also the answer to an openURL call whose arguments are not exactly one string.
inline constexpr const char* kMsgBadURL = "можно открыть только ссылки http, https, mailto и tel";
// launchExternal adds a colon and the system's reason when there is one.
inline constexpr const char* kMsgOpenURLFailed = "не удалось открыть ссылку";
// %q: the module's path.
inline constexpr const char* kMsgNoModule = "не удалось открыть окно: не найден модуль окна %q";
// openModule adds the reason after a colon.
inline constexpr const char* kMsgModuleLoad = "не удалось открыть окно: модуль окна %q не загружается";
inline constexpr const char* kMsgModuleOtherBuild =
    "не удалось открыть окно: модуль окна %q от другой сборки программы";
inline constexpr const char* kMsgNoDisplay = "не удалось открыть окно: графический дисплей недоступен";
// What askUI returns to calls still waiting when the loop has ended.
inline constexpr const char* kMsgShellClosed = "окно приложения закрыто";
inline constexpr const char* kMsgDialogOnUIThread = "диалог нельзя открыть из потока окна";
inline constexpr const char* kMsgForeignPage = "вызов из чужой страницы отклонён";
inline constexpr const char* kMsgFolderTitle = "Выбор папки";

}  // namespace molvex::shell
