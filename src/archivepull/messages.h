// Sentences of the archive pull that reach the job status and the pages.
#pragma once

namespace molvex::archivepull::msg {

// The client and its requests.
inline constexpr const char* kNoServer = "укажите адрес сервера архива";
inline constexpr const char* kBadAccessCode = "укажите действительный код доступа архива";
inline constexpr const char* kNoDevice = "не удалось определить архивный компьютер";
inline constexpr const char* kNotHTTPS = "укажите адрес сервера Molvex по HTTPS";
inline constexpr const char* kRequestBuild = "не удалось сформировать запрос архива";
inline constexpr const char* kConnect = "не удалось соединиться с сервером архива";
// A printf-style pattern: %d takes the HTTP status as an int, so a reworded text must keep exactly
// one. The same holds for the next one.
inline constexpr const char* kStatusRefused = "сервер Molvex отклонил код подключения архива (HTTP %d)";
inline constexpr const char* kStatusOther = "сервер архива ответил HTTP %d";
inline constexpr const char* kNotConfirmed = "сервер не подтвердил операцию архива";
inline constexpr const char* kHeartbeatUpgrade =
    "на сервере лаборатории требуется обновление Molvex для подключения архивного компьютера";
inline constexpr const char* kHeartbeatOtherDevice = "к этому архиву привязан другой компьютер";
// Names the step and not a failure, so it needs the cause beside it to make sense to a user. The
// register request, the two temporary ZIP steps and the reading of the local archive are worded
// the same way.
inline constexpr const char* kHeartbeat = "проверка связи с архивом";
inline constexpr const char* kBadDeviceReply = "сервер вернул недопустимое подтверждение архивного компьютера";
inline constexpr const char* kListRequest = "запрос реестра архива";
inline constexpr const char* kBadPage = "сервер вернул недопустимую страницу реестра архива";
inline constexpr const char* kBadItem = "сервер вернул недопустимую запись реестра архива";
inline constexpr const char* kBadUnavailable = "сервер вернул недопустимую недоступную запись архива";
inline constexpr const char* kNotZIP = "сервер вернул ответ другого типа вместо архивного ZIP";
// The limit is spelled out in the text, so it has to be edited by hand if the size allowed for a
// ZIP changes.
inline constexpr const char* kZIPTooLarge = "размер ZIP превышает 1 ГиБ";
inline constexpr const char* kTempCreate = "создание временного ZIP";
inline constexpr const char* kTempWrite = "запись временного ZIP";
inline constexpr const char* kBrokenZIP = "сервер вернул повреждённый архивный ZIP";
// Four manifest failures are kept apart: invalid content, no such entry, an entry that cannot be
// opened and one that cannot be read.
inline constexpr const char* kBadManifest = "недопустимый manifest.json в архивном ZIP";
inline constexpr const char* kNoManifest = "в архивном ZIP отсутствует manifest.json";
inline constexpr const char* kManifestOpen = "не удалось открыть manifest.json";
inline constexpr const char* kManifestRead = "не удалось прочитать manifest.json";
// Concerns the package's number or version against the register; a differing source identifier has
// its own sentence next.
inline constexpr const char* kIdentityMismatch = "номер или версия комплекта не совпадают с реестром";
inline constexpr const char* kSourceMismatch = "идентификатор источника комплекта не совпадает с реестром";

// The run.
inline constexpr const char* kKnownRevisions = "чтение местного архива";
// Unlike the server-side reasons below, this one is about a package accepted earlier whose ZIP on
// this computer is missing or unavailable.
inline constexpr const char* kBrokenLocal = "локальный ZIP ранее принятого комплекта отсутствует или недоступен";
// Ends in a colon and a space because the reason is appended directly; trimming it would run the
// two together.
inline constexpr const char* kAckFailed = "не удалось подтвердить приём: ";
inline constexpr const char* kHidden = "[скрыто]";
inline constexpr const char* kMissingFile = "на сервере отсутствует один из указанных файлов комплекта";
inline constexpr const char* kNotArchived = "протокол ожидает публикации в серверном архиве";
inline constexpr const char* kMissingProtocol = "на сервере отсутствует файл протокола";
// Three outcomes for a technical record are told apart: it is simply missing, it is missing with
// no saved data to rebuild it from, or the server tried to rebuild it from saved data and failed.
inline constexpr const char* kMissingTechRecord = "на сервере отсутствует техническая запись";
inline constexpr const char* kTechRecordNoData =
    "техническая запись отсутствует, сохранённых данных для её восстановления нет";
inline constexpr const char* kTechRecordFailed = "сервер не смог восстановить техническую запись из сохранённых данных";
inline constexpr const char* kIncomplete = "на сервере отсутствует полный комплект";

// The device binding.
inline constexpr const char* kSeedSave = "не удалось сохранить привязку архивного компьютера";
// Covers a seed path that cannot be examined, is not a regular file or exceeds 128 bytes. Failures
// after those checks, including a failed read, give the damaged sentence instead.
inline constexpr const char* kSeedRead = "не удалось прочитать привязку архивного компьютера";
inline constexpr const char* kSeedDamaged = "привязка архивного компьютера повреждена";
// Stands in when cleaning leaves nothing of the host name, for example when it is empty or only
// white space. A comment in device.h quotes this text, so change both together.
inline constexpr const char* kDefaultComputerName = "Архивный компьютер";

}  // namespace molvex::archivepull::msg
