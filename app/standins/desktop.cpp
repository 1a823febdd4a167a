/*
 * Keeps the root, version, dialogs, one update slot and a closed flag, and answers two bound calls
 * from them. The mutex guards what can change after construction; the root and version are written
 * only in NewDesktop, before the pointer is shared, so they need no lock.
 */
#include "standins/desktop.h"

#include "editions.h"

namespace molvex::app::standin {

Result<std::shared_ptr<Desktop>> NewDesktop(std::string root, std::string version) {
  auto d = std::shared_ptr<Desktop>(new Desktop());
  d->root_ = std::move(root);
  d->version_ = std::move(version);
  return d;
}

void Desktop::SetJournalDialogs(SaveDialog save, OpenDialog open) {
  std::lock_guard lk(mu_);
  journalSave_ = std::move(save);
  journalOpen_ = std::move(open);
}

void Desktop::setUpdates(Updates updates) {
  std::lock_guard lk(mu_);
  // The first value wins; a later call leaves the slot as it is.
  if (!updates_) updates_ = std::move(updates);
}

void Desktop::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

bool Desktop::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Result<json::Value> Desktop::GetState() const {
  // A constant answer that reads no member, hence no lock.
  return json::Object{
      {"bridge", json::Object{{"running", false}, {"address", ""}, {"browsers", json::Array{}},
                              {"activeJobs", 0}, {"connections", json::Array{}}}},
      {"settings", json::Object{}},
      {"jobs", json::Array{}},
      {"journal", json::Array{}},
      {"restartRequired", false},
  };
}

Result<json::Value> Desktop::GetUpdates() const {
  std::lock_guard lk(mu_);
  // Until setUpdates has run, this is a successful result holding JSON null, not an error.
  if (!updates_) return Result<json::Value>(std::in_place, nullptr);
  return updates_->state;
}

void bindDesktop(BindingTable& table, std::shared_ptr<Desktop> desktop) {
  const std::string prefix(kDesktopPrefix);
  // Each callback holds a shared pointer, so the Desktop lives at least as long as the table's
  // entries.
  table.add(prefix + "GetState", [desktop](const CallContext&, const json::Array&) { return desktop->GetState(); });
  table.add(prefix + "GetUpdates", [desktop](const CallContext&, const json::Array&) { return desktop->GetUpdates(); });
}

}  // namespace molvex::app::standin
