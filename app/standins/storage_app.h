// Stand-in for the storage service `App` of the archive and backup editions
// until the storage package lands: the constructors the entry point calls and
// a few bound methods with fixed answers, so the window and the page tests
// have something real to call. Immutable after construction; the bound
// methods may run on several threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/bindings.h"
#include "dialogs.h"

namespace molvex::app::standin {

class App {
 public:
  // NewWithArchiveTransfer (storage root, bundle save, transfer save,
  // transfer open); the root is not created here.
  static std::shared_ptr<App> NewWithArchiveTransfer(std::string root, SaveDialog saveBundle, SaveDialog transferSave,
                                                     OpenDialog transferOpen);
  App& WithEdition(std::string edition);
  App& WithSystemBackup(bool on);

  const std::string& root() const { return root_; }
  const std::string& edition() const { return edition_; }

  // GetStatus (module) -> Status: "idle" with the unconfigured message of
  // the module; any other module "неизвестный модуль".
  Result<json::Value> GetStatus(const std::string& module) const;
  // GetBackground (module) -> {supported: false, enabled: false}: the
  // system's agents are not available on this platform.
  Result<json::Value> GetBackground(const std::string& module) const;

 private:
  std::string root_;
  std::string edition_ = "combined";
  bool systemBackup_ = false;
  SaveDialog saveBundle_;
  SaveDialog transferSave_;
  OpenDialog transferOpen_;
};

// Binds the methods as "molvex/storage/internal/storage.App.<Method>".
void bindApp(BindingTable& table, std::shared_ptr<App> app);

}  // namespace molvex::app::standin
