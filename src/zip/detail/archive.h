// The shared, immutable state of an open archive and the stream internals
// that read from it.
#pragma once

#include <memory>
#include <vector>

#include "zip/zip.h"

namespace molvex::zip::detail {

struct Archive {
  std::shared_ptr<const Source> source;
  std::vector<Entry> entries;
  // Entry data must end here: the start of the central directory.
  uint64_t dataEnd = 0;
};

// Reads and checks the local header of one of the archive's entries: its
// signature, name, method and encryption flag agree with the directory and
// the data lies inside the archive.
Result<LocalHeader> readLocalHeader(const Archive& archive, const Entry& entry);

}  // namespace molvex::zip::detail
