// Every sentence of the agent's transport that can reach a user or the web
// client, in one place.
#pragma once

namespace molvex::pelorin::msg {

// Transport.
inline constexpr const char* kHTTPStatus = "Сервер вернул HTTP %d";
// The text of ErrTrailingJSON, which decodeJSON returns only after the first value has parsed.
inline constexpr const char* kTrailingJSON = "после JSON получены лишние данные";
// Also covers input of zero length; decodeJSON reports it before the parser is called.
inline constexpr const char* kEmptyJSON = "нет данных JSON";
// The version handshake appends this directly to its own "failed" text, with no separator added,
// so it has to read as the end of a sentence.
inline constexpr const char* kBadJSONReply = "сервер вернул некорректный JSON";
// For a server's answer; a file being downloaded has its own text, kDownloadTooLarge.
inline constexpr const char* kReplyTooLarge = "ответ сервера превышает допустимый размер";
// Says that a relative path was expected, while kBadRoute says that the path itself is malformed.
inline constexpr const char* kRouteNotRelative = "ожидается относительный путь к API";
inline constexpr const char* kBadRoute = "некорректный путь к API";
inline constexpr const char* kBadBase = "некорректный адрес API";
inline constexpr const char* kBadFGISBase = "некорректный адрес сервера ФГИС";
inline constexpr const char* kEncodeRequest = "не удалось подготовить запрос";
inline constexpr const char* kFormFields = "не удалось подготовить форму ФГИС";
inline constexpr const char* kFormTooLarge = "размер формы ФГИС превышает допустимый предел";
inline constexpr const char* kUploadName = "некорректное имя файла для отправки";
inline constexpr const char* kUploadType = "некорректный формат файла для отправки";
// A mismatch with the declared size, whereas kUploadShort says that the file ended before that
// size was reached.
inline constexpr const char* kUploadSize = "размер файла для ФГИС не совпадает с заявленным";
inline constexpr const char* kUploadShort = "файл для ФГИС закончился раньше заявленного размера";
inline constexpr const char* kBuildRequest = "не удалось создать HTTP-запрос";
inline constexpr const char* kCertificate = "не удалось проверить сертификат сервера";
inline constexpr const char* kSendFailed = "не удалось выполнить защищённый запрос";
inline constexpr const char* kCAFileRead = "не удалось прочитать файл доверенных сертификатов";
inline constexpr const char* kSystemRoots = "не удалось получить системные доверенные сертификаты";
// Differs from kCAFileRead: here the file has no PEM certificates in it, there it could not be
// read.
inline constexpr const char* kNoPEM = "файл доверенных сертификатов не содержит сертификатов PEM";
inline constexpr const char* kBadProxy = "некорректный адрес прокси";
// Names the proxy schemes to the user, so it must change together with the set that is accepted.
inline constexpr const char* kProxyScheme = "укажите HTTP, HTTPS или SOCKS5 прокси";
inline constexpr const char* kDownloadTooLarge = "загружаемый файл превышает допустимый размер";

}  // namespace molvex::pelorin::msg
