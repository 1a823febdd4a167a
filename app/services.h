// The edition's bound services: built at start-up over the data folders and
// the dialog callbacks, and bound by qualified name in one
// table for the window shell or the page test host. The table is filled
// here and read-only afterwards.
#pragma once

#include <memory>
#include <string>

#include "base/bindings.h"
#include "dialogs.h"
#include "editions.h"
#include "pelorin/desktop/desktop.h"
#include "startup.h"
#include "storage/app.h"
#include "storage/journal_exporter.h"

namespace molvex::app {

struct Services {
  // Declared before the table, which holds references to it.
  std::unique_ptr<storage::App> app;                         // archive, backup
  std::shared_ptr<const storage::JournalExporter> exporter;  // archive
  std::shared_ptr<pelorin::Desktop> desktop;                 // pelorin
  BindingTable bindings;
  std::string page;  // main window's page
};

// Pelorin: only Desktop. Archive: App and JournalExporter. Backup: App.
// The caller closes the Desktop when it is done with it, and ends every
// task using the App before dropping the Services. `collaborators` are the
// App's peers; empty ones get the real system defaults.
Result<std::unique_ptr<Services>> buildServices(const Edition& edition, const Folders& folders, const Dialogs& dialogs,
                                                storage::Collaborators collaborators = {});

}  // namespace molvex::app
