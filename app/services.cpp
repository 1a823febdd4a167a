#include "services.h"

namespace molvex::app {

Result<std::unique_ptr<Services>> buildServices(const Edition& edition, const Folders& folders,
                                                const Dialogs& dialogs) {
  auto s = std::make_unique<Services>();
  s->page = std::string(edition.page);
  if (edition.name == "backup" && !folders.profileSet) {
    // The system-wide backup mode would need it; it stays off here.
    (void)MX_TRY(executablePath());
  }
  if (edition.name == "pelorin") {
    s->desktop = MX_TRY(standin::NewDesktop(folders.pelorinRoot, std::string(kSyncVersion)));
    s->desktop->SetJournalDialogs(dialogs.journalSave, dialogs.journalOpen);
    standin::bindDesktop(s->bindings, s->desktop);
    return s;
  }
  s->app = standin::App::NewWithArchiveTransfer(folders.storageRoot, dialogs.bundleSave, dialogs.transferSave,
                                                dialogs.transferOpen);
  s->app->WithEdition(std::string(edition.name)).WithSystemBackup(false);
  standin::bindApp(s->bindings, s->app);
  if (edition.name == "archive") {
    s->exporter = standin::NewJournalExporter(dialogs.workbookSave);
    standin::bindJournalExporter(s->bindings, s->exporter);
  }
  return s;
}

}  // namespace molvex::app
