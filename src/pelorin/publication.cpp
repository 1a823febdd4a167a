#include "pelorin/publication.h"

#include "pelorin/bridge.h"

namespace molvex::pelorin {

// Not registered yet: the bridge answers these commands as unknown.
void registerPublication(Bridge&) {}

}  // namespace molvex::pelorin
