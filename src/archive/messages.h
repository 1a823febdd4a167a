// User-facing sentences of the archive package.
#pragma once

namespace molvex::archive::msg {

// Covers both a number that is not whole and positive and a period too long for the calendar.
// kRetentionBeyond speaks of the computed end date instead.
inline constexpr const char* kRetentionAmount = "укажите положительный целый срок хранения в пределах календаря";
// The accepted units are spelled out in the sentence, so a new unit has to be added here too.
inline constexpr const char* kRetentionUnit = "укажите единицу срока хранения: дни, месяцы или годы";
inline constexpr const char* kRetentionStart = "укажите, от какой даты считать срок хранения";
inline constexpr const char* kRetentionBeyond = "дата окончания хранения выходит за пределы календаря";
inline constexpr const char* kBadPolicyJSON = "некорректные правила архивации";
inline constexpr const char* kNoArchiveFolder = "не указан каталог локального архива";

// Store layout, records and exports. Texts with %q or %s are filled by the
// caller (quote with goQuote); "%w" texts are wrap prefixes without it.
inline constexpr const char* kBadEntryID = "некорректный идентификатор комплекта";
// Has no space at its end, so the caller adds one before the quoted folder. kBadRecord below
// brings its own space.
inline constexpr const char* kReadRecordPrefix = "чтение карточки архивного комплекта";        // + " " + %q (folder)
inline constexpr const char* kBadRecord = "некорректная карточка архивного комплекта ";        // + %q
// The two halves enclose a quoted name. The first ends with a space and the second starts with
// one, so nothing but the name goes between them.
inline constexpr const char* kRecordManifestMismatch1 = "поля карточки архивного комплекта ";  // + %q +
inline constexpr const char* kRecordManifestMismatch2 = " не совпадают с манифестом";
inline constexpr const char* kBadJournalRecord = "некорректная запись журнала ";  // + %q
inline constexpr const char* kNoDestination = "не указан путь сохранения комплекта";
inline constexpr const char* kDestinationInside = "файл выдачи должен находиться вне каталога архива";
inline constexpr const char* kReadPackagePrefix = "чтение архивного комплекта";
// prepareIssue uses this for a failed publication unless the cause is EEXIST, which gets
// kIssuedFileExistsPrefix.
inline constexpr const char* kCreateIssuedPrefix = "создание файла выдачи";
// Belongs to the second journal write of prepareIssue, made once the file is published. The first
// write fails with kPrepareIssueRecordPrefix, so the two texts tell whether a file had been
// created.
inline constexpr const char* kSaveIssueRecordPrefix = "сохранение записи о выдаче";
inline constexpr const char* kPackageNotRegular = "комплект должен быть обычным файлом";
// The limit is fixed in the wording, 1 GiB or 1,073,741,824 bytes of ZIP, and must be kept equal
// to the one that is enforced.
inline constexpr const char* kPackageTooLarge = "размер ZIP превышает 1 ГиБ";
// Takes the number first and the version second: "15" and 2 give "15, версия 2".
inline constexpr const char* kEventDetail = "%s, версия %d";

// Issued files.
inline constexpr const char* kNoIssueKinds = "выберите хотя бы один вид документов для выдачи";
inline constexpr const char* kUnknownIssueKind = "указан неизвестный вид документа для выдачи";
// Concerns the package as a whole; kSizeOrDigest1 and kDocumentMismatch1 name a single file.
inline constexpr const char* kPackageHashMismatch = "контрольная сумма архивного комплекта не совпадает";
inline constexpr const char* kNoSelectedDocuments = "в комплекте нет выбранных документов для выдачи";

// Issue to recipients.
inline constexpr const char* kIssueRecipient = "укажите получателя выдачи, до 200 символов";
// The 500 here and in kCancelReason stands for kLongTextLimit, and the 200 in kIssueRecipient for
// kShortTextLimit. The numbers are typed into the texts, so a changed limit needs new wording as
// well.
inline constexpr const char* kIssueBasis = "укажите основание выдачи, до 500 символов";
// prepareIssue gives this for an actor of spaces alone as well as for an empty one.
inline constexpr const char* kNoIssueActor = "не указан сотрудник, подготовивший выдачу";
inline constexpr const char* kPrepareIssueRecordPrefix = "подготовка записи о выдаче";
// Picking another name helps only when the destination is taken, so prepareIssue keeps this advice
// for EEXIST.
inline constexpr const char* kIssuedFileExistsPrefix = "файл выдачи с таким именем уже есть, выберите другое имя";
// closeIssue answers a malformed issue ID and a blank actor with this one text, which therefore
// leaves open which of them was wrong.
inline constexpr const char* kBadIssueOrActor = "не удалось определить выдачу или сотрудника";
// Wraps a cause from reading or decoding. A record that decodes but fails validEvent gets
// kBadIssueRecord, which stands alone and is marked corrupt.
inline constexpr const char* kReadIssueRecordPrefix = "чтение записи о подготовке выдачи";
inline constexpr const char* kBadIssueRecord = "некорректная запись о подготовке выдачи";
// Met only when confirming a delivery; an issue that is still pending can be cancelled.
inline constexpr const char* kIssueNotPrepared = "подготовку файла выдачи нужно завершить до подтверждения передачи";
inline constexpr const char* kBadIssueOutcome = "некорректная запись о результате выдачи";
inline constexpr const char* kIssueClosedOtherwise = "выдача уже закрыта с другим результатом";
inline constexpr const char* kSaveIssueOutcomePrefix = "сохранение результата выдачи";
inline constexpr const char* kCancelReason = "укажите причину отмены выдачи, до 500 символов";

// Package and manifest checks.
inline constexpr const char* kOpenZIPPrefix = "открытие ZIP";
inline constexpr const char* kTooManyEntries = "в ZIP слишком много записей";
// One text for two faults: the quoted path may be malformed, or well formed but already used by an
// earlier entry.
inline constexpr const char* kBadZIPPath = "некорректный или повторяющийся путь в ZIP ";  // + %q
inline constexpr const char* kFolderHasData1 = "каталог ";                                // + %q +
inline constexpr const char* kFolderHasData2 = " в ZIP содержит данные";
inline constexpr const char* kUnsupportedEntry = "неподдерживаемый тип записи в ZIP ";  // + %q
// Concerns the unpacked data, while kPackageTooLarge concerns the ZIP itself. A ZIP within 1 GiB
// can still unpack to far more.
inline constexpr const char* kExpandedTooLarge = "допустимый размер распакованного ZIP превышен";
inline constexpr const char* kMissingFile = "в ZIP отсутствует файл ";   // + name (%s) or %q
inline constexpr const char* kExtraEntry = "в ZIP есть лишняя запись ";  // + %q
inline constexpr const char* kFileAndFolder1 = "путь ";                  // + %q +
inline constexpr const char* kFileAndFolder2 = " используется как файл и каталог";
inline constexpr const char* kFileTooLarge = "слишком большой файл ";  // + %s
// Unlike kReadPackagePrefix it ends with a space, since a name follows at once: "чтение
// manifest.json: " and then the cause.
inline constexpr const char* kReadPrefix = "чтение ";                  // + %s or %q, then ": %w"
inline constexpr const char* kTrailingData = "лишние данные после ";   // + %s
// The first half equals kTooManyFiles1 and says nothing by itself. The meaning lies in the second
// half, so halves of different pairs must not be mixed.
inline constexpr const char* kRequiredMembers1 = "в ";                 // + %s +
inline constexpr const char* kRequiredMembers2 = " обязательны номер, название, положительная версия и файлы";
inline constexpr const char* kSourceIDPositive1 = "sourceId в ";  // + %s +
inline constexpr const char* kSourceIDPositive2 = " должен быть положительным";
inline constexpr const char* kTooManyFiles1 = "в ";  // + %s +
inline constexpr const char* kTooManyFiles2 = " указано слишком много файлов";
inline constexpr const char* kBadFieldKey = "некорректный или повторяющийся ключ поля протокола ";      // + %q
inline constexpr const char* kLocalMembers = "входящий ZIP содержит локальные реквизиты подписи для ";  // + %q
// Takes two names, first the manifest and then the offending path: "manifest.json" and "a/b.pdf"
// give a text ending in manifest.json: "a/b.pdf".
inline constexpr const char* kBadManifestPath = "некорректный или повторяющийся путь в ";  // + %s + ": " + %q
inline constexpr const char* kBadDigest = "некорректная контрольная сумма SHA-256 для ";   // + %q
inline constexpr const char* kUnknownKind = "неизвестный тип файла ";                      // + %q + ": " + %q
// Joins three rules for the target of a signature: it is in the package, it is not the signature
// itself, and it is not another signature.
inline constexpr const char* kBadSignsTarget1 = "подпись ";                                // + %q +
inline constexpr const char* kBadSignsTarget2 = " должна ссылаться на другой файл комплекта, не являющийся подписью";
// The converse of the rule above: a file that is not a signature may not carry such a link at all.
inline constexpr const char* kSignsNotSignature =
    "связь с подписываемым файлом допустима только для подписи: ";                    // + %q
inline constexpr const char* kOpenPrefix = "открытие ";                               // + %q, then ": %w"
// Size and digest share one text, so the reader learns which file differs but not in which of the
// two.
inline constexpr const char* kSizeOrDigest1 = "размер или контрольная сумма файла ";  // + %q +
inline constexpr const char* kSizeOrDigest2 = " не совпадают";

// Revision locks, retention and destruction.
inline constexpr const char* kDestroyed = "версия комплекта уничтожена по акту в локальном архиве";
inline constexpr const char* kRetentionForm = "укажите дату окончания хранения и основание до 500 символов";
inline constexpr const char* kSaveRetentionPrefix = "сохранение срока хранения";
inline constexpr const char* kBadRetention = "некорректный срок хранения комплекта ";  // + %q
inline constexpr const char* kDestroyForm = "укажите номер акта, основание и номер протокола для подтверждения";
// Today itself is allowed. Together with kRetentionNotOver this bounds the act's date on both
// sides: with retention ending on day 10 and today being day 20, day 15 fits, day 21 gets this
// text and day 5 gets the other.
inline constexpr const char* kActDate = "дата акта должна быть не позднее сегодняшнего дня";
// For a protocol number that was entered but differs; kDestroyForm asks for one to be entered.
inline constexpr const char* kConfirmMismatch = "номер протокола для подтверждения не совпадает";
inline constexpr const char* kNoRetention = "назначьте срок хранения комплекта до оформления уничтожения";
inline constexpr const char* kRetentionNotOver = "уничтожение и дата акта допускаются после окончания срока хранения";
inline constexpr const char* kOtherAct = "по этой версии уже зарегистрирован другой акт уничтожения";
// This and the six prefixes after it each name a different step of a destruction, so the wrapped
// error shows where it stopped. Reusing one for another step would mislead whoever has to resume
// it.
inline constexpr const char* kSyncJournalPrefix = "синхронизация журнала выдачи";
inline constexpr const char* kRegisterActPrefix = "регистрация акта уничтожения";
inline constexpr const char* kConfirmActPrefix = "подтверждение записи акта уничтожения";
inline constexpr const char* kPrepareDestroyPrefix = "подготовка комплекта к уничтожению";
inline constexpr const char* kFinishDestroyPrefix = "завершение уничтожения";
inline constexpr const char* kSaveRemovalPrefix = "сохранение удаления комплекта";
inline constexpr const char* kSaveDestroyResultPrefix = "сохранение результата уничтожения";
inline constexpr const char* kBadDestruction = "некорректная запись об уничтожении комплекта ";  // + %q

// Archiving rules, projection and import.
inline constexpr const char* kBasisApproved = "Правило архивации от даты утверждения";
// Not an error but a basis for retention. It differs from kBasisApproved in the date the period
// runs from: receipt into the local archive, not approval.
inline constexpr const char* kBasisArchived = "Правило архивации от даты приёма в локальный архив";
// Stands where a person's name would, for actions that the archiving rules take.
inline constexpr const char* kRulesActor = "Molvex Архив";
inline constexpr const char* kNoKeptFiles =
    "в полученном комплекте отсутствуют файлы, предусмотренные правилами архивации";
inline constexpr const char* kManifestTooLarge = "слишком большой файл manifest.json";
inline constexpr const char* kCopyPackagePrefix = "копирование комплекта";
inline constexpr const char* kApplyRulesPrefix = "применение правил архивации";
inline constexpr const char* kRegisterPackagePrefix = "регистрация комплекта";
// The text argument comes before the integer, as in kEventDetail: "15" and 2 give "комплект 15,
// версия 2" and the rest. The same number and version with equal content is not what this reports.
inline constexpr const char* kOtherContent = "комплект %s, версия %d уже принят с другим содержимым";
// A prefix that needs a cause after it, whereas kStoredPackageMismatch is a full sentence and can
// serve as that cause.
inline constexpr const char* kCheckStoredPrefix = "проверка принятого комплекта";
inline constexpr const char* kStoredPackageMismatch = "контрольная сумма принятого комплекта не совпадает";

// Local signatures of scans.
inline constexpr const char* kBadExpectedHash = "не удалось подтвердить контрольную сумму архивного скана";
// Forty hexadecimal digits are 20 bytes, the length of a SHA-1 thumbprint. A SHA-256 thumbprint
// has 64 digits and does not fit.
inline constexpr const char* kBadThumbprint = "отпечаток сертификата должен состоять из 40 шестнадцатеричных символов";
inline constexpr const char* kBadSigner = "не удалось определить сотрудника для подписания";
inline constexpr const char* kBadSignatureFormat = "неподдерживаемый формат локальной подписи";
inline constexpr const char* kNotAScan = "подписывать можно только скан из архивного комплекта";
inline constexpr const char* kScanChanged = "скан изменился после подтверждения массового подписания";
inline constexpr const char* kSignaturePathTaken = "путь локальной подписи занят в исходном комплекте";
inline constexpr const char* kTooManySignatures = "достигнуто предельное число локальных подписей комплекта";
inline constexpr const char* kReadProducedPrefix = "чтение подписи из криптопровайдера";
inline constexpr const char* kReadCardPrefix = "чтение карточки локальной подписи";
inline constexpr const char* kBadCard = "некорректная карточка локальной подписи ";  // + %q
// Three conditions in one text: a regular file, not empty, and at most 16 MiB, which is 16,777,216
// bytes. The limit is part of the wording and has to follow the enforced one.
inline constexpr const char* kSignatureNotRegular =
    "подпись должна быть обычным непустым файлом размером не более 16 МиБ";
inline constexpr const char* kSignatureSizeChanged = "размер подписи изменился при чтении";
inline constexpr const char* kSignatureMismatch1 = "контрольная сумма локальной подписи ";  // + %q +
inline constexpr const char* kSignatureMismatch2 = " не совпадает";
inline constexpr const char* kMissingInArchiveZIP = "в архивном ZIP отсутствует файл ";  // + %q
// Same pattern and same second half as kSignatureMismatch1, but about a file of the package and
// not a local signature.
inline constexpr const char* kDocumentMismatch1 = "контрольная сумма файла ";            // + %q +
inline constexpr const char* kDocumentMismatch2 = " не совпадает";
inline constexpr const char* kSignatureNotLinked = "отсоединённая подпись не связана с указанным документом";

// Archive transfer ZIP.
inline constexpr const char* kDestroyPending = "сначала завершите начатое уничтожение в журнале архивирования";
inline constexpr const char* kDestroyedFilesLeft = "файлы уничтоженного комплекта остались в папке архива";
inline constexpr const char* kNothingToTransfer = "в локальном архиве пока нет записей для переноса";
inline constexpr const char* kPackageIntegrity = "нарушена целостность комплекта ";        // + %q
// Ends with a space for the quoted name; the colon before the cause comes from the caller.
inline constexpr const char* kEntryPrefix = "комплект ";                                   // + %q, then ": %w"
inline constexpr const char* kUnsupportedArchiveFile = "неподдерживаемый файл в архиве ";  // + %q
inline constexpr const char* kArchiveFileTooLarge = "слишком большой файл архива ";        // + %q
inline constexpr const char* kInventoryTooLarge = "опись архива превышает допустимый размер";
inline constexpr const char* kTransferExists = "ZIP с таким именем уже существует. Выберите другое имя";
// The ZIP is in place and only the flush of its folder is unconfirmed. It must not be reported as
// a failed save: a retry under the same name would run into the existing file.
inline constexpr const char* kTransferSavedUnconfirmed = "ZIP сохранён, но не удалось подтвердить запись каталога";
inline constexpr const char* kBadTransferEntryType = "недопустимый тип файла ";  // + %q
inline constexpr const char* kBadInventoryEntry = "некорректная опись архива";
inline constexpr const char* kBadTransferFile = "недопустимый или повторяющийся файл ";  // + %q
// The inventory is absent altogether. kBadInventory is for one that is present but malformed, and
// kInventoryMismatch for one that disagrees with the files in the ZIP.
inline constexpr const char* kNoInventory = "в ZIP нет описи переноса Molvex";
inline constexpr const char* kBadInventory = "некорректная опись ZIP переноса";
// Points to the address in the settings, since the ZIP itself may be sound and merely belong to
// another server.
inline constexpr const char* kOtherServer = "ZIP относится к другому серверу Molvex. Проверьте адрес в настройках";
inline constexpr const char* kInventoryMismatch = "состав ZIP не совпадает с описью";
inline constexpr const char* kRestorePrefix = "восстановление ";  // + %q, then ": %w"
inline constexpr const char* kTransferIntegrity = "нарушена целостность ZIP переноса";
inline constexpr const char* kTargetNotFolder = "папка архива должна быть обычным каталогом";
inline constexpr const char* kTargetNotEmpty = "в выбранной папке уже есть локальный архив или журнал";
// The counterpart of kTransferSavedUnconfirmed for a restore: the archive is already in the
// folder, so a second attempt there would meet kTargetNotEmpty.
inline constexpr const char* kRestoredUnconfirmed = "архив восстановлен, но не удалось подтвердить запись каталога";

}  // namespace molvex::archive::msg
