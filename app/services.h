// The edition's bound services (steps 8 to 10 of start-up): built over the
// data folders and the dialog callbacks, and bound by qualified name in one
// table for the window shell or the page test host. The table is filled
// here and read-only afterwards.
#pragma once

#include <memory>
#include <string>

#include "base/bindings.h"
#include "dialogs.h"
#include "editions.h"
#include "standins/desktop.h"
#include "standins/journal_exporter.h"
#include "standins/storage_app.h"
#include "startup.h"

namespace molvex::app {

struct Services {
  BindingTable bindings;
  std::shared_ptr<standin::App> app;                    // archive, backup
  std::shared_ptr<standin::JournalExporter> exporter;   // archive
  std::shared_ptr<standin::Desktop> desktop;            // pelorin
  std::string page;                                     // main window's page
};

// Pelorin: only Desktop. Archive: App and JournalExporter. Backup: App.
// The caller closes the Desktop when it is done with it.
Result<std::unique_ptr<Services>> buildServices(const Edition& edition, const Folders& folders,
                                                const Dialogs& dialogs);

}  // namespace molvex::app
