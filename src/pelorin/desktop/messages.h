// Every sentence of the window service that can reach a user, in one place:
// settings and data-folder files, the journal and its files, the exchange
// files, the proxy password store and the window's bindings.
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

// The service, its journal and its settings.
inline constexpr const char* kDesktopClosing = "Приложение завершает работу";
inline constexpr const char* kDesktopAwaitUpdate = "Дождитесь завершения обновления";
inline constexpr const char* kDesktopJournalUnreadable = "Не удалось прочитать локальный журнал";
inline constexpr const char* kDesktopIndexFailed =
    "Не удалось полностью обработать историю обмена с ФГИС. Проверьте доступ к папке exchanges. В старых файлах "
    "могли остаться открытые запросы";
inline constexpr const char* kDesktopJournalUnsaved = "Не удалось сохранить локальный журнал";
inline constexpr const char* kDesktopExchangesUnsaved = "Запись добавлена в журнал. Не удалось сохранить обмен с ФГИС";
inline constexpr const char* kDesktopExchangesUnpruned = "Не удалось очистить прежние данные обмена с ФГИС";
inline constexpr const char* kDesktopOldSecretKept =
    "Настройки сохранены. Не удалось удалить прежний пароль прокси из системного хранилища";

// Journal files.
inline constexpr const char* kArchiveNoDialog = "Выбор файла недоступен";

// Window bindings.
inline constexpr const char* kBindingBadArguments = "Некорректные данные запроса Pelorin";

// The updater: its phases, their texts and its refusals.
inline constexpr const char* kUpdatesBuildDisabled = "В этой сборке проверка обновлений недоступна.";
inline constexpr const char* kUpdatesUnreadable =
    "Не удалось прочитать настройку проверки обновлений. Сохраните её заново.";
inline constexpr const char* kUpdatesChecking = "Проверяем наличие обновлений…";
inline constexpr const char* kUpdatesAvailable = "Доступно обновление.";
inline constexpr const char* kUpdatesCurrent = "Установлена последняя версия.";
inline constexpr const char* kUpdatesDownloading = "Скачиваем и проверяем пакет…";
inline constexpr const char* kUpdatesWaiting = "Обновление готово. Дожидаемся завершения обмена с ФГИС.";
inline constexpr const char* kUpdatesInstalling = "Подготавливаем установку обновления.";
inline constexpr const char* kUpdatesRestarting = "Перезапускаем Pelorin.";
inline constexpr const char* kUpdatesNotSaved = "Не удалось сохранить настройку проверки обновлений";
inline constexpr const char* kUpdatesReconfirm = "Проверьте доступную версию и подтвердите обновление ещё раз";
inline constexpr const char* kUpdatesTempFolder = "Не удалось создать временную папку для обновления";
inline constexpr const char* kUpdatesProxyBlocked = "Для проверки обновлений восстановите доступ к прокси в настройках";
// A service without an updater.
inline constexpr const char* kUpdatesNoUpdater = "Проверка обновлений недоступна.";
inline constexpr const char* kUpdatesNoCheck = "Проверка обновлений недоступна";
inline constexpr const char* kUpdatesNoInstall = "Обновление недоступно";

// Exchange files and clearing the journal.
inline constexpr const char* kExchangesTooLarge = "Превышен размер файла обмена";
inline constexpr const char* kExchangesNotExchanges = "Файл обмена не является списком обменов с ФГИС";
inline constexpr const char* kExchangesUnsealed = "Не удалось защитить часть истории обмена";
inline constexpr const char* kExchangesUnreadable = "Не удалось прочитать сохранённый обмен с ФГИС";
inline constexpr const char* kExchangesGone = "Запись больше не доступна в журнале";
inline constexpr const char* kExchangesArchiveOpen = "Сначала закройте архив журнала";
inline constexpr const char* kExchangesChanged =
    "Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз";
inline constexpr const char* kExchangesFolderUnlisted = "Не удалось открыть папку обмена. Журнал сохранён";
inline constexpr const char* kExchangesJournalUncleared = "Не удалось очистить файл журнала";
inline constexpr const char* kExchangesFilesLeft =
    "Записи удалены. Часть файлов обмена осталась на диске. Проверьте доступ к папке exchanges и повторите очистку";

// The proxy password store.
// The items live in the Secret Service of the desktop session, so the
// failure texts name the system password store.
inline constexpr const char* kSecretPutFailed = "Не удалось сохранить пароль прокси в системном хранилище паролей";
inline constexpr const char* kSecretGetFailed = "Не удалось прочитать пароль прокси из системного хранилища паролей";
inline constexpr const char* kSecretDeleteFailed = "Не удалось удалить пароль прокси из системного хранилища паролей";

}  // namespace molvex::pelorin::msg
