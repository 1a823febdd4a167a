// Every sentence of the agent's settings, journal, transport and bridge that
// can reach a user or the web client, in one place.
#pragma once

namespace molvex::pelorin::msg {

// Settings and data-folder files.
inline constexpr const char* kProxyProtocol = "Выберите протокол прокси HTTP, HTTPS или SOCKS5";
inline constexpr const char* kProxyHost = "Укажите доменное имя, IPv4 или IPv6 прокси без порта";
inline constexpr const char* kProxyPort = "Укажите порт прокси от 1 до 65535";
inline constexpr const char* kCAFileNotAbsolute = "Укажите полный путь к файлу сертификатов PEM";
inline constexpr const char* kCAFileMissing = "Файл сертификатов PEM недоступен";
inline constexpr const char* kAllowedOrigins = "В списке источников укажите HTTPS-адреса без пути и параметров";
inline constexpr const char* kLegacyProxy = "Некорректный адрес прокси в прежних настройках";
inline constexpr const char* kSettingsType = "некорректный файл настроек: поле %s имеет неверный тип";

// Reconciliation journal.
inline constexpr const char* kReceiptsNoProfile = "Не задан профиль или организация для журнала сверки";
inline constexpr const char* kReceiptsCreate = "Не удалось создать журнал сверки";
inline constexpr const char* kReceiptsBusy = "Для этого подключения уже выполняется операция";
inline constexpr const char* kReceiptsOpen = "Не удалось открыть журнал сверки";
inline constexpr const char* kReceiptsRead = "Не удалось прочитать журнал сверки. Проверьте незавершённые операции";
inline constexpr const char* kReceiptsSave = "Не удалось сохранить журнал сверки";

// Transport.
inline constexpr const char* kHTTPStatus = "Сервер вернул HTTP %d";
inline constexpr const char* kTrailingJSON = "после JSON получены лишние данные";
inline constexpr const char* kEmptyJSON = "нет данных JSON";
inline constexpr const char* kBadJSONReply = "сервер вернул некорректный JSON";
inline constexpr const char* kReplyTooLarge = "ответ сервера превышает допустимый размер";
inline constexpr const char* kRouteNotRelative = "ожидается относительный путь к API";
inline constexpr const char* kBadRoute = "некорректный путь к API";
inline constexpr const char* kBadBase = "некорректный адрес API";
inline constexpr const char* kEncodeRequest = "не удалось подготовить запрос";
inline constexpr const char* kFormFields = "не удалось подготовить форму ФГИС";
inline constexpr const char* kFormTooLarge = "размер формы ФГИС превышает допустимый предел";
inline constexpr const char* kUploadName = "некорректное имя файла для отправки";
inline constexpr const char* kUploadType = "некорректный формат файла для отправки";
inline constexpr const char* kUploadSize = "размер файла для ФГИС не совпадает с заявленным";
inline constexpr const char* kUploadShort = "файл для ФГИС закончился раньше заявленного размера";
inline constexpr const char* kBuildRequest = "не удалось создать HTTP-запрос";
inline constexpr const char* kCertificate = "не удалось проверить сертификат сервера";
inline constexpr const char* kSendFailed = "не удалось выполнить защищённый запрос";
inline constexpr const char* kCAFileRead = "не удалось прочитать файл доверенных сертификатов";
inline constexpr const char* kSystemRoots = "не удалось получить системные доверенные сертификаты";
inline constexpr const char* kNoPEM = "файл доверенных сертификатов не содержит сертификатов PEM";
inline constexpr const char* kBadProxy = "некорректный адрес прокси";
inline constexpr const char* kProxyScheme = "укажите HTTP, HTTPS или SOCKS5 прокси";
inline constexpr const char* kDownloadTooLarge = "загружаемый файл превышает допустимый размер";

// Bridge.
inline constexpr const char* kForbidden = "локальное подключение запрещено";
inline constexpr const char* kBadCommand = "Некорректная команда агента";
inline constexpr const char* kUnknownCommand = "неизвестная команда Pelorin";
inline constexpr const char* kWaitStop = "дождитесь остановки локального моста";
inline constexpr const char* kLoopbackOnly = "локальный мост должен слушать только петлевой адрес";
inline constexpr const char* kBadFGISBase = "некорректный адрес сервера ФГИС";
inline constexpr const char* kSessionClosed = "сеанс Pelorin уже закрыт";
inline constexpr const char* kUpdating = "Pelorin устанавливает обновление. Повторите после перезапуска";
inline constexpr const char* kBusy = "дождитесь завершения текущего задания Pelorin";
inline constexpr const char* kNoSession = "подключитесь к нужной лаборатории во ФГИС";
inline constexpr const char* kFGISExpired = "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение";
inline constexpr const char* kMolvexExpired = "Сессия Molvex завершена. Войдите в Molvex и повторите подключение";

}  // namespace molvex::pelorin::msg
