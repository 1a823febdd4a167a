#include "pelorin/directories.h"

#include "pelorin/bridge.h"

namespace molvex::pelorin {

// Not registered yet: the bridge answers these commands as unknown.
void registerDirectories(Bridge&) {}

}  // namespace molvex::pelorin
