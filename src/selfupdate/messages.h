// Sentences of the updater that reach users, in one place.
#pragma once

namespace molvex::selfupdate::msg {

// The feed and the check.
inline constexpr const char* kFeedURL = "Укажите HTTPS-адрес файла обновления Pelorin без учётных данных и параметров";
inline constexpr const char* kKey = "Некорректный публичный ключ обновлений Pelorin";
inline constexpr const char* kCurrentVersion = "Некорректная текущая версия Pelorin";
inline constexpr const char* kFeedTooLarge = "Описание обновления Pelorin превышает допустимый размер";
inline constexpr const char* kFeedFormat = "Описание обновления Pelorin имеет неверный формат";
inline constexpr const char* kFeedSignature = "Подпись описания обновления Pelorin не подтверждена";
inline constexpr const char* kFeedContents = "Подписанное описание обновления Pelorin содержит неверные сведения";
inline constexpr const char* kNoPlatformPackage = "Обновление Pelorin для этой платформы недоступно";

// What the strict reader says; callers put their own sentence in its place.
inline constexpr const char* kJSONNotUTF8 = "Описание обновления должно быть в UTF-8";
inline constexpr const char* kJSONInvalid = "Неверный JSON в описании обновления";

// Requests.
inline constexpr const char* kFeedSubject = "описание обновления";
inline constexpr const char* kPackageSubject = "пакет обновления";
inline constexpr const char* kRequestBuild = "Не удалось подготовить запрос обновления Pelorin";
inline constexpr const char* kFeedNotYet = "Описание обновления Pelorin пока недоступно (HTTP 404)";
inline constexpr const char* kRedirect =
    "Сервер обновлений Pelorin вернул перенаправление. Требуется прямой HTTPS-адрес";
inline constexpr const char* kStatus = "Не удалось получить %s Pelorin (HTTP %d)";
inline constexpr const char* kCancelled = "Загрузка обновления Pelorin отменена";
inline constexpr const char* kTimedOut = "Истекло время ожидания обновления Pelorin";
inline constexpr const char* kTransfer = "Не удалось загрузить %s Pelorin по HTTPS";

// The download.
inline constexpr const char* kNotConfirmed = "Пакет обновления Pelorin не подтверждён";
inline constexpr const char* kNoFolder = "Не указан каталог для пакета обновления Pelorin";
inline constexpr const char* kSizeMismatch = "Размер пакета обновления Pelorin не совпадает с подписанным описанием";
inline constexpr const char* kTempFolder = "Не удалось создать временный каталог для обновления Pelorin";
inline constexpr const char* kTempFile = "Не удалось создать временный файл обновления Pelorin";
inline constexpr const char* kInterrupted = "Загрузка обновления Pelorin прервалась до получения полного файла";
inline constexpr const char* kDigestMismatch =
    "Контрольная сумма пакета обновления Pelorin не совпадает с подписанным описанием";
inline constexpr const char* kSync = "Не удалось сохранить пакет обновления Pelorin на диск";
inline constexpr const char* kClose = "Не удалось закрыть файл обновления Pelorin";

}  // namespace molvex::selfupdate::msg
