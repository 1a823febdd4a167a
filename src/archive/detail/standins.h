// Stand-ins for the issue journal and the local signatures: until those
// exist, the journal holds only export records and no entry has local
// signatures. Functions only; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "archive/store.h"

namespace molvex::archive::detail {

// Whether a journal file is valid under its name.
bool validEvent(std::string_view fileName, const Event& e);
// The entry with its local signatures appended and counted.
Result<Entry> withLocalSignatures(const std::string& root, Entry e);

}  // namespace molvex::archive::detail
