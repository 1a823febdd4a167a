// Sentences of the updater that reach users, in one place.
#pragma once

namespace molvex::selfupdate::msg {

// The feed and the check.
inline constexpr const char* kFeedURL = "Укажите HTTPS-адрес файла обновления Pelorin без учётных данных и параметров";
inline constexpr const char* kKey = "Некорректный публичный ключ обновлений Pelorin";
inline constexpr const char* kCurrentVersion = "Некорректная текущая версия Pelorin";
inline constexpr const char* kFeedTooLarge = "Описание обновления Pelorin превышает допустимый размер";
inline constexpr const char* kFeedFormat = "Описание обновления Pelorin имеет неверный формат";
// For a signature that did not hold; kFeedContents is for a description that is signed but says
// something wrong.
inline constexpr const char* kFeedSignature = "Подпись описания обновления Pelorin не подтверждена";
inline constexpr const char* kFeedContents = "Подписанное описание обновления Pelorin содержит неверные сведения";
inline constexpr const char* kNoPlatformPackage = "Обновление Pelorin для этой платформы недоступно";

// What the strict reader says; callers put their own sentence in its place.
inline constexpr const char* kJSONNotUTF8 = "Описание обновления должно быть в UTF-8";
inline constexpr const char* kJSONInvalid = "Неверный JSON в описании обновления";

// Requests.
inline constexpr const char* kFeedSubject = "описание обновления";
// Like kFeedSubject, worded to fill the %s of kStatus and kTransfer: lower case and without the
// product name, which those sentences add after it.
inline constexpr const char* kPackageSubject = "пакет обновления";
inline constexpr const char* kRequestBuild = "Не удалось подготовить запрос обновления Pelorin";
// The 404 is part of the text, so unlike kStatus this takes no arguments.
inline constexpr const char* kFeedNotYet = "Описание обновления Pelorin пока недоступно (HTTP 404)";
inline constexpr const char* kRedirect =
    "Сервер обновлений Pelorin вернул перенаправление. Требуется прямой HTTPS-адрес";
// Takes the subject first and the HTTP status second; swapping them would mismatch %s and %d. With
// kPackageSubject and 503 the sentence names the package and ends in "(HTTP 503)".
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

// The installed bundle and its identity.
inline constexpr const char* kNotABundle = "Ожидался установленный пакет приложения Molvex Pelorin";
inline constexpr const char* kExecutableMoved = "Путь к исполняемому файлу Molvex Pelorin изменён";
inline constexpr const char* kNotFromBundle = "Обновление доступно из пакета приложения Molvex Pelorin";
inline constexpr const char* kNoBundleInfo = "В пакете macOS отсутствует Info.plist";
inline constexpr const char* kBadBundleInfo = "В пакете macOS некорректный Info.plist";
// The %s stands for the expected value, so the text has to be formatted before it is shown.
inline constexpr const char* kBundleValue = "Пакет macOS не соответствует ожидаемому значению %s";
inline constexpr const char* kBundleInfoIncomplete = "В Info.plist отсутствуют обязательные реквизиты приложения";

// The stage and its files.
inline constexpr const char* kStageOwner = "Каталог подготовки обновления не принадлежит текущему пользователю";
// openInstallerFile gives this for a failed lstat, for anything but a regular file, and for a size
// of 0 or above maxInstallerPackage. verifiedInstallerPackage puts kPackageDigest in its place.
inline constexpr const char* kNotARegularFile = "Ожидался обычный файл допустимого размера";
// Given when the opened file's device or inode differs from the one looked at, and when it cannot
// be examined after the open.
inline constexpr const char* kFileChanged = "Файл изменился при открытии";
// Judged by the bytes copyInstallerFile read, not by the size seen before the open: none at all,
// or more than maxInstallerPackage.
inline constexpr const char* kCopySize = "Недопустимый размер файла обновления";

// The hand-off.
inline constexpr const char* kNoSignedRelease = "Не указаны подписанная версия и контрольная сумма обновления";
inline constexpr const char* kNoStage = "Нет доступа к каталогу установки для обновления";
inline constexpr const char* kPackageCopy = "Не удалось подготовить копию пакета";
// Speaks of the package after its download, while kPackageDigest is what verifiedInstallerPackage
// says of the copy in the stage, for read errors and bad sizes as well.
inline constexpr const char* kPackageChanged = "Контрольная сумма пакета изменилась после скачивания";
inline constexpr const char* kHelperCopy = "Не удалось подготовить помощник установки";
inline constexpr const char* kHelperStart = "Не удалось запустить помощник обновления";
inline constexpr const char* kHelperRefused = "Помощник обновления не принял пакет";
inline constexpr const char* kHelperTimedOut = "Истекло время подготовки обновления";
inline constexpr const char* kHelperSilent = "Помощник обновления не подтвердил готовность";

// The helper: its job, place and lock.
inline constexpr const char* kHelperArguments = "Некорректный запуск помощника обновления";
inline constexpr const char* kHelperJob = "Некорректные данные для помощника обновления";
inline constexpr const char* kHelperPlace = "Помощник обновления запущен вне каталога подготовки";
inline constexpr const char* kParentWatch = "Не удалось открыть задачу ожидания прежней версии";
inline constexpr const char* kLockPathTaken = "Путь блокировки обновления занят";
inline constexpr const char* kLockBusy = "Не удалось получить исключительный доступ для обновления";
inline constexpr const char* kReplyWrite = "Приложение не подтвердило передачу обновления";
inline constexpr const char* kParentTimedOut = "Истекло время ожидания завершения установленной версии";
inline constexpr const char* kInstalledChanged = "Файлы установленного приложения изменились во время подготовки";

// The package and the candidate bundle.
inline constexpr const char* kPackageDigest = "Контрольная сумма подготовленного пакета обновления не совпадает";
inline constexpr const char* kBadBundleZIP = "Недопустимый ZIP-пакет обновления macOS";
inline constexpr const char* kUnsafeZIPPath = "В ZIP найден небезопасный путь";
inline constexpr const char* kNotOneBundle = "ZIP должен содержать один стандартный пакет Molvex Pelorin";
inline constexpr const char* kRepeatedZIPPath = "В ZIP повторяется путь внутри приложения";
inline constexpr const char* kBadZIPEntry = "В ZIP есть недопустимый тип файла или превышен размер";
inline constexpr const char* kZIPSize = "Размер файла в ZIP не совпадает с заявленным";
// Stands both for a file judged not executable and for a failed check of it in
// prepareInstallerPackage.
inline constexpr const char* kNotUniversal = "Ожидался универсальный исполняемый файл macOS";
inline constexpr const char* kArchitectures = "Обновление macOS должно поддерживать Intel и Apple Silicon";
// Replaces the text of the error codesign::verifyBundle returned, so users see one sentence
// whatever the cause.
inline constexpr const char* kSignature = "Подпись пакета приложения macOS не прошла проверку";

// The swap and the launch of the new version.
inline constexpr const char* kMoveOld = "Не удалось переместить прежнюю версию в резервную копию";
inline constexpr const char* kBackupTaken = "Место для резервной копии обновления занято";
inline constexpr const char* kInstallNew = "Не удалось установить новую версию";
// Says that the previous version is in the backup, so it suits a state where the old bundle was
// moved out and not yet returned; kRestartByHand speaks of one already restored.
inline constexpr const char* kRejectStuck = "Не удалось убрать новую версию. Прежняя версия в резервной копии";
inline constexpr const char* kNewStillRuns = "Новая версия ещё работает. Прежняя версия в резервной копии";
// Promises that the backup is kept, so a path that reports it must not delete the backup.
inline constexpr const char* kRestoreFailed = "Не удалось вернуть предыдущую версию. Резервная копия сохранена";
inline constexpr const char* kRestartByHand = "Предыдущая версия восстановлена. Запустите её вручную";
inline constexpr const char* kNewNotStarted = "Новая версия не запустилась";
inline constexpr const char* kNewEnded = "Новая версия завершилась до подтверждения запуска";
inline constexpr const char* kNewNotKilled = "Не удалось остановить новую версию для отката";
inline constexpr const char* kNewLate = "Новая версия не подтвердила запуск вовремя";
// Differs from kNewNotKilled: there the stopping failed, here the process outlived the stop.
inline constexpr const char* kNewStuck = "Новая версия не завершилась после остановки";
inline constexpr const char* kBadMarker = "Некорректная отметка обновления";

// The started version's side.
inline constexpr const char* kLaunchUnreadable = "Не удалось прочитать состояние установки обновления";
// Given when the fourth field is not a decimal id above 1: "1", "12a" and a number beyond pid_t
// all lead here.
inline constexpr const char* kLaunchHelper = "Не удалось определить помощник обновления";
// Covers a version other than the running one and a helper that is not the parent process; a
// malformed token or version gives kLaunchUnreadable.
inline constexpr const char* kLaunchMismatch = "Запуск обновления не соответствует версии или задаче установки";
inline constexpr const char* kLaunchConfirm = "Не удалось подтвердить запуск новой версии";
// launch_standin.cpp spells out this sentence and the next two as literals, so a change of wording
// has to be made there too.
inline constexpr const char* kRolledBack = "Новая версия не запустилась. Предыдущая версия восстановлена";
inline constexpr const char* kRolledBackBusy = "Файл приложения занят или недоступен. Запущена установленная версия";
inline constexpr const char* kRolledBackAccess = "Не удалось сохранить права доступа. Запущена установленная версия";
// Returned as Busy when another process still held the update lock after the whole wait; a version
// the helper started goes on without this error.
inline constexpr const char* kSettleTimedOut = "Не дождались завершения обновления Pelorin. Повторите запуск позже";
// Reached after the field count, token, version and helper id have passed, so it is the action
// word that is unknown.
inline constexpr const char* kLaunchUnknown = "Неизвестный результат установки обновления";

// The helper's command line.
inline constexpr const char* kInstallArgument = "--molvex-install-update";

}  // namespace molvex::selfupdate::msg
