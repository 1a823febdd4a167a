/*
 * Replaces a file by renaming a finished temporary over it. writeDurable creates the temporary,
 * writes and closes it, renames it and then flushes folders as the options ask; a guard unlinks it
 * on each return before a successful rename. If the rename fails and setAsideFolder is on,
 * replaceFolderInTheWay moves a folder off the name through setAside and tries once more.
 * writeJSONFile takes the same path with fixed options.
 */
#include "platform/fs/durable.h"

#include <cerrno>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/fs/fs.h"

namespace molvex::fs {
namespace {

// Renames what stands at path to a fresh hidden name beside it, which no
// sweep takes: "." + its name + ".aside-" + 12 random characters. Nothing
// is removed.
Result<std::string> setAside(FileSystem& fs, const std::string& path) {
  const std::string name = path::base(path);
  // A name that already starts with a dot gets no second one: "a.json" gives the prefix
  // ".a.json.aside-", ".a" gives ".a.aside-".
  const std::string hidden = name.starts_with('.') ? name : "." + name;
  Fd folder = MX_TRY(fs.open(path::dir(path), {.folder = true}));
  const std::string aside = MX_TRY(renameAside(folder, name, {.prefix = hidden + ".aside-", .randomChars = 12}));
  return path::join({path::dir(path), aside});
}

// The rename over path failed: a folder standing there goes aside and the
// rename is made again.
Result<void> replaceFolderInTheWay(FileSystem& fs, const std::string& temp, const std::string& path,
                                   const Error& refused) {
  auto st = fs.lstat(path);
  // lstat does not follow links, so a symbolic link to a folder is not moved. Whenever no folder
  // is found, the caller gets the first rename's error, even if lstat itself failed.
  if (!st || st->type != FileType::Folder) return fail(refused);
  // Once this succeeds the folder keeps its new name, also when the second rename fails.
  auto aside = setAside(fs, path);
  if (!aside) return fail(Error::join({refused, aside.error()}));
  logLine("на месте записи " + goQuote(path) + " стояла папка: она переименована в " + goQuote(*aside) +
          ", запись сделана заново");
  return fs.rename(temp, path);
}

}  // namespace

StageName tempFileName(std::string prefix, std::string suffix) {
  return {.prefix = std::move(prefix), .kind = StageKind::File, .suffix = std::move(suffix), .randomChars = 12};
}

Result<void> writeDurable(const std::string& path, std::string_view bytes, const DurableOptions& options) {
  FileSystem& fs = current();
  const std::string folder = path::dir(path);
  if (options.makeFolders) MX_CHECK(makeDirs(folder, options.folderMode));

  std::string temp;
  Fd fd;
  // Only EEXIST leads to another drawn name; other errors end the write at once. After 100 taken
  // names fd is still empty and the check below the loop reports EEXIST.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = path::join({folder, drawName(options.temp)});
    auto opened = fs.open(temp, {.access = Access::Write, .create = true, .exclusive = true, .mode = options.mode});
    if (opened) {
      fd = std::move(*opened);
    } else if (opened.error().sysErrno() != EEXIST) {
      return fail(Error::fromErrno("создание временного файла в " + goQuote(folder), opened.error().sysErrno()));
    }
  }
  if (!fd) return fail(Error::fromErrno("создание временного файла в " + goQuote(folder), EEXIST));

  // Holds temp by reference, so temp must outlive the guard and keep its value from here on.
  struct TempGuard {
    FileSystem& fs;
    const std::string& p;
    bool keep = false;
    ~TempGuard() {
      if (!keep) (void)fs.unlink(p);
    }
  } guard{fs, temp};

  Result<void> written = fs.writeAll(fd, bytes);
  if (written && options.flushFile) written = fs.sync(fd);
  // Runs after a failed write or sync too, so that the close error is joined to the earlier one
  // instead of being lost.
  Result<void> closed = fs.close(fd);
  MX_CHECK(joinResults({written, closed}));

  Result<void> renamed = fs.rename(temp, path);
  if (!renamed && options.setAsideFolder) renamed = replaceFolderInTheWay(fs, temp, path, renamed.error());
  MX_CHECK(renamed);
  // The temporary name is gone after the rename, so there is nothing left to unlink. A folder
  // flush that fails below is still returned, although the new content already stands at path.
  guard.keep = true;
  // flushParent has an effect only together with flushFolder.
  if (options.flushFolder) {
    MX_CHECK(fs.syncFolder(folder));
    if (options.flushParent) MX_CHECK(fs.syncFolder(path::dir(folder)));
  }
  return {};
}

}  // namespace molvex::fs

namespace molvex {

Result<void> writeJSONFile(const std::string& path, const json::Value& value, bool durable) {
  // The folder is flushed even for a record that is not: see durable.h.
  return fs::writeDurable(path, json::indented(value),
                          {.flushFolder = true, .temp = kJSONTempName, .flushFile = durable, .setAsideFolder = true});
}

}  // namespace molvex
