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
#include "pelorin/bridge/bridge.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {

class Session;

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

// The whole "importSI" command; it never fails: failures go to the page and
// to record (which may be empty).
void importEquipment(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit,
                     const EquipmentRecord& record);

}  // namespace molvex::pelorin
