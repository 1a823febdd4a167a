// The backup client's sentences, in one place so that review and tests see
// them together. "%s" and "%d" mark the values put in.
#pragma once

#include <string>
#include <string_view>

#include "base/fill.h"

namespace molvex::backup::msg {

using molvex::fill;

// Records.
inline constexpr const char* kWarnPortable =
    "Файлов с точкой в конце имени файла или папки: %d. Они сохранены отдельно. Инструкция по восстановлению в "
    "%s/RESTORE.txt.";
// Covers two gaps in one sentence: the server did not say whether a database copy exists, or when
// it was made.
inline constexpr const char* kWarnNoDump = "Сервер не сообщил, есть ли копия БД и когда она создана.";
inline constexpr const char* kWarnStaleDump =
    "Не удалось создать свежую копию БД. Сервер использовал предыдущую копию.";
// With the count after the colon, no noun has to change its form with the number (1 файл, 2 файла,
// 5 файлов).
inline constexpr const char* kWarnUnverified = "Без проверки по контрольной сумме: %d.";
// Starts in lower case and has no full stop, unlike the warnings above, so it can stand inside a
// longer message.
inline constexpr const char* kDumpNotFresh = "сервер не подтвердил создание свежей копии БД";
inline constexpr const char* kDumpContents = "сервер не подтвердил состав копии БД";
inline constexpr const char* kFreshDumpContents = "сервер не подтвердил дату и состав свежей копии БД";
inline constexpr const char* kDumpFilesMissing = "в списке копирования отсутствуют обязательные файлы копии БД";

// Path rules.
inline constexpr const char* kBadPath = "недопустимый путь %s: %s";
// The limit counts bytes, not letters: a Cyrillic letter takes two in UTF-8, so 2,049 of them
// already exceed it. The number is part of the text and does not follow a limit changed elsewhere.
inline constexpr const char* kPathTooLong = "длина превышает 4096 байт";
inline constexpr const char* kPathNotRelative = "нужен относительный путь UTF-8 без пустых частей, «.» и «..»";
inline constexpr const char* kPathReserved = "имя занято служебной папкой Rendix";
// Speaks of a prefix, where kPathReserved speaks of a whole name.
inline constexpr const char* kPathOwnName = "имена, начинающиеся с «.molvex-», заняты служебными файлами Rendix";
inline constexpr const char* kPathBadChar = "запрещён символ %s";
inline constexpr const char* kPathDots = "имя состоит только из точек";
// Windows drops spaces at the end of a name, so "a " and "a" would meet in one file there.
inline constexpr const char* kPathTrailingSpace = "пробел в конце имени";
// Names such as CON or NUL open a device on Windows instead of a file.
inline constexpr const char* kPathDevice = "зарезервированное имя устройства Windows";
inline constexpr const char* kPathUnsupported = "имя не поддерживается системой";
inline constexpr const char* kInspect = "не удалось проверить путь копии";
inline constexpr const char* kPathOccupied = "путь %s занят ссылкой или объектом другого типа";
inline constexpr const char* kDottedFolderBroken = "папка %s занята или повреждена инструкция RESTORE.txt";
// Such paths differ as strings but become one file where the file system ignores case or Unicode
// form: «Й» may be one code point, or «И» with a combining breve.
inline constexpr const char* kDuplicate =
    "в списке Rendix Sync есть пути, которые совпадают без учёта регистра или формы Unicode";

// Protocol client.
inline constexpr const char* kNoAccessCode = "укажите код доступа Rendix Sync";
inline constexpr const char* kNoServer = "укажите адрес сервера Molvex";
inline constexpr const char* kServerNotHTTPS = "укажите адрес сервера Molvex по HTTPS";
inline constexpr const char* kBadRequest = "не удалось сформировать запрос Rendix Sync";
// The mark before the colon is for what was being attempted; the rest states the cause.
inline constexpr const char* kTimedOut = "%s: истекло время ожидания сервера";
inline constexpr const char* kNoConnection = "%s: не удалось соединиться с сервером Molvex";
// Two values in this order: what was attempted, then the status number.
inline constexpr const char* kHTTPStatus = "%s: сервер вернул HTTP %d";
inline constexpr const char* kReadReply = "%s: не удалось прочитать ответ сервера";
inline constexpr const char* kRejected = "%s: сервер отклонил запрос или вернул неверный ответ";
inline constexpr const char* kReplyFormat = "%s: сервер вернул неверный формат ответа";
inline constexpr const char* kNoCheckV2 = "сервер не подтвердил доступ к Rendix Sync версии 2";
inline constexpr const char* kNoListV2 = "сервер не подтвердил Rendix Sync версии 2";
inline constexpr const char* kNoListState = "сервер не сообщил состояние списка файлов";
inline constexpr const char* kPlanRefused = "сервер не подтвердил план копирования";
inline constexpr const char* kHashesRefused = "сервер не подтвердил список контрольных сумм файлов";
inline constexpr const char* kHashesMismatch = "контрольные суммы не соответствуют запрошенному списку файлов";
inline constexpr const char* kEncode = "не удалось записать данные Rendix Sync";

// The file list.
inline constexpr const char* kList = "неверный формат списка файлов Rendix Sync";
// Names the action without saying that it failed, so the cause has to be given beside it.
inline constexpr const char* kListRead = "чтение списка Rendix Sync";
inline constexpr const char* kListTooDeep = "слишком глубокая вложенность списка Rendix Sync";
inline constexpr const char* kListFieldTooLong = "слишком длинное поле списка Rendix Sync";
inline constexpr const char* kListTooLarge = "список файлов Rendix Sync превышает 16 ГиБ";

// Pack installation.
inline constexpr const char* kFileCheck = "файл не прошёл проверку размера или SHA-256";
// installPack compares the counts exactly and before it makes the stage, so an extra entry is
// refused as well as a missing one.
inline constexpr const char* kZIPCount = "ZIP содержит неверное количество файлов";
// Equal counts do not rule this out: for a manifest of a and b, a ZIP holding a twice passes the
// count of 2 and is stopped here.
inline constexpr const char* kZIPDuplicates = "ZIP содержит повторяющиеся имена файлов";
// Also given for an entry that is not a regular file and for a negative size in the manifest.
inline constexpr const char* kZIPManifest = "имена или размеры файлов ZIP расходятся с перечнем пакета";
// Wrapped around the error from makeStageFolder; installPack has not touched the target files at
// that point.
inline constexpr const char* kStageFolder = "не удалось создать временный каталог пакета";
// Goes to the log: a stage that cannot be removed does not change the result of installPack.
inline constexpr const char* kStageNotRemoved =
    "пакет установлен, но временный каталог пакета %s не удалён; его удалит следующий запуск копирования в эту "
    "папку";
// Chosen when an exclusive lock on the stage fails as Unsupported. The values are the quoted stage
// name, then the age limit as whole hours and the minutes left over: 90 minutes would give 1 and
// 30.
inline constexpr const char* kStageNotRemovedNoLocks =
    "пакет установлен, но временный каталог пакета %s не удалён; файловая система папки копии не поддерживает "
    "блокировки, поэтому его удалит первый запуск копирования, начатый не раньше чем через %d ч %d мин";
// The value is the file's place in the copy, not its .new name in the stage.
inline constexpr const char* kStageFile = "не удалось подготовить файл %s";
// The value is the file whose parent folder could not be made, not the folder.
inline constexpr const char* kFileFolder = "не удалось создать каталог для файла %s";
// Reported when the hard link failed and the copy made instead failed too. No target of this pack
// has been replaced yet, so there is nothing to undo.
inline constexpr const char* kSavePrevious = "не удалось сохранить прежний файл %s";
// Used when restorePrevious reported no failure, so the stage need not be kept.
inline constexpr const char* kInstallFile = "не удалось установить файл %s";
// Used when the undo failed as well. The second value is the stage folder, which is then kept with
// its .old files.
inline constexpr const char* kInstallFileKept = "не удалось установить файл %s, прежние файлы оставлены в %s";
// The mark of a stage kept after a failed undo (RESTORE.txt in it).
inline constexpr const char* kKeptMarkHead =
    "Пакет резервной копии не удалось установить, и не все прежние файлы удалось вернуть на место. Их прежнее "
    "содержимое сохранено в этой папке:";
// First the bare name in the stage, then the quoted path in the copy: the entry with index 3 is
// listed as 3.old. An entry whose old file is not in the stage gets no line.
inline constexpr const char* kKeptMarkLine = "%s — прежнее содержимое файла %s";
inline constexpr const char* kKeptMarkTail =
    "Перенесите нужные файлы на их места или в другую папку. Когда в этой папке не останется файлов .old, "
    "следующий запуск копирования удалит её.";
// A changed target is not refused at once: installPack first compares its hash with the manifest
// and goes on if the wanted file is already there.
inline constexpr const char* kTargetChanged = "целевой путь изменился при установке пакета или совпал с другим путём";

// ZIP answers.
inline constexpr const char* kZIPTooLarge = "ZIP превышает ожидаемый размер";
inline constexpr const char* kZIPCreate = "не удалось создать временный ZIP";
inline constexpr const char* kZIPCopy = "не удалось получить ZIP и сохранить его временно";
inline constexpr const char* kBadZIP = "сервер вернул повреждённый или недопустимый ZIP";

// Pack exchange.
inline constexpr const char* kPackManifest = "сервер вернул неверный перечень файлов пакета";
// packLimit compares path, size and time by position, so the same files in another order fail too.
inline constexpr const char* kPackNotPlanned = "перечень файлов пакета отличается от плана";
// The bound is the range of int64_t: packLimit refuses a size that is negative or would take the
// sum to the type's maximum.
inline constexpr const char* kPackTooLarge = "размер пакета превышает поддерживаемый предел";
// Comes after the install, so the pack's files are already in place when this is reported.
inline constexpr const char* kPackNotAcked = "сервер не подтвердил запись пакета";

// Plan and integrity check.
inline constexpr const char* kQueueShort = "временный список Rendix Sync прочитан не полностью";
inline constexpr const char* kPlanFile = "не удалось создать временный файл для списка";
inline constexpr const char* kCheckFolder = "проверка папки копии для %s";
inline constexpr const char* kCheckNames = "проверка имён файлов";
inline constexpr const char* kPrepareFolder = "подготовка папки %s";
inline constexpr const char* kCheckLocal = "не удалось проверить локальный файл %s";
inline constexpr const char* kPackOf = "пакет %d из %d";

// The run.
inline constexpr const char* kNoFolder = "укажите каталог резервной копии";
inline constexpr const char* kMakeFolder = "не удалось создать каталог копии";
inline constexpr const char* kOpenFolder = "не удалось открыть каталог копии";
inline constexpr const char* kFolderBusy = "копирование в этот каталог уже запущено";
inline constexpr const char* kFolderSwapped = "каталог копии заменён другим во время открытия";
inline constexpr const char* kNoForcedDump =
    "сервер не поддерживает принудительное создание свежей копии БД. Обновите сервер Molvex";
// Packs first, then files. Both are plain counts, so a swap would still read as a valid sentence.
inline constexpr const char* kNoFinalAccount =
    "не удалось получить итоговое подтверждение сервера. Пакетов подтверждено: %d, файлов в них: %d";
inline constexpr const char* kNotFinished = "сервер не подтвердил завершение резервного копирования";
inline constexpr const char* kDumpChanged = "сервер изменил результат подготовки копии БД";
inline constexpr const char* kNoUsableDump = "нет пригодной копии БД. Файлов в списке: %d, загружено: %d";
inline constexpr const char* kSweepNotDurable =
    "удаление временных файлов, оставшихся от прерванного запуска, не записано на диск";
// The first value is a complete message that this text continues after a full stop, so it should
// not end with one. The second names the kept stages.
inline constexpr const char* kKeptStagesHoldRoom =
    "%s. Место на диске копии занимают прежние файлы, оставленные при неудачной установке пакета: %s. Перенесите "
    "файлы .old оттуда или удалите их: папку без них следующий запуск удалит сам";

// Setup keys.
inline constexpr const char* kBadConfigKey = "некорректный ключ конфигурации Rendix Sync";
// The build was made without the key shared with the issuing tool, so no
// setup key can be read; the key text is not at fault.
inline constexpr const char* kNoSetupKeyInBuild = "в этой сборке не задан ключ расшифровки ключей установки Rendix";

}  // namespace molvex::backup::msg
