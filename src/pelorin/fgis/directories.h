// The job commands "getStaff", "getEquipments", "importEquipments", "importSI"
// and "updateAddress": FGIS reference lists for the page, the instrument
// import (equipment_import.h) and the address check (fias_address.h).
// Everything runs on the job's task; nothing is kept between commands.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pelorin/fgis/equipment_import.h"
#include "pelorin/fgis/fias_address.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {

struct JobTable;
class Session;

inline constexpr const char* kDirectoryUnavailable = "Не удалось получить справочник ФГИС";
inline constexpr const char* kDirectoryBadRows = "ФГИС вернул некорректный справочник";
inline constexpr const char* kDirectoryBadEquipment = "ФГИС вернул некорректный список СИ";
inline constexpr const char* kDirectoryUnknown = "Неизвестная команда справочников";

// The rows of an FGIS list: a JSON list, or an object of rows keyed by id
// (the keys are dropped). Every row is an object with an "id"; for the
// import list the id is a positive id. Anything unreadable gives
// kDirectoryUnavailable, never the parser's text.
Result<json::Array> decodeDirectoryRows(std::string_view raw, bool importList);

// "getStaff", "getEquipments", "importEquipments": one reply message to the
// page, failures included.
void loadDirectory(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit);

// Dispatches the five commands on "cmd"; record receives the instrument
// results of "importSI" (may be empty).
Result<void> directories(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit,
                         const EquipmentRecord& record);

void registerDirectories(JobTable& table);

}  // namespace molvex::pelorin
