// Every sentence of the agent's settings and data-folder files that can
// reach a user, in one place.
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

// The final rows of the bridge's jobs.
inline constexpr const char* kJobFinished = "Задание завершено";
inline constexpr const char* kJobUnconfirmed = "Операция не подтверждена";
inline constexpr const char* kJobNoProtocolResult = "По протоколу не получен результат. Проверьте его состояние";

}  // namespace molvex::pelorin::msg
