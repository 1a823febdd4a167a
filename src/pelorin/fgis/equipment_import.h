// "importSI": chosen FGIS instruments imported one by one into the
// laboratory server, each outcome reported to the page and to the journal.
// The functions run on the job's task; they keep no state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pelorin/session/job.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {

class Session;

// One instrument of an import ("importSI" and the directory commands).
struct EquipmentImportResult {
  int64_t externalID = 0;
  int64_t equipmentID = 0;
  std::string name;
  std::optional<Error> err;
  bool existing = false;
  bool uncertain = false;
  bool notStarted = false;
};

using DirectoryEmit = std::function<void(const Message&)>;

// Receives one result per instrument attempted or given up.
using EquipmentRecord = std::function<void(const EquipmentImportResult&)>;

inline constexpr const char* kImportNoOperation = "Не указана операция импорта";
inline constexpr const char* kImportBadID = "Некорректный идентификатор СИ";
inline constexpr const char* kImportNoIDs = "Не выбраны СИ";
inline constexpr const char* kImportInterrupted = "Импорт прерван";
inline constexpr const char* kDirectoryNoLab = "Не выбрана лаборатория ФГИС";
inline constexpr const char* kImportNoCard = "Не удалось получить сведения об СИ";
inline constexpr const char* kImportNotConfirmed = "Сервер не подтвердил импорт СИ";

struct EquipmentIDs {
  std::vector<int64_t> ids;
  bool ok = true;
};
// The distinct positive ids of a JSON list in order of first appearance.
// Lenient: other elements are skipped. Strict: the first other element ends
// the walk with the ids so far and ok false. Not a list: no ids, ok true.
EquipmentIDs uniqueEquipmentIDs(const json::Value* list, bool strict);

// round(a * 100 / b), halves away from zero; b > 0.
int roundedPercent(int64_t a, int64_t b);

// One instrument: its FGIS card read, then the laboratory server's import.
EquipmentImportResult importEquipmentRow(const Context& ctx, Session& session, const std::string& operationID,
                                         int64_t laboratoryID, int64_t fgisID);

// The journal event of one instrument's import result.
Event equipmentJournalEvent(const EquipmentImportResult& result, const Event& base);
// The rows of an import that never started: one per listed instrument id
// (1..2147483647, each once), or one row of the job at emptyLevel when the
// list names none.
void recordUnstartedEquipment(const json::Value* list, const Error& err, const std::string& emptyLevel,
                              const Event& base, const JobRecord& record);

// The whole "importSI" command; it never fails: failures go to the page and
// to record (which may be empty).
void importEquipment(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit,
                     const EquipmentRecord& record);

}  // namespace molvex::pelorin
