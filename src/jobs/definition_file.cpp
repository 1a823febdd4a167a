#include <cerrno>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "jobs/detail/agent.h"
#include "jobs/messages.h"

namespace molvex::jobs {

Result<void> writeLaunchDefinition(const std::string& path, std::string_view bytes) {
  return writeFileAtomic(path, bytes,
                         {.durable = true,
                          .mode = 0600,
                          .folderMode = 0700,
                          .tempPrefix = ".molvex-storage-",
                          .tempSuffix = ".tmp"});
}

Result<void> restoreLaunchDefinition(const std::string& path, const std::optional<std::string>& previous) {
  if (previous) {
    auto written = writeLaunchDefinition(path, *previous);
    if (!written) return fail(written.error().wrap(msg::kRestoreDefinition));
    return {};
  }
  auto removed = fs::removeFile(path);
  if (!removed) return fail(removed.error().wrap(msg::kRemoveUnconfirmed));
  return {};
}

}  // namespace molvex::jobs
