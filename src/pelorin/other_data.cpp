#include "pelorin/other_data.h"

#include "pelorin/bridge.h"

namespace molvex::pelorin {

// Not registered yet: the bridge answers these commands as unknown.
void registerOtherData(Bridge&) {}

}  // namespace molvex::pelorin
