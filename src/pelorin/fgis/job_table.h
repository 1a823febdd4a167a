// Every command of the bridge in one table: "connect", the protocol
// commands, publication and removal, the other FGIS data and the
// directories, each with its handler and the properties the bridge reads.
#pragma once

#include "pelorin/session/job.h"

namespace molvex::pelorin {

JobTable jobTable();

}  // namespace molvex::pelorin
