/*
 * Builds whole tasks out of single calls on the layer that current() returns: renames that refuse
 * to replace, creation of nested folders, bounded reads, writes and simple queries. The helpers
 * keep no state between calls. Much of the work is sorting errors: a few count as success or lead
 * to a second route, the others go back to the caller.
 */
#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "base/quote.h"
#include "platform/fs/fs.h"

namespace molvex::fs {

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  FileSystem& fs = current();
  auto r = fs.rename(from, to, {.noReplace = true});
  // An EEXIST from the flagged rename leaves here unchanged; only a refusal of the flag itself
  // goes on to the look and the plain rename.
  if (r || !r.error().isKind(ErrorKind::Unsupported)) return r;
  auto seen = fs.lstat(to);
  if (seen) return fail(Error::fromErrno("замена " + goQuote(to), EEXIST));
  // Only ENOENT shows that the name is free. After another failure, such as a denied lookup, a
  // plain rename could replace something unseen.
  if (seen.error().sysErrno() != ENOENT) return fail(seen.error());
  return fs.rename(from, to);
}

Result<void> renameNoReplaceAt(const Fd& fromFolder, const std::string& from, const Fd& toFolder,
                               const std::string& to) {
  FileSystem& fs = current();
  auto r = fs.renameAt(fromFolder, from, toFolder, to, {.noReplace = true});
  if (r || !r.error().isKind(ErrorKind::Unsupported)) return r;
  // Without following links, a dangling symbolic link at the name also counts as taken.
  auto seen = fs.statAt(toFolder, to, false);
  if (seen) return fail(Error::fromErrno("замена " + goQuote(to), EEXIST));
  if (seen.error().sysErrno() != ENOENT) return fail(seen.error());
  return fs.renameAt(fromFolder, from, toFolder, to);
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  FileSystem& fs = current();
  if (auto st = fs.stat(path)) {
    if (st->type == FileType::Folder) return {};
    return fail(Error::fromErrno("создание папки " + goQuote(path), ENOTDIR));
  }
  std::string parent = molvex::path::dir(path);
  // With only "/x" present, "/x/y/z" recurses to "/x", which returns at once, then "/x/y" and
  // "/x/y/z" are made on the way back.
  if (parent != path && parent != "." && parent != "/") MX_CHECK(makeDirs(parent, mode));
  auto made = fs.makeFolder(path, mode);
  if (!made) {
    // Another thread or process may have made the folder since the first stat; that is success. A
    // non-folder there keeps the EEXIST error.
    if (made.error().sysErrno() == EEXIST) {
      auto st = fs.stat(path);
      if (st && st->type == FileType::Folder) return {};
    }
    return made;
  }
  return {};
}

Result<std::string> readFile(const std::string& path, const ReadOptions& options) {
  FileSystem& fs = current();
  Fd fd = MX_TRY(fs.open(path, {.noFollow = options.noFollow, .nonBlock = true, .regularOnly = options.regularOnly}));
  auto st = MX_TRY(fs.fstat(fd));
  // Refuses an oversized file before reading it. The limit passed to readAll still holds if the
  // file grows after fstat.
  if (st.size > options.maxBytes) return fail("файл " + goQuote(path) + " слишком велик", ErrorKind::Invalid);
  return readAll(fs, fd, options.maxBytes);
}

Result<void> writeAll(const Fd& fd, std::string_view data) { return current().writeAll(fd, data); }

Result<void> writeAll(int fd, std::string_view data, std::string_view what) {
  Fd borrowed(fd, std::string(what));
  auto r = current().writeAll(borrowed, data);
  // Without this the destructor of borrowed would close a descriptor that belongs to the caller,
  // so no return may come before it.
  borrowed.release();
  return r;
}

Result<void> syncDir(const std::string& path) { return current().syncFolder(path); }

Result<void> removeFile(const std::string& path) {
  auto r = current().unlink(path);
  if (!r && r.error().sysErrno() != ENOENT) return r;
  return {};
}

// A dangling link exists here, while isDir follows links. Both answer false on any lookup error.
bool exists(const std::string& path) { return current().lstat(path).has_value(); }

bool isDir(const std::string& path) {
  auto st = current().stat(path);
  return st && st->type == FileType::Folder;
}

std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir == '/' ? std::string(dir) : std::string("/tmp");
}

}  // namespace molvex::fs
