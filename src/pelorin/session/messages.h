// Every sentence of the session layer: the exchange capture, its redaction
// and the technical details of FGIS requests that can reach the journal or
// the page, the small filler that puts numbers and names into them, the
// refusal of a command that needs a session, the job interface's own texts,
// the version handshake and the sealed copies for support.
#pragma once

#include <string>
#include <string_view>

#include "base/fill.h"

namespace molvex::pelorin::capmsg {

// The mask of every hidden value.
inline constexpr std::string_view kMask = "[скрыто]";
// Appended where a text was cut to its limit (31 bytes).
inline constexpr std::string_view kCutMarker = "\n[Текст сокращён.]";
inline constexpr const char* kNestedCut = "[вложенные данные сокращены]";

// Capture.
inline constexpr const char* kAwaitingReply = "Ожидается ответ ФГИС.";
inline constexpr const char* kNoReplyCancelled = "Ответ ФГИС не получен. Запрос отменён.";
inline constexpr const char* kNoReplyTimeout = "Ответ ФГИС не получен. Истекло время ожидания.";
inline constexpr const char* kNoReplyConnection = "Ответ ФГИС не получен. Ошибка соединения.";
inline constexpr const char* kReplyWithoutBody = "Тело ответа отсутствует.";
inline constexpr const char* kBinaryReply = "Двоичное тело ответа скрыто.";
inline constexpr const char* kOmitted = "Пропущено обменов в начале: %d.";

// Request bodies.
inline constexpr const char* kFormHeader = "Форма multipart/form-data.";
inline constexpr const char* kFormPrivateField = "Поле %s: %s.";
inline constexpr const char* kFormJSONField = "Поле %s:\n%s";
inline constexpr const char* kFormField = "Поле %s: %d байт.";
inline constexpr const char* kFormFile = "Файл в поле %s";
inline constexpr const char* kFormFileSize = ", %d байт";
inline constexpr const char* kNoRequestBody = "Тело запроса отсутствует.";
inline constexpr const char* kRequestTooLarge = "Запрос содержит %d байт JSON. Тело скрыто: превышен предел %d КиБ.";
inline constexpr const char* kRequestBadJSON = "Тело запроса скрыто: не удалось проверить JSON.";

// Reply bodies.
inline constexpr const char* kReplyNotRead = "Тело ответа не прочитано полностью.";
inline constexpr const char* kReplyBadJSON = "Тело скрыто: ответ содержит неполный или некорректный JSON.";
inline constexpr const char* kReplyJSONTooLarge = "Тело JSON скрыто: превышен предел %d КиБ.";
inline constexpr const char* kNoVisibleText = "Ответ не содержит видимого текста.";
inline constexpr const char* kReplyPartial = "\n[Ответ прочитан частично.]";

using molvex::fill;

}  // namespace molvex::pelorin::capmsg

namespace molvex::pelorin::msg {

inline constexpr const char* kNoSession = "подключитесь к нужной лаборатории во ФГИС";

// Jobs: a protocol's row without a result text, and a job stopped while it
// ran (its row and the page's box both say so).
inline constexpr const char* kNoResultText = "Результат по протоколу не получен";
inline constexpr const char* kJobStopped = "Задание остановлено. Проверьте уже выполненные действия";

// Sealed copies for support.
inline constexpr const char* kSealNoKey = "Недоступен открытый ключ поддержки";
inline constexpr const char* kSealFailed = "Не удалось зашифровать запрос для поддержки";

// The version handshake.
inline constexpr const char* kVersionBadAgentVersion =
    "Не удалось определить версию Molvex Pelorin. Установите сборку с указанным номером версии";
inline constexpr const char* kVersionExpired = "Сеанс Molvex истёк. Войдите в Molvex и подключитесь снова";
inline constexpr const char* kVersionForbidden = "Сервер Molvex запретил проверку версии. Обратитесь к администратору";
inline constexpr const char* kVersionNotFound =
    "Проверка версии сервера Molvex недоступна (HTTP 404). Проверьте адрес сервера. Нужна версия от %s для "
    "Molvex 9 или от %s для Molvex 10";
inline constexpr const char* kVersionPolicy =
    "Сервер Molvex не смог прочитать настройку минимальной версии Pelorin. Попросите администратора проверить "
    "файл config/pelorin-minimum.txt";
inline constexpr const char* kVersionTimeout =
    "Сервер Molvex не ответил вовремя. Проверьте подключение и повторите попытку";
inline constexpr const char* kVersionFailed = "Не удалось проверить версию сервера Molvex. ";
inline constexpr const char* kVersionUnconfirmed =
    "Сервер Molvex не подтвердил свою версию. Попросите администратора проверить сервер. Нужна версия от %s для "
    "Molvex 9 или от %s для Molvex 10";
inline constexpr const char* kVersionOutdated =
    "Сервер Molvex %s устарел для Pelorin %s. Попросите администратора обновить сервер до %s или новее";
inline constexpr const char* kVersionIncomplete =
    "Сервер Molvex вернул неполные требования к Pelorin. Обратитесь к администратору";
inline constexpr const char* kVersionAgentTooOld =
    "Установлена Pelorin %s. Сервер Molvex %s требует Pelorin %s или новее. Откройте «О программе» и проверьте "
    "обновления";
inline constexpr const char* kVersionRejected =
    "Сервер Molvex %s отклонил подключение Pelorin %s. Проверьте обновления в разделе «О программе» или "
    "обратитесь к администратору";
inline constexpr const char* kVersionFormat =
    "Сервер Molvex не подтвердил формат ответа system/sync. Обратитесь к администратору";
inline constexpr const char* kVersionDemandGone =
    "Сервер Molvex перестал подтверждать совместимость. Подключитесь заново";

}  // namespace molvex::pelorin::msg
