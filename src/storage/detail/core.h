// What App and its faces share: the storage root, the edition, the
// collaborators, the locks, the folder rules and job records of the root,
// the archive scheduler's wake-up and the settings read. One per App,
// reached by the faces through coreOf.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "storage/app.h"
#include "storage/batch_signing.h"
#include "storage/folder_rules.h"
#include "storage/job_records.h"
#include "storage/locks.h"
#include "storage/settings.h"
#include "storage/startup_pass.h"
#include "storage/wake_channel.h"

namespace molvex::storage {

namespace detail {

struct Core {
  // Any collaborator left empty gets its real default.
  Core(std::string root, SaveBundleFn saveBundle, ArchiveTransferDialogs transfer, Collaborators collaborators);

  const std::string root;
  std::string keyRoot;  // the absolute root naming the keychain items
  std::string edition = "combined";
  bool backupSystem = false;
  SaveBundleFn saveBundle;
  ArchiveTransferDialogs transfer;
  Collaborators c;
  FolderRules folders;
  JobRecords jobs;
  Locks locks;
  WakeChannel archiveWake;
  StartupPass startup;
  std::function<void()> archiveCancel;                  // set and cleared by the archive sync; guarded by locks.mu
  std::optional<ArchiveScanSigningTicket> signingPlan;  // the pending batch plan; guarded by locks.signingPlanMu

  // The stored record with defaults and read-time corrections (and its
  // secrets from the keychain); readSettings adds the edition rules.
  // Callers hold locks.mu.
  Result<Settings> readProfile();
  Result<Settings> readSettings();
  void applyEdition(Settings& s) const;
  // Writes "settings.json" (durable) with the secrets that changed against
  // the stored record; a failed write puts the keychain back. Callers hold
  // locks.mu and the settings file lock.
  Result<void> writeSettings(const Settings& next, const Settings& stored);
};

// The record of a storage root's "settings.json" as decoded over the
// defaults, without its secrets or read-time corrections.
Result<Settings> readSettingsFile(const std::string& root);

}  // namespace detail

namespace detail {

// Cancels a context of the faces' own on every way out of a scope.
struct CancelOnExit {
  const Context& ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

}  // namespace detail

detail::Core& coreOf(App& app);

}  // namespace molvex::storage
