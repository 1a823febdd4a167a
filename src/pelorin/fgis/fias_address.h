// "updateAddress": the laboratory server's addresses looked up in the FIAS
// address register through FGIS's reference-data routes and saved back to
// the laboratory server as FGIS address structures. Nothing is cached
// between commands; the country and the region list are read once per
// command. Runs on the job's task.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {

class Session;

using DirectoryEmit = std::function<void(const Message&)>;

inline constexpr const char* kAddressNoList = "Не передан список адресов";
inline constexpr const char* kAddressNoInfo = "Не удалось получить информацию по адресам";
inline constexpr const char* kAddressNoCountry = "Не удалось получить сведения о стране из ФГИС";
inline constexpr const char* kAddressNoObjects = "Не удалось получить сведения об адресах из ФГИС";
inline constexpr const char* kAddressNotSaved = "КЛАДР по ФГИС не обновлен";

// A string or an exact number text unchanged; anything else "".
std::string fiasText(const json::Value* v);

// The text of a settlement missing from FIAS: its type, with "." when the
// type ends in a letter that has an upper case, a space and its name.
std::string fiasSettlementText(const std::string& type, const std::string& name);

// The whole command; an error ends it with nothing saved.
Result<void> updateAddresses(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit);

}  // namespace molvex::pelorin
