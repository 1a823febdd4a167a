// The listing of the live entries of a root: each revision folder opened
// once relative to "packages", its names read, "entry.json" read in place
// into the compact table, and "retention.json" and the local signatures
// read only where the folder has them. What the fast reading does not take
// (a record in another form, an unexpected failure) is read by readRecord
// and the lifecycle and signature readers, so results and errors are theirs.
// Functions only; thread-safe.
#pragma once

#include <string>

#include "archive/detail/record.h"
#include "archive/entry_list.h"

namespace molvex::archive::detail {

// Every live entry with its current retention and its local signatures, in
// list order; the first failure ends the listing.
Result<EntryList> listLiveEntries(const std::string& root, const DestructionMap& destroyed);

}  // namespace molvex::archive::detail
