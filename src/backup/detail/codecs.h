// Record tables shared by the package's own files.
#pragma once

#include "backup/records.h"
#include "base/json_fields.h"

namespace molvex::backup::detail {

// The dump record as replies and results carry it: absent members as null.
const json::Fields<DatabaseBackup>& databaseBackupFields();

}  // namespace molvex::backup::detail
