// The archive edition's second bound service: saves an Excel workbook the
// journal pages built, after checking its name and content, to a file the
// user picks in the native save dialog. Holds only the dialog callback;
// safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"

namespace molvex::storage {

inline constexpr const char* kJournalExporterBindingPrefix = "molvex/storage/internal/storage.JournalExporter.";
inline constexpr size_t maxJournalWorkbookSize = 32u << 20;

// The proposed file name in, the chosen path out ("" when cancelled).
using WorkbookSaveDialog = std::function<Result<std::string>(const Context& ctx, const std::string& suggestedName)>;

class JournalExporter {
 public:
  explicit JournalExporter(WorkbookSaveDialog saveDialog) : saveDialog_(std::move(saveDialog)) {}

  // True after a write; false without error when the user cancelled.
  Result<bool> Save(const Context& ctx, const std::string& fileName, const std::string& content) const;

 private:
  WorkbookSaveDialog saveDialog_;
};

// Atomic replacement of path: temporary ".molvex-excel-*" (0600) beside it,
// flushed, renamed over it; the temporary never outlives the call.
Result<void> writeJournalWorkbook(const std::string& path, const std::string& content);

// Binds "…JournalExporter.Save" (file name, base64 content) -> boolean.
void registerJournalExporter(BindingTable& table, std::shared_ptr<const JournalExporter> exporter);

}  // namespace molvex::storage
