/*
 * Loads a data file into a JSON value and puts new content in place by rename. A JSON write
 * serialises first and then goes through writeDurable, while replaceSyncReceipts moves a file that
 * is already on disk.
 */
#include "pelorin/session/data_files.h"

#include <cerrno>

#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "base/path.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {

Result<std::optional<json::Value>> syncDesktopRead(const std::string& path, size_t maxBytes) {
  auto data = fs::readFile(path, {.maxBytes = maxBytes});
  if (!data) {
    // A missing file becomes an empty optional, so a caller can tell it from a read failure.
    if (data.error().sysErrno() == ENOENT) return std::optional<json::Value>{};
    return fail(data.error());
  }
  json::Value v = MX_TRY(decodeJSON(*data));
  return std::optional<json::Value>(std::move(v));
}

Result<void> replaceSyncReceipts(const std::string& source, const std::string& target) {
  fs::FileSystem& fs = fs::current();
  MX_CHECK(fs.rename(source, target));
  const std::string folder = path::dir(target);
  // The rename has already taken effect here, so an error from either flush does not mean that the
  // old target is still in place.
  MX_CHECK(fs.syncFolder(folder));
  return fs.syncFolder(path::dir(folder));
}

Result<void> writeDurable(const std::string& target, const std::string& data, const fs::StageName& temp) {
  return fs::writeDurable(target, data,
                          {.mode = 0600, .flushFolder = true, .flushParent = true, .temp = temp, .makeFolders = false});
}

Result<void> syncDesktopWrite(const std::string& path, const json::Value& value) {
  std::string data = json::write(value, {.escapeHTML = true, .trailingNewline = true});
  return writeDurable(path, data, kDataTempName);
}

}  // namespace molvex::pelorin
