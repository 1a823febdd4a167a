// Stand-in for the Pelorin window service `Desktop` until the Pelorin agent
// lands: construction, journal dialogs, the updater slot and Close, with
// GetState and GetUpdates bound so the Pelorin page has answers. Safe from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bindings.h"
#include "dialogs.h"

namespace molvex::app::standin {

class Desktop {
 public:
  // The update state shown by GetUpdates; set once by StartUpdates.
  struct Updates {
    json::Value state;
    std::function<void()> quit;
  };

  const std::string& root() const { return root_; }
  const std::string& version() const { return version_; }

  void SetJournalDialogs(SaveDialog save, OpenDialog open);
  void setUpdates(Updates updates);
  // Stops the updater and the bridge; later calls do nothing.
  void Close();
  bool closed() const;

  Result<json::Value> GetState() const;
  Result<json::Value> GetUpdates() const;

 private:
  friend Result<std::shared_ptr<Desktop>> NewDesktop(std::string root, std::string version);
  std::string root_;
  std::string version_;
  mutable std::mutex mu_;
  SaveDialog journalSave_;
  OpenDialog journalOpen_;
  std::optional<Updates> updates_;
  bool closed_ = false;
};

// NewDesktop (Pelorin root, version); the stand-in creates nothing on disk.
Result<std::shared_ptr<Desktop>> NewDesktop(std::string root, std::string version);

// Binds "molvex/storage/internal/pelorin.Desktop.<Method>".
void bindDesktop(BindingTable& table, std::shared_ptr<Desktop> desktop);

}  // namespace molvex::app::standin
