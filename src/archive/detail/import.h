// The import of one server package into a store, with the clock it stamps
// the entry with passed in (the Store methods pass the system clock).
// Functions only; thread-safe; several processes may import at once.
#pragma once

#include <string>

#include "archive/policy.h"
#include "archive/store.h"
#include "base/time.h"

namespace molvex::archive::detail {

// rules may be null: the package is kept whole and gets no retention.
// rules are not validated here.
Result<Entry> importPackage(const Store& store, const std::string& source, const Policy* rules, const Clock& clock);

}  // namespace molvex::archive::detail
