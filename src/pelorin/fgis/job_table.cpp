/*
 * Builds the command table anew on each call, passing one table through five registration
 * functions in turn and returning it by value.
 */
#include "pelorin/fgis/job_table.h"

#include "pelorin/fgis/connect.h"
#include "pelorin/fgis/directories.h"
#include "pelorin/fgis/other_data.h"
#include "pelorin/fgis/protocol_commands.h"
#include "pelorin/fgis/publication.h"

namespace molvex::pelorin {

JobTable jobTable() {
  JobTable table;
  registerConnect(table);
  registerProtocolCommands(table);
  registerPublication(table);
  registerOtherData(table);
  registerDirectories(table);
  return table;
}

}  // namespace molvex::pelorin
