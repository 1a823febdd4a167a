// The job commands "getDrafts" and "sendProt".
#pragma once

namespace molvex::pelorin {

class Bridge;

void registerProtocolCommands(Bridge& bridge);

}  // namespace molvex::pelorin
