// Stand-in for the archive edition's `JournalExporter` until the workbook
// export lands: it is bound, and its Save refuses with a plain sentence.
// Immutable; safe from any thread.
#pragma once

#include <memory>

#include "base/bindings.h"
#include "dialogs.h"

namespace molvex::app::standin {

class JournalExporter {
 public:
  explicit JournalExporter(SaveDialog workbookSave) : workbookSave_(std::move(workbookSave)) {}
  // Save (file name, base64 workbook) -> saved path or "" when cancelled.
  Result<json::Value> Save(const Context& ctx, const json::Array& args) const;

 private:
  SaveDialog workbookSave_;
};

std::shared_ptr<JournalExporter> NewJournalExporter(SaveDialog workbookSave);

// Binds "molvex/storage/internal/storage.JournalExporter.Save".
void bindJournalExporter(BindingTable& table, std::shared_ptr<JournalExporter> exporter);

}  // namespace molvex::app::standin
