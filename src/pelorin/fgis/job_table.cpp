#include "pelorin/fgis/job_table.h"

#include "pelorin/fgis/connect.h"
#include "pelorin/fgis/directories.h"
#include "pelorin/fgis/other_data.h"
#include "pelorin/fgis/protocol_commands.h"
#include "pelorin/fgis/publication.h"

namespace molvex::pelorin {

void registerJobs(Bridge& bridge) {
  registerConnect(bridge);
  registerProtocolCommands(bridge);
  registerPublication(bridge);
  registerOtherData(bridge);
  registerDirectories(bridge);
}

}  // namespace molvex::pelorin
