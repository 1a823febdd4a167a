// What killed runs leave in the Pelorin data folder: write temporaries of its
// settings and journal (".pelorin-*.json"), of the exchange files
// ("exchanges/.pelorin-*.json") and of the reconciliation journals
// ("receipts/.receipts-*.tmp"), and downloaded scan archives
// ("scans/molvex-fsa-scans-*.zip") whose writer died before it let go of the
// name. Only what is older than kLeftoverAge goes.
#pragma once

#include <string>

namespace molvex::pelorin {

// Call only while this process holds the profile's single-instance claim
// and before the agent starts: every writer of the folder runs in the
// process that holds it.
void removeDataLeftovers(const std::string& root);

}  // namespace molvex::pelorin
