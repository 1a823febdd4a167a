// User-facing sentences of the storage service, in one place so reviews and
// tests see them together. Wrapping prefixes ("prefix: cause") are listed
// with a "Prefix" suffix.
#pragma once

#include <string>
#include <string_view>

#include "base/fill.h"

namespace molvex::storage::msg {

using molvex::fill;

// Settings file and its fields.
inline constexpr const char* kReadSettingsPrefix = "чтение настроек";
inline constexpr const char* kSettingsCorrupt = "файл настроек повреждён";
// Stands alone when the settings record is not an object. For a single bad member, badInput in
// settings.cpp adds the field name, giving "некорректные данные настроек: поле «fontSize»". Keep
// it without a closing full stop, or the added part would follow a finished sentence.
inline constexpr const char* kBadSettingsInput = "некорректные данные настроек";
inline constexpr const char* kServerOrigin = "укажите домен или HTTP-адрес Molvex без логина и пароля";
inline constexpr const char* kArchivePrefix = "архив";
inline constexpr const char* kArchiveAccessCode = "проверьте ключ подключения архива";
// Both bounds are spelled out in the text and are not derived from a constant, so a change of the
// allowed range has to be made here as well. The wording counts 10 and 18 themselves as allowed.
inline constexpr const char* kFontSize = "укажите размер текста от 10 до 18";
inline constexpr const char* kBackupKeyMissing = "укажите ключ резервного копирования";
inline constexpr const char* kConfigKeyOtherServer = "ключ конфигурации относится к другому адресу Molvex";
inline constexpr const char* kUnknownEdition = "неизвестная редакция приложения Molvex";
inline constexpr const char* kSecretsSavePrefix = "сохранение секретов настроек";
// SecretsChange::rollback joins the errors of all items it could not put back and wraps them once,
// so two failed items still show one prefix. When apply fails and its undo fails too, the error
// that stopped the save comes first and this one second.
inline constexpr const char* kSecretsRestorePrefix = "восстановление прежних секретов настроек";

// Job records.
inline constexpr const char* kJobRunning = "задание уже выполняется";
inline constexpr const char* kReadJobStatePrefix = "чтение состояния задания";
inline constexpr const char* kWriteJobStatePrefix = "запись состояния задания";
inline constexpr const char* kSaveJobResultPrefix = "сохранение результата задания";
inline constexpr const char* kRunInterrupted = "Предыдущий запуск прервался до сохранения результата";
// The one %s follows "хранилища приложения", so its value has to read as the name of that storage.
// The two literals are joined with nothing between them; the space that ends the first keeps
// "запускать" and "задания" apart.
inline constexpr const char* kStorageWithoutLocks =
    "файловая система хранилища приложения %s не поддерживает блокировки файлов, без которых нельзя запускать "
    "задания и сохранять настройки";

// Leftovers of interrupted runs.
inline constexpr const char* kSweepNotDurable =
    "удаление файлов, оставшихся от прерванного запуска, не записано на диск";

// Folder rules.
inline constexpr const char* kFolderNotAbsolute = "укажите полный путь к папке %s";
inline constexpr const char* kNotAFolder = "указанный путь должен вести к папке";
// This label and the next are in the genitive because they complete kFolderNotAbsolute: "укажите
// полный путь к папке архива". A nominative form would break the sentence, so a new label needs
// the same case.
inline constexpr const char* kArchiveLabel = "архива";
inline constexpr const char* kBackupLabel = "резервного копирования";
inline constexpr const char* kArchiveFolderPrefix = "папка архива";
inline constexpr const char* kReadServerFolderPrefix = "чтение папки архива сервера";
inline constexpr const char* kServerFolderNotDir = "папка архива сервера должна быть обычным каталогом";
inline constexpr const char* kOwnerUnreadable = "не удалось прочитать владельца папки архива";
inline constexpr const char* kChosenFolderUnconfirmed =
    "выбранная папка архива недоступна или её принадлежность профилю не подтверждена";
// States a known other owner. kOwnerUnreadable and kChosenFolderUnconfirmed cover the cases where
// ownership could not be established, so the three should not be swapped: only this one tells the
// user that the folder belongs to another profile.
inline constexpr const char* kForeignFolder = "папка архива принадлежит другому профилю";
inline constexpr const char* kFolderNotEmpty = "выберите пустую папку или папку, принадлежащую этому профилю архива";
inline constexpr const char* kServerFolderUnconfirmed = "не удалось подтвердить состояние папки архива сервера";
inline constexpr const char* kSyncRunning = "дождитесь завершения синхронизации, чтобы сменить папку архива";
inline constexpr const char* kReadHistoryPrefix = "чтение истории архива";
// Unlike kSyncRunning, which asks the user to wait, this refusal does not pass with time: once the
// first bundles have been received, the folder stays as it is.
inline constexpr const char* kHasHistory = "папку архива можно менять только до первого приёма комплектов";
inline constexpr const char* kCreateFolderPrefix = "создание папки архива";
inline constexpr const char* kArchiveInsideProfile = "выберите папку архива вне каталога профиля приложения";
inline constexpr const char* kBackupInsideProfile = "выберите папку резервного копирования вне хранилища приложения";
// Together with the two sentences above, this names three separate rules: the archive lies outside
// the application's profile, backups lie outside its storage, and the archive and backup folders
// lie apart from each other.
inline constexpr const char* kArchiveBackupApart =
    "папки электронного архива и резервного копирования должны находиться отдельно";
// Covers equal paths as well as nesting in either direction. With one profile at /b/one, a second
// at /b/one or /b/one/sub is a conflict, and so is /b; /b/two is not.
inline constexpr const char* kBackupFoldersNest =
    "папки разных профилей резервного копирования не должны совпадать или находиться одна внутри другой";

// Display, folder opening, signatures.
inline constexpr const char* kArchiveEdition = "электронный архив доступен в программе Molvex Архив";
inline constexpr const char* kEnableArchiveFirst = "сначала включите электронный архив и сохраните настройки";
inline constexpr const char* kCreateDefaultFolderPrefix = "создание стандартной папки архива";
inline constexpr const char* kCreateServerFolderPrefix = "создание папки архива сервера";
inline constexpr const char* kFolderNotUsable = "папка архива должна быть доступным обычным каталогом";
inline constexpr const char* kOpenFolderPrefix = "не удалось открыть папку архива";
inline constexpr const char* kSignatureMethod = "выберите способ усиления подписи";
inline constexpr const char* kNeedTSA = "укажите адрес службы меток времени в настройках архива";
inline constexpr const char* kNeedCryptoServer =
    "укажите адрес и код доступа к своему КриптоСерверу в настройках архива";
inline constexpr const char* kNeedArchiveConnection = "подключите электронный архив к серверу Molvex";
// Differs from kSignatureMethod by naming the place: it sends the user to the archive settings,
// while the other asks for a choice right where it is shown.
inline constexpr const char* kChooseMethodInSettings = "выберите способ усиления подписи в настройках архива";

// Signing archive scans, one or by a confirmed plan.
inline constexpr const char* kSigningPlanChanged =
    "состав архива или настройки подписи изменились. Подготовьте новый план";
inline constexpr const char* kSigningEntryUnreadable = "не удалось прочитать выбранный архивный комплект";
inline constexpr const char* kChooseEntriesToSign = "выберите комплекты для подписания";
inline constexpr const char* kPrepareSigningPlan = "подготовьте план массового подписания";
// Expiry and a changed archive (kSigningPlanChanged) are different causes with the same way out, a
// new plan. Both hold a full stop inside but none at the end, like the other error sentences here.
inline constexpr const char* kSigningPlanExpired = "срок подтверждения истёк. Подготовьте новый план";
inline constexpr const char* kBadSigningInput = "некорректные данные подписания";
inline constexpr const char* kBadVerificationInput = "некорректные данные проверки подписи";

// Backup profiles (what the storage core needs of them).
inline constexpr const char* kBackupProfileNotFound = "профиль резервного копирования не найден";
// Although listed with the backup texts, this is also the archive's "disabled" status.
// App::GetStatus returns it before it asks for the archive folder, so a module that is switched
// off does not show a folder error.
inline constexpr const char* kModuleOff = "Модуль выключен на этом компьютере";
inline constexpr const char* kAddBackupProfile = "Добавьте профиль резервного копирования";
inline constexpr const char* kBackupReady = "Резервное копирование готово к запуску";
inline constexpr const char* kBackupNeedKey = "Сохраните ключ установки Rendix в настройках сервера";
inline constexpr const char* kBackupNeedFolder = "Выберите папку резервных копий в настройках сервера";
inline constexpr const char* kBackupEdition = "резервное копирование доступно в отдельной программе Molvex";
// The ids must differ because a profile's secrets are keyed in the keychain by storage root,
// member and profile id. Two profiles with one id would share an item, and in SecretsChange::apply
// the later non-empty value would replace the earlier one.
inline constexpr const char* kDuplicateBackupID = "повторяется идентификатор профиля резервного копирования";
// A template and a prefix at once: the number is filled in first and the cause follows. Profile 2
// gives "резервное копирование, профиль 2: …".
inline constexpr const char* kBackupProfilePrefix = "резервное копирование, профиль %s";  // number
// Word for word what kFolderNotAbsolute gives with kBackupLabel. Change the two together, or the
// same mistake will be reported in two ways.
inline constexpr const char* kBackupFolderRelative = "укажите полный путь к папке резервного копирования";
inline constexpr const char* kBackupFolderControl = "путь к папке резервного копирования содержит управляющий символ";
inline constexpr const char* kStoredBackupCodeDamaged =
    "сохранённый код доступа Rendix Sync повреждён: сохраните ключ установки Rendix в настройках сервера заново";
// Credentials go with a UNC path such as \\host\share and not with a local folder. kSMBWindowsOnly
// limits their entry by platform instead, and kUseMountedShare points to the path of an already
// mounted share.
inline constexpr const char* kSMBOnlyForShare = "учётные данные SMB доступны только для сетевой папки UNC";
inline constexpr const char* kSMBCredentials = "проверьте учётные данные сетевой папки";
inline constexpr const char* kSMBWindowsOnly = "ввод учётных данных SMB поддерживается в Windows";
inline constexpr const char* kSMBNeedLogin = "укажите имя пользователя для сетевой папки";
inline constexpr const char* kUseMountedShare = "используйте путь к смонтированной сетевой папке";
inline constexpr const char* kBackupOff = "резервное копирование выключено на этом компьютере";
inline constexpr const char* kGroupTargetChanged = "Подключение изменилось после запуска группы.";
inline constexpr const char* kBackupNeedServerFolder = "укажите сервер и папку резервного копирования";
inline constexpr const char* kBackupNeedSetupKey = "сохраните ключ установки Rendix в настройках сервера";
inline constexpr const char* kBackupRunning = "Выполняется резервное копирование";
// The order of the values matters, since swapped numbers would still read as a valid sentence: 120
// checked and 5 downloaded give "Проверено файлов: 120. Загружено: 5." Placing the number after a
// colon spares the noun from agreeing with it, so 1, 2 and 5 all read correctly.
inline constexpr const char* kBackupSuccess = "Проверено файлов: %s. Загружено: %s.";  // files, downloaded
inline constexpr const char* kWaitBackupPrefix = "дождитесь завершения резервного копирования";
inline constexpr const char* kCreateBackupFolderPrefix = "создание папки резервной копии";

// Module status, background switch and worker mode.
inline constexpr const char* kUnknownModule = "неизвестный модуль";
// App::GetStatus passes this with state "ready" to core.jobs.status as the starting status. It
// gets there only when the archive is enabled, its folder has opened without an error, and both
// the server address and the access code are non-empty.
inline constexpr const char* kArchiveReady = "Локальный архив доступен";
// Goes with state "idle", not "error". One missing half is enough: an address with an empty access
// code gives this text, as does a code without an address.
inline constexpr const char* kArchiveNeedConnectionStatus = "Укажите адрес и ключ подключения архива";
// App::SetBackground refuses with this only when switching on. Switching off skips the check, so a
// job can still be removed after the connection settings it needed have been emptied.
inline constexpr const char* kConfigureBackgroundFirst = "сначала включите модуль и сохраните настройки подключения";
inline constexpr const char* kWorkerUsage = "укажите модуль и абсолютный каталог профиля";
inline constexpr const char* kNoExecutable = "исполняемый файл приложения недоступен";
inline constexpr const char* kConfigureBackupBackgroundFirst =
    "сначала включите модуль и сохраните адрес, папку и ключ профиля";
// A save whose background jobs changed in their files alone.
inline constexpr const char* kScheduleNextSession =
    "Расписание фоновых заданий изменится со следующим входом в систему: сейчас пользовательский менеджер служб "
    "systemd недоступен.";
inline constexpr const char* kLegacySchedulePending =
    "завершите перенос расписания прежнего Rendix перед изменением этого профиля";
inline constexpr const char* kBadModuleInput = "некорректные данные запроса модуля";
inline constexpr const char* kNoConfigHome = "не заданы ни $XDG_CONFIG_HOME, ни $HOME";

// Backup schedule maintenance (standard log only).
inline constexpr const char* kLogBackupExecutable = "определение пути фоновых заданий резервного копирования";
// The log texts of this group name the step that was under way and do not say that it failed, so
// they need the cause beside them to make sense.
inline constexpr const char* kLogBackupSettingsLock = "блокировка настроек фоновых заданий резервного копирования";
inline constexpr const char* kLogBackupSettings = "чтение настроек фоновых заданий резервного копирования";
inline constexpr const char* kLogLegacyMigration = "чтение состояния переноса прежнего Rendix";
inline constexpr const char* kLogBackupProfile = "проверка профиля фонового задания резервного копирования";
inline constexpr const char* kLogBackupJobLock = "блокировка фонового задания резервного копирования";
inline constexpr const char* kLogBackupRebind = "обновление фонового задания резервного копирования";

// Import of the earlier backup installation.
inline constexpr const char* kLegacyUnavailable =
    "перенос доступен в установленном системном Rendix при запуске от администратора";
inline constexpr const char* kLegacyConfigNotRegular = "прежний config.mv должен быть обычным файлом";
inline constexpr const char* kLegacyConfigBroken = "прежняя конфигурация Rendix пуста или повреждена";
inline constexpr const char* kLegacyProfilePrefix = "прежний профиль %s";                            // row number
// A complete sentence with the row number inside, unlike kLegacyProfilePrefix, which needs a cause
// after it. Row 3 reads "прежний профиль 3 повторяет сервер и папку"; a repeat means that server
// and folder both match.
inline constexpr const char* kLegacyProfileRepeats = "прежний профиль %s повторяет сервер и папку";  // row number
inline constexpr const char* kLegacyWindowsSecret = "защищённые Windows пароли доступны только в Windows";
inline constexpr const char* kLegacyProfileIncomplete = "профиль не содержит папку, сервер и код доступа";
inline constexpr const char* kLegacyMigrationUnreadable = "не удалось прочитать состояние переноса прежнего Rendix";
inline constexpr const char* kLegacyBusy =
    "прежний Rendix занят копированием или настройкой, дождитесь завершения и повторите перенос";
// Concerns a change between the preview and the import, so the preview has to be opened again.
// Changes after the schedule transfer has begun have their own texts: kLegacyScheduleChanged for
// the old job, kLegacyProfileChanged for the profile's parameters and kLegacyTargetMoved for its
// server or folder.
inline constexpr const char* kLegacyChanged = "прежний Rendix изменился после предпросмотра, повторно откройте перенос";
inline constexpr const char* kLegacyFillProfile =
    "заполните существующий профиль Rendix перед переносом его расписания";
inline constexpr const char* kLegacyOtherJob = "у этого профиля уже есть другое активное задание Rendix";
inline constexpr const char* kLegacyUserJobsPrefix = "не удалось проверить пользовательские задания Rendix";
inline constexpr const char* kLegacyUserJobConflict =
    "папку прежнего Rendix уже использует активное пользовательское задание";
inline constexpr const char* kLegacyScheduleChanged = "прежнее задание изменилось после начала переноса расписания";
inline constexpr const char* kLegacyProfileChanged = "параметры профиля изменены после начала переноса расписания";
inline constexpr const char* kLegacyTargetMoved =
    "сервер или папка профиля изменились после начала переноса расписания";
// The value arrives already in quotes, so the template has none; adding them here would double
// them.
inline constexpr const char* kLegacySystemFolderPrefix = "папка %s не готова для фоновой работы от SYSTEM";  // quoted
inline constexpr const char* kSMBSecretNoLogin = "у сохранённого пароля SMB отсутствует имя пользователя";
inline constexpr const char* kLegacyStillRunning =
    "прежний Rendix ещё выполняется, дождитесь завершения и повторите перенос";
inline constexpr const char* kLegacyLeftOff = "прежнее задание оставлено выключенным до устранения ошибок отката";
inline constexpr const char* kLegacyWaitPrefix = "ожидание завершения прежнего Rendix";

// Archive sync and scheduler.
inline constexpr const char* kArchiveOff = "электронный архив выключен на этом компьютере";
inline constexpr const char* kSyncNeedConnection = "укажите адрес и ключ подключения архива";
inline constexpr const char* kSyncRunningMessage = "Загружаем комплекты из Molvex";
inline constexpr const char* kSyncSuccess = "Проверено: %s. Принято новых комплектов: %s.";  // seen, imported
// Meant to be appended to kSyncSuccess, hence the leading space. With 12 seen, 3 imported and 2
// failed the whole reads "Проверено: 12. Принято новых комплектов: 3. Требуют внимания: 2."
inline constexpr const char* kSyncAttention = " Требуют внимания: %s.";                      // failed
inline constexpr const char* kLogArchiveExecutable = "определение пути фонового задания архива";
inline constexpr const char* kLogArchiveLockFolder = "подготовка блокировки фонового задания архива";
inline constexpr const char* kLogArchiveLock = "проверка блокировки фонового задания архива";
inline constexpr const char* kLogArchiveRebind = "обновление фонового задания архива";

// Archive journal operations.
inline constexpr const char* kLocalUser = "Локальный пользователь";
inline constexpr const char* kChooseCopiesFolder = "выберите папку для сохранения копий";
inline constexpr const char* kCopiesFolderNotDir = "папка для сохранения копий должна быть существующим каталогом";
// The "v" belongs to the template, so the version is passed bare: number 15 and version 2 begin
// "Протокол-15-v2-". The result is a file name, so none of the three values may contain a path
// separator, and the time needs a form without colons to be valid on Windows.
inline constexpr const char* kBundleName = "Протокол-%s-v%s-%s.zip";  // number, version, local time
inline constexpr const char* kBadIssueInput = "некорректные данные выдачи";
inline constexpr const char* kNoSaveDialog = "диалог сохранения недоступен";
inline constexpr const char* kBadCancelIssueInput = "некорректные данные отмены выдачи";
inline constexpr const char* kBadRetentionInput = "некорректные данные срока хранения";
inline constexpr const char* kBadDestroyInput = "некорректные данные уничтожения";

// Archive transfer.
inline constexpr const char* kTransferNeedsArchive =
    "сначала включите архив, укажите HTTPS-адрес Molvex и сохраните настройки";
inline constexpr const char* kTransferSyncRunning = "идёт синхронизация архива. Повторите перенос после её завершения";
inline constexpr const char* kTransferNoSaveDialog = "сохранение ZIP доступно в основном окне приложения";
inline constexpr const char* kTransferNoOpenDialog = "открытие ZIP доступно в основном окне приложения";
// The same limits hold for this time value as for the one in kBundleName, because it too becomes
// part of a file name.
inline constexpr const char* kTransferName = "Архив-Molvex-%s.zip";  // local time

// Journal workbook export.
inline constexpr const char* kBadWorkbookName = "недопустимое имя для файла Excel";
// The limit is written as plain text, so it has to follow the size that is really enforced. In
// bytes 32 МиБ is 32 × 1024 × 1024 = 33554432, not 32 million.
inline constexpr const char* kWorkbookTooLarge = "файл Excel больше 32 МиБ";
inline constexpr const char* kBadWorkbook = "не удалось прочитать книгу Excel";
inline constexpr const char* kWorkbookPathUnknown = "не удалось определить путь для сохранения файла Excel";
inline constexpr const char* kWorkbookNeedXlsx = "укажите имя файла с расширением .xlsx";
inline constexpr const char* kSaveWorkbookPrefix = "сохранение файла Excel";

}  // namespace molvex::storage::msg
