// Every job command of the bridge, registered in one place.
#pragma once

namespace molvex::pelorin {

class Bridge;

// "connect", the protocol commands, publication and removal, the other
// FGIS data and the directories.
void registerJobs(Bridge& bridge);

}  // namespace molvex::pelorin
