/*
 * Writes a launchd property list durably, and puts the earlier state back by rewriting the
 * previous text or removing the file.
 */
#include <cerrno>

#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "jobs/detail/agent.h"
#include "jobs/messages.h"

namespace molvex::jobs {

Result<void> writeLaunchDefinition(const std::string& path, std::string_view bytes) {
  return fs::writeDurable(path, bytes, {.mode = 0600, .tempPrefix = ".molvex-storage-", .tempSuffix = ".tmp"});
}

// An empty string still counts as earlier content and is written back; only nullopt removes the
// file.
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
