// Every sentence of the FGIS commands that can reach a user or the web
// client, in one place, grouped by command.
#pragma once

#include <string_view>

namespace molvex::pelorin::msg {

// Reconciliation journal.
inline constexpr const char* kReceiptsNoProfile = "Не задан профиль или организация для журнала сверки";
// Creating, opening, reading and saving the journal have separate texts, so a report tells which
// step failed.
inline constexpr const char* kReceiptsCreate = "Не удалось создать журнал сверки";
inline constexpr const char* kReceiptsBusy = "Для этого подключения уже выполняется операция";
inline constexpr const char* kReceiptsOpen = "Не удалось открыть журнал сверки";
inline constexpr const char* kReceiptsRead = "Не удалось прочитать журнал сверки. Проверьте незавершённые операции";
inline constexpr const char* kReceiptsSave = "Не удалось сохранить журнал сверки";

// Protocol batches: why a batch stopped before its next protocol.
inline constexpr const char* kBatchStopFGISExpired = "Сессия ФГИС истекла. Подключитесь к ФГИС повторно";
// Kept apart from the FGIS text above because the two sessions expire separately, and the user
// must know which sign-in to repeat.
inline constexpr const char* kBatchStopMolvexExpired = "Сессия Molvex истекла. Войдите в Molvex повторно";

// Notices of a protocol batch.
inline constexpr std::string_view kNoticeOnlyFailures = "Причины отказов в журнале Molvex Pelorin.";
// Speaks of results for each protocol, while the notice above speaks of refusal reasons alone, so
// the two are not interchangeable.
inline constexpr std::string_view kNoticeClosing = "Результаты по каждому протоколу в журнале Molvex Pelorin.";
// This tail and the next begin with a space because they are joined straight onto a finished
// sentence; adding another space would double it.
inline constexpr std::string_view kNoticeStaffTail = " Инструкция в журнале Molvex Pelorin.";
inline constexpr std::string_view kNoticeShortenedTail = " Подробности в журнале Molvex Pelorin.";
// Stands in the place of a name, so a row about an employee without one does not start blank.
inline constexpr std::string_view kNoticeNoName = "Сотрудник без ФИО";

// Connecting a page to the laboratory and FGIS.
inline constexpr const char* kConnectOldClient = "необходимо обновить клиент Molvex";
// The connection texts have no capital at the start, unless they open with the name ФГИС, and no
// final period, so they fit after a lead-in. Keep new ones in the same form.
inline constexpr const char* kConnectBadAPI = "некорректный адрес сервера Molvex";
inline constexpr const char* kConnectNoMolvexSession = "не подтверждена сессия Molvex";
inline constexpr const char* kConnectBadCode = "некорректный код подключения ФГИС";
inline constexpr const char* kConnectAmbiguous = "организация во ФГИС определена неоднозначно";
// The chosen laboratory's data is absent from the connection code; the next text is for data that
// is there but damaged.
inline constexpr const char* kConnectMissingLab = "в коде подключения отсутствуют данные выбранной лаборатории ФГИС";
inline constexpr const char* kConnectDamagedLab = "в коде подключения повреждены данные выбранной лаборатории";
// The texts ending in Request name a step, and the matching ones ending in Reply say that FGIS did
// not confirm it. The account, the search and the card each have such a pair.
inline constexpr const char* kConnectAccountRequest = "проверка сессии ФГИС";
inline constexpr const char* kConnectAccountReply = "ФГИС не подтвердила сессию пользователя";
inline constexpr const char* kConnectLabNotInAccount = "выбранная лаборатория отсутствует в сессии ФГИС";
inline constexpr const char* kConnectSearchRequest = "поиск лаборатории во ФГИС";
inline constexpr const char* kConnectSearchReply = "ФГИС не подтвердила перечень лабораторий";
// A registry number has to lead to exactly one laboratory: this text covers several matches and
// the next one covers none.
inline constexpr const char* kConnectSeveralShowcases = "ФГИС вернула несколько лабораторий с этим реестровым номером";
inline constexpr const char* kConnectNoShowcase = "лаборатория не найдена в реестре ФГИС";
inline constexpr const char* kConnectCardRequest = "проверка карточки лаборатории";
inline constexpr const char* kConnectCardReply = "ФГИС не подтвердила карточку выбранной лаборатории";

// Instrument import.
inline constexpr const char* kImported = "СИ импортировано в Molvex";
// Reports a card that was already there, which is a confirmed outcome and not a failure, yet must
// not read as a new import.
inline constexpr const char* kImportExistingCard = "Molvex подтвердил существующую карточку СИ";
// The import ended before the write, so no card was written by it. After the next text the outcome
// of the write is open, and the two must not be swapped.
inline constexpr const char* kImportStoppedBefore = "Импорт прерван до записи карточки в Molvex";
inline constexpr const char* kImportStopped = "Импорт прерван. Molvex не подтвердил запись карточки";

// FGIS error texts.
inline constexpr std::string_view kFGISErrorMask = "[скрыто]";

// Verifications and absences.
inline constexpr const char* kOtherRowMissing = "Molvex не вернул запись к отправке";
inline constexpr const char* kOtherNotMapped = "Запись не сопоставлена с ФГИС";
inline constexpr const char* kOtherBadPeriod = "У записи некорректный период";
// Asks for a comparison in FGIS because the earlier attempt may have left a record with the old
// data there.
inline constexpr const char* kOtherChanged = "Сведения изменились после предыдущей попытки. Сверьте запись во ФГИС";
inline constexpr const char* kOtherAbsenceUnknown =
    "Результат предыдущей отправки отсутствия неизвестен. Сверьте запись во ФГИС";
inline constexpr const char* kOtherNoNumber = "Не указан номер свидетельства о поверке";
inline constexpr const char* kOtherIncompleteCard = "ФГИС вернула неполную карточку средства измерения";
inline constexpr const char* kOtherNoDocuments = "ФГИС не вернула список документов о поверке";
// Covers two cases in one text: a record with the same number but other details, and several
// matches. In both the right record cannot be picked automatically.
inline constexpr const char* kOtherConflict =
    "Во ФГИС уже есть запись с этим номером и другими реквизитами либо несколько совпадений";
inline constexpr const char* kOtherVerificationUnknown =
    "Результат предыдущей отправки поверки неизвестен. Сверьте запись во ФГИС";
inline constexpr const char* kOtherReadBackFailed = "Сохранение поверки во ФГИС не подтверждено повторным чтением";
inline constexpr const char* kOtherNoReason = "Не указана причина отсутствия";
inline constexpr const char* kOtherNoAbsenceForm = "Не удалось получить форму отсутствия во ФГИС";
// A missing confirmation does not prove that nothing was saved, hence the request to look before
// repeating, which could otherwise create a second record.
inline constexpr const char* kOtherNotConfirmed = "ФГИС не подтвердила сохранение. Проверьте запись перед повтором";
// This text and the next begin with the FGIS confirmation: the record exists there, and what
// remains open is the Molvex side. They therefore ask for reconciliation, not for a new
// submission.
inline constexpr const char* kOtherLabChanged =
    "ФГИС подтвердила запись. Состояние в Molvex изменилось, требуется сверка";
inline constexpr const char* kOtherLabNotSaved =
    "ФГИС подтвердила запись. Molvex не подтвердил сохранение, повторите сверку";

// Rows of verifications and absences.
inline constexpr const char* kOtherRowsBadSelection = "Выберите от одной до 1000 записей";
// Concerns the form of a chosen id; the text above concerns how many were chosen and spells out
// its limit of 1000, which has to change together with the check.
inline constexpr const char* kOtherRowsBadSelectionID = "Некорректный идентификатор поверки или отсутствия";
inline constexpr const char* kOtherRowsNoList = "Molvex не подтвердил чтение списка сведений";
inline constexpr const char* kOtherRowsBadList = "Molvex вернул некорректный список сведений";
inline constexpr const char* kOtherRowsBadRowID = "Molvex вернул некорректный ID записи";
// An unfinished sentence: the trailing space is there for the name of the missing field.
inline constexpr const char* kOtherRowsCardField = "ФГИС не вернула поле карточки ";
inline constexpr const char* kOtherRowsBadBlocks = "ФГИС вернула неполные данные эксплуатации или характеристик";

// Protocol batches.
inline constexpr const char* kBatchNoIDs = "Выберите протоколы для обработки";
// Tells the user that work on this protocol had not begun, so there is no result of it to check.
inline constexpr const char* kBatchCancelledBefore = "Обработка остановлена до начала работы с этим протоколом";
// Ends in a period and a space so that a further sentence can follow directly.
inline constexpr const char* kBatchJournalStop = "Обработка остановлена из-за ошибки локального журнала сверки. ";
// The adjacent literals join into one string, so the space before the closing quote is what
// separates the words. The draft is already gone from FGIS here; just the unlinking lacks a
// receipt.
inline constexpr const char* kBatchLegacyText =
    "Черновик удалён во ФГИС. Molvex принял запрос снятия связи без квитанции. Обновите список в Molvex и "
    "проверьте, что протокол вернулся к публикации";

// Publication and removal of drafts.
inline constexpr const char* kDraftCardUnconfirmed = "ФГИС вернула неподтверждённую карточку черновика";
inline constexpr const char* kDraftNeedsCheck = "Нужна сверка результата во ФГИС для черновика";
inline constexpr const char* kDraftIncompleteReceipt = "В журнале сверки обнаружена неполная запись";
inline constexpr const char* kDraftCardForRemoval = "ФГИС не подтвердила черновик для удаления";
// A format rather than a finished text: its %d takes the record number and would be shown
// literally if left unfilled. The four other draft texts with %d work the same way.
inline constexpr const char* kDraftNotADraft = "Во ФГИС запись %d не является черновиком";
inline constexpr const char* kDraftCancelled = "Операция прервана до изменения черновика";
inline constexpr const char* kDraftRefused = "ФГИС отклонила изменение черновика";
// The change may or may not have gone through, unlike the refusal above, so the text promises that
// a repeated run starts with reconciliation.
inline constexpr const char* kDraftUnconfirmed =
    "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки";
inline constexpr const char* kDraftPublishedNotRecorded = "ФГИС опубликовал запись %d, но Molvex не подтвердил статус";
// This text and the next two separate three ends of a removal: Molvex did not acknowledge the
// unlinking, the unlinking could not be checked, or the link is known to remain.
inline constexpr const char* kDraftRemovalNotAcknowledged = "Molvex не подтвердил снятие связи с черновиком ФГИС %d";
inline constexpr const char* kDraftRemovalNotVerified =
    "Не удалось сверить снятие связи в Molvex для черновика ФГИС %d";
inline constexpr const char* kDraftLinkKept = "Molvex сохраняет связь с удалённым черновиком ФГИС %d";

// Scan archives.
inline constexpr const char* kScansCreate = "Не удалось создать временный файл сканов";
inline constexpr const char* kScansRead = "Не удалось прочитать временный файл сканов";
inline constexpr const char* kScansBroken = "Molvex вернул повреждённый архив сканов";
// One protocol may have one scan in an archive; with two there is no telling which belongs to it.
inline constexpr const char* kScansTwice = "Архив содержит несколько сканов одного протокола";
inline constexpr const char* kScansNotGiven = "Molvex не выдал сканы протоколов";

// Staff role issues.
inline constexpr std::string_view kStaffHeading = "Не все сотрудники синхронизированы со ФГИС ФСА\n";
// This piece and the next carry their own spaces on both sides, so a row is made by plain joining
// of name, role and purpose.
inline constexpr std::string_view kStaffMissingRole = " - отсутствует роль ";
inline constexpr std::string_view kStaffFor = " для ";
// The quotation marks alone make a text with this instruction fail equipmentImportMessage, as does
// the line break in the heading. laboratoryRefusalShown can then accept it just through
// parseStaffIssues.
inline constexpr std::string_view kStaffShortInstruction =
    "Обновите роли сотрудников во ФГИС ФСА, затем в Molvex: Лаборатория → Синхронизация → Настройки → "
    "Сотрудники → \"Связать по СНИЛС\".";
// Four lines held in one string: the \n marks are real line breaks, while the breaks between
// literals in the source add nothing.
inline constexpr std::string_view kStaffLongInstruction =
    "Обновите роли сотрудников в разделе \"Выполняемые функции\" во ФГИС ФСА.\n"
    "Характеристики аккредитованных лиц  → Сведения о работниках → ФИО Сотрудника → Сведения о трудоустройстве → "
    "Редактировать → Выполняемые функции.\n"
    "Затем в Molvex откройте Лаборатория → Синхронизация → Настройки, нажмите \"Сотрудники\", затем \"Связать по "
    "СНИЛС\".\n"
    "После этого повторите отправку протокола.";

}  // namespace molvex::pelorin::msg
