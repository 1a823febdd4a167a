// Sentences of the HTTP layer that reach users through its callers.
#pragma once

namespace molvex::http::msg {

// Whole sentences with no placeholders, so they can serve as error texts unfilled; inline
// constexpr lets several source files include them without a duplicate definition.
inline constexpr const char* kCertificate = "не удалось проверить сертификат сервера";
inline constexpr const char* kSendFailed = "не удалось выполнить защищённый запрос";
inline constexpr const char* kSystemRoots = "не удалось получить системные доверенные сертификаты";
inline constexpr const char* kNoPEM = "файл доверенных сертификатов не содержит сертификатов PEM";
inline constexpr const char* kBadRequest = "не удалось создать HTTP-запрос";
inline constexpr const char* kBadProxy = "некорректный адрес прокси";
inline constexpr const char* kNoLibrary = "сетевая библиотека libcurl недоступна";
// The version named here repeats the one given at ErrSendOnceUnguarded, so the two have to change
// together.
inline constexpr const char* kSendOnceUnguarded =
    "запрос не отправлен: установленная сетевая библиотека libcurl не может гарантировать его однократную "
    "отправку (нужна версия 7.80 или новее)";

}  // namespace molvex::http::msg
