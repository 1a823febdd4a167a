/*
 * Binds a Save call that fails with Unsupported whatever its arguments; the dialog is stored but
 * not opened.
 */
#include "standins/journal_exporter.h"

#include "editions.h"

namespace molvex::app::standin {

Result<json::Value> JournalExporter::Save(const Context&, const json::Array&) const {
  return fail("выгрузка журнала в Excel ещё недоступна в этой сборке", ErrorKind::Unsupported);
}

std::shared_ptr<JournalExporter> NewJournalExporter(SaveDialog workbookSave) {
  return std::make_shared<JournalExporter>(std::move(workbookSave));
}

void bindJournalExporter(BindingTable& table, std::shared_ptr<JournalExporter> exporter) {
  // The callback shares ownership of the exporter, so the caller may drop its own pointer after
  // binding.
  table.add(std::string(kJournalExporterPrefix) + "Save",
            [exporter](const CallContext& call, const json::Array& args) { return exporter->Save(call.ctx, args); });
}

}  // namespace molvex::app::standin
