// A storage service on a fresh profile folder with in-memory peers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_keychain.h"
#include "fakes/no_scheduler.h"
#include "fakes/recording_opener.h"
#include "storage/app.h"
#include "storage/archive_service.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "support/tempdir.h"

namespace molvex::storage {

// Apps made from one environment share its keychain, opener and clock, so what one stores there
// the next one finds.
struct StorageEnv {
  test::TempDir dir;
  // Built from dir, so dir must stay declared above it.
  std::string root = dir.path() + "/MolvexStorage";
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  FakeClock clock;
  bool history = false;   // what the archive store answers about its history
  BackupRunFn backupRun;  // empty: the real run

  // The App holds the address of clock and a lambda over this environment, so it must be gone
  // before the environment is. An empty profileRoot means root.
  std::unique_ptr<App> make(std::string_view edition, const std::string& profileRoot = "") {
    Collaborators c;
    c.keychain = keychain;
    c.opener = opener;
    c.clock = &clock;
    // Reads history at each call, so a test may flip it after make(); backupRun is handed over
    // here and must be set before.
    c.storeHasHistory = [this](const archive::Store&) -> Result<bool> { return history; };
    c.agents = molvex::test::noSchedulerAgents();
    c.backupRun = backupRun;
    auto app = newAppWithCollaborators(profileRoot.empty() ? root : profileRoot, std::move(c));
    withEdition(*app, edition);
    return app;
  }
  std::string settingsFile() const { return root + "/settings.json"; }
};

// Success gives "<ok>", so one string comparison covers both outcomes and a failed one prints the
// error.
inline std::string errText(const Result<void>& r) { return r ? std::string("<ok>") : r.error().text(); }
template <class T>
std::string errText(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

}  // namespace molvex::storage
