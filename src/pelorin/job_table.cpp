/*
 * Hands one bridge to five register functions in turn, so a caller needs just registerJobs to set
 * up its commands.
 */
#include "pelorin/job_table.h"

#include "pelorin/connect.h"
#include "pelorin/directories.h"
#include "pelorin/other_data.h"
#include "pelorin/protocol_commands.h"
#include "pelorin/publication.h"

namespace molvex::pelorin {

void registerJobs(Bridge& bridge) {
  registerConnect(bridge);
  registerProtocolCommands(bridge);
  registerPublication(bridge);
  registerOtherData(bridge);
  registerDirectories(bridge);
}

}  // namespace molvex::pelorin
