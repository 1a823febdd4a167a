/*
 * Deletes an entry and, for a folder, first everything below it, working through open parent
 * descriptors; the full path carried along serves error texts only. An entry found already gone
 * counts as removed, so a removal cut short can be run again.
 */
#include "platform/fs/tree.h"

#include <cerrno>

#include "base/path.h"
#include "base/quote.h"

namespace molvex::fs {

Result<void> removeTreeAt(const Fd& parent, const std::string& name, const std::string& shown) {
  FileSystem& fs = current();
  auto opened = fs.openAt(parent, name, {.noFollow = true, .folder = true});
  if (!opened) {
    const int e = opened.error().sysErrno();
    if (e == ENOENT) return {};
    // Not a folder, or a link that noFollow refuses: the entry itself is unlinked, never a link's
    // target.
    if (e != ENOTDIR && e != ELOOP) return fail(Error::fromErrno("открытие " + goQuote(shown), e));
    if (auto r = fs.unlinkAt(parent, name, false); !r && r.error().sysErrno() != ENOENT)
      return fail(Error::fromErrno("удаление " + goQuote(shown), r.error().sysErrno()));
    return {};
  }
  auto names = fs.listAt(*opened);
  if (!names) return fail(Error::fromErrno("чтение папки " + goQuote(shown), names.error().sysErrno()));
  for (const std::string& child : *names) {
    const std::string childShown = shown + "/" + child;
    auto st = fs.statAt(*opened, child, false);
    // Other stat errors fall through to the plain unlink, whose own error is then reported.
    if (!st && st.error().sysErrno() == ENOENT) continue;
    if (st && st->type == FileType::Folder) {
      MX_CHECK(removeTreeAt(*opened, child, childShown));
    } else if (auto r = fs.unlinkAt(*opened, child, false); !r && r.error().sysErrno() != ENOENT) {
      return fail(Error::fromErrno("удаление " + goQuote(childShown), r.error().sysErrno()));
    }
  }
  // An entry added after the listing makes this fail, as the folder is not empty.
  if (auto r = fs.unlinkAt(parent, name, true); !r && r.error().sysErrno() != ENOENT)
    return fail(Error::fromErrno("удаление " + goQuote(shown), r.error().sysErrno()));
  return {};
}

Result<void> removeTree(const std::string& path) {
  Fd parent = MX_TRY(current().open(molvex::path::dir(path), {.folder = true}));
  return removeTreeAt(parent, molvex::path::base(path), path);
}

}  // namespace molvex::fs
