// Every sentence of the local bridge that can reach the web client, in one
// place.
#pragma once

namespace molvex::pelorin::msg {

// Bridge.
inline constexpr const char* kForbidden = "локальное подключение запрещено";
inline constexpr const char* kBadCommand = "Некорректная команда агента";
inline constexpr const char* kUnknownCommand = "неизвестная команда Pelorin";
inline constexpr const char* kWaitStop = "дождитесь остановки локального моста";
inline constexpr const char* kLoopbackOnly = "локальный мост должен слушать только петлевой адрес";
inline constexpr const char* kSessionClosed = "сеанс Pelorin уже закрыт";
inline constexpr const char* kUpdating = "Pelorin устанавливает обновление. Повторите после перезапуска";
inline constexpr const char* kBusy = "дождитесь завершения текущего задания Pelorin";
// The page's session ended because FGIS or the laboratory server answered 401.
inline constexpr const char* kFGISSessionEnded = "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение";
inline constexpr const char* kMolvexSessionEnded = "Сессия Molvex завершена. Войдите в Molvex и повторите подключение";
// A job stopped before its handler started.
inline constexpr const char* kStoppedBeforeStart = "Задание остановлено до начала обработки";

}  // namespace molvex::pelorin::msg
