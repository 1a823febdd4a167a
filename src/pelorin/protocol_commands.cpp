#include "pelorin/protocol_commands.h"

#include "pelorin/bridge.h"

namespace molvex::pelorin {

// Not registered yet: the bridge answers these commands as unknown.
void registerProtocolCommands(Bridge&) {}

}  // namespace molvex::pelorin
