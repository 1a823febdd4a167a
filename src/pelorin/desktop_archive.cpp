// Stand-in until the encrypted journal files land.
#include "pelorin/desktop.h"

namespace molvex::pelorin {

namespace {
// One text serves the four operations that report failure; CloseArchive has no result to carry it.
Error unavailable() { return Error("Сохранение и открытие журнала пока недоступны"); }
}  // namespace

Result<std::string> Desktop::ExportJournal(const Context&) { return std::unexpected(unavailable()); }
Result<std::optional<json::Value>> Desktop::ImportJournal(const Context&) { return std::unexpected(unavailable()); }
Result<std::vector<FGISExchange>> Desktop::GetArchiveExchanges(const std::string&) {
  return std::unexpected(unavailable());
}
// ImportJournal opens nothing, so there is no state to release and repeated calls change nothing.
void Desktop::CloseArchive() {}
Result<json::Array> Desktop::snapshotJournal() { return std::unexpected(unavailable()); }

}  // namespace molvex::pelorin
