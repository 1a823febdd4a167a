// What killed runs leave in the Pelorin data folder: write temporaries of its
// settings and journal (".pelorin-*.json"), of the exchange files
// ("exchanges/.pelorin-*.json") and of the reconciliation journals
// ("receipts/.receipts-*.tmp"), and downloaded scan archives
// ("scans/molvex-fsa-scans-*.zip") whose writer died before it let go of the
// name. Only what is older than kLeftoverAge goes. And the updater's download
// folder in the system's temporary folder, once its lock is free.
#pragma once

#include <string>

#include "platform/fs/stage.h"

namespace molvex::pelorin {

// The updater's download folder in the system's temporary folder:
// "molvex-sync-update-" and 6 random characters; its updater holds it
// locked from its creation until it is removed.
inline const fs::StageName kUpdateStageName{.prefix = "molvex-sync-update-", .randomChars = 6};

// Call only while this process holds the profile's single-instance claim
// and before the agent starts: every writer of the folder runs in the
// process that holds it.
void removeDataLeftovers(const std::string& root);

// The download folders of this user's updaters in the system's temporary
// folder whose lock is free: their updater is gone, whatever their age.
void removeUpdateLeftovers();

}  // namespace molvex::pelorin
