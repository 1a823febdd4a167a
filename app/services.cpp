/*
 * Creates the services one edition needs and fills its binding table, choosing by edition name.
 * Pelorin gets a Desktop and returns early; the other editions get an App, and archive also an
 * exporter. Pointers an edition does not use stay null, and the start-up code tests them to decide
 * what to run.
 */
#include "services.h"

#include "pelorin/bridge/bridge.h"
#include "storage/bindings.h"

namespace molvex::app {

// The prefix is written in two headers; a mismatch stops the build instead of leaving page calls
// unbound.
static_assert(kDesktopPrefix == pelorin::kDesktopBindingPrefix);

Result<std::unique_ptr<Services>> buildServices(const Edition& edition, const Folders& folders, const Dialogs& dialogs,
                                                storage::Collaborators collaborators) {
  auto s = std::make_unique<Services>();
  s->page = std::string(edition.page);
  // The path itself is discarded; only a failure counts, and it ends the build before any service
  // exists.
  if (edition.name == "backup" && !folders.profileSet) {
    // The system-wide backup mode would need it; it stays off here.
    (void)MX_TRY(executablePath());
  }
  if (edition.name == "pelorin") {
    s->desktop = MX_TRY(pelorin::NewDesktop(folders.pelorinRoot, std::string(kSyncVersion), pelorin::newBridge));
    s->desktop->SetJournalDialogs(pelorin::JournalDialogs{.Save = dialogs.journalSave, .Open = dialogs.journalOpen});
    pelorin::bindDesktop(s->bindings, s->desktop);
    return s;
  }
  // newAppWithArchiveTransfer, with the peers the caller chose.
  s->app = std::make_unique<storage::App>(folders.storageRoot, dialogs.bundleSave,
                                          storage::ArchiveTransferDialogs{dialogs.transferSave, dialogs.transferOpen},
                                          std::move(collaborators));
  storage::withEdition(*s->app, edition.name);
  storage::withSystemBackup(*s->app, false);
  // The table refers to the App, which lives on the heap and so keeps its address when the
  // Services are handed to the caller.
  storage::registerStorage(s->bindings, *s->app);
  if (edition.name == "archive") {
    s->exporter = std::make_shared<storage::JournalExporter>(dialogs.workbookSave);
    storage::registerJournalExporter(s->bindings, s->exporter);
  }
  return s;
}

}  // namespace molvex::app
