// The archive transfer face of the storage service: the whole archive of
// the configured server written into one ZIP chosen in the save dialog, and
// such a ZIP restored into the archive folder of this computer. Built on an
// App; the transfer holds archiveDataMu exclusively, so every archive reader
// of the window waits for it, and the archive job lock keeps a pull out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/archive.h"
#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "storage/app.h"

namespace molvex::storage {

namespace detail {
struct Core;
}

// path: the chosen file, "" when the dialog was cancelled; records: live
// entries exported or restored.
struct ArchiveTransferResult {
  std::string path;
  int64_t records = 0;
  bool operator==(const ArchiveTransferResult&) const = default;
};
json::Value toJSON(const ArchiveTransferResult& r);

class ArchiveTransferService {
 public:
  explicit ArchiveTransferService(App& app);

  // Bound methods: a dialog, then the transfer.
  Result<ArchiveTransferResult> ExportArchiveTransfer(const Context& ctx);
  Result<ArchiveTransferResult> ImportArchiveTransfer(const Context& ctx);

  // The store's side of a transfer, given the store, the file and the
  // configured server.
  using Operation =
      std::function<Result<int64_t>(const archive::Store&, const std::string& path, const std::string& server)>;
  // Runs the operation under the archive data lock (exclusive), the settings
  // lock and the archive job lock, on the store of the current settings.
  Result<ArchiveTransferResult> archiveTransfer(const std::string& path, const Operation& operation);

 private:
  detail::Core& core_;
};

// Binds ExportArchiveTransfer and ImportArchiveTransfer; the App must
// outlive the table.
void registerArchiveTransfer(BindingTable& table, App& app);

}  // namespace molvex::storage
