/*
 * Judges server paths by one strict set of rules and maps an accepted path to its place below the
 * copy root. A path normally keeps its own name; once selectNames() has found that the root cannot
 * store final dots, or that the dotted-names folder exists, paths with such names move into that
 * folder in a reversible spelling. selectNames() therefore has to run before the first mapping.
 * What stands at an inspected place must have the expected type, and anything else there is an
 * error.
 */
#include "backup/paths.h"

#include <cerrno>

#include "backup/messages.h"
#include "backup/pack_install.h"
#include "backup/stage_folders.h"
#include "base/quote.h"
#include "base/text.h"

namespace molvex::backup {

// verifyPortable() compares the file with this text byte for byte, so changing one character makes
// folders written with the old text count as broken.
const std::string_view kRestoreText =
    "Molvex Rendix v1\n"
    "В папке files находятся файлы, в пути которых есть имя с точкой на конце.\n"
    "При восстановлении на диске, который поддерживает такие имена, перенесите\n"
    "содержимое files в корень восстанавливаемой копии с сохранением структуры.\n"
    "В каждом имени файла и папки внутри files, которое заканчивается на ~,\n"
    "уберите ровно один последний символ ~. Все точки оставьте на месте.\n"
    "Например, files/config/example.mv..~ соответствует config/example.mv..\n"
    "Саму папку Molvex-Dotted-Names в восстановленные данные не переносите.\n";

// checkLocalPath() refuses server paths by kOwnNamePrefix alone, so these prefixes have to begin
// with it to stay apart from copied files.
static_assert(std::string_view(kTempPrefix).starts_with(kOwnNamePrefix));
static_assert(fs::kRemovingPrefix.starts_with(kOwnNamePrefix));

namespace {

constexpr size_t kMaxPath = 4096;
const std::string kRestoreFile = std::string(kDottedFolder) + "/RESTORE.txt";
const std::string kFilesFolder = std::string(kDottedFolder) + "/files";

// Calls part(p) for every "/"-separated part in order until it returns
// false; whether all of them passed.
template <class Fn>
bool eachPart(std::string_view path, Fn&& part) {
  // Empty parts are passed on too: "a//b" gives "a", "" and "b", and "a/" ends with an empty part,
  // which lets the caller refuse them.
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    if (!part(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Error refusal(std::string_view path, std::string_view reason) {
  return Error(msg::fill(msg::kBadPath, {describePath(path), reason}), ErrorKind::Invalid);
}

bool forbidden(char32_t cp) {
  if (cp <= 31) return true;
  switch (cp) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The tests run from the whole path to its parts, and the first that fails names the reason. Later
// ones lean on earlier ones: decoding needs valid UTF-8, and looking at a part's last character
// needs a part that is not empty.
Result<void> checkLocalPath(std::string_view p) {
  if (p.size() > kMaxPath) return fail(refusal(p, msg::kPathTooLong));
  const std::string_view first = p.substr(0, p.find('/'));
  bool relative = !p.empty() && isValidUTF8(p) &&
                  eachPart(p, [](std::string_view part) { return !part.empty() && part != "." && part != ".."; });
  if (!relative) return fail(refusal(p, msg::kPathNotRelative));
  if (equalFoldASCII(first, kDottedFolder)) return fail(refusal(p, msg::kPathReserved));
  // Looks at the first part only, so ".MOLVEX-x/file" is refused, while the same name deeper in
  // the path passes.
  if (equalFoldASCII(first.substr(0, kOwnNamePrefix.size()), kOwnNamePrefix)) {
    return fail(refusal(p, msg::kPathOwnName));
  }
  for (size_t i = 0; i < p.size();) {
    // ASCII needs no decoding, and every forbidden character is ASCII.
    if (static_cast<unsigned char>(p[i]) >= 0x80) {
      i += decodeRune(p, i).len;
      continue;
    }
    if (forbidden(static_cast<unsigned char>(p[i]))) {
      return fail(refusal(p, msg::fill(msg::kPathBadChar, {goQuoteRune(static_cast<unsigned char>(p[i]))})));
    }
    ++i;
  }
  const char* reason = nullptr;
  eachPart(p, [&](std::string_view part) {
    if (part.find_first_not_of('.') == std::string_view::npos) {
      reason = msg::kPathDots;
    } else if (part.back() == ' ') {
      reason = msg::kPathTrailingSpace;
    } else if (windowsDevice(part)) {
      reason = msg::kPathDevice;
    }
    return reason == nullptr;
  });
  if (reason != nullptr) return fail(refusal(p, reason));
  return {};
}

Result<std::string> localPath(std::string_view p) {
  MX_CHECK(checkLocalPath(p));
  // Parts are "/"-separated here as on the server.
  return std::string(p);
}

std::string describePath(std::string_view path) {
  // The cut keeps 192 bytes at the front and 320 at the back, 512 together, so 513 is the first
  // length that loses anything. Of 1000 bytes, 0 to 191 and 680 to 999 stay. An edge that falls
  // inside a character then moves to keep less, not a broken character.
  if (path.size() < 513) return goQuote(path);
  size_t head = 192;
  while (head > 0 && isContinuation(path[head])) --head;
  size_t tail = path.size() - 320;
  while (tail < path.size() && isContinuation(path[tail])) ++tail;
  std::string s(path.substr(0, head));
  s += "…";
  s += path.substr(tail);
  return goQuote(s);
}

// Only the name before the first dot counts, without trailing spaces: "nul .txt" and "Con.tar.gz"
// are devices.
bool windowsDevice(std::string_view part) {
  std::string_view name = part.substr(0, part.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equalFoldASCII(name, device)) return true;
  if (name.size() < 4 || (!equalFoldASCII(name.substr(0, 3), "COM") && !equalFoldASCII(name.substr(0, 3), "LPT")))
    return false;
  std::string_view rest = name.substr(3);
  // COM1 to COM9 and LPT1 to LPT9 are devices; COM0 and COM10 are not. The superscript digits take
  // two bytes in UTF-8, so they get past the length test and are compared as strings.
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  return rest == "¹" || rest == "²" || rest == "³";
}

bool hasFinalDot(std::string_view path) { return path.ends_with('.') || path.find("./") != std::string_view::npos; }

namespace {

Result<std::optional<fs::FileInfo>> inspected(const Result<fs::FileInfo>& info, const std::string& rel, bool folder) {
  if (!info) {
    // Only ENOENT reads as missing; another failure stays an error, so an unreadable place is not
    // taken for a free one.
    if (info.error().sysErrno() == ENOENT) return std::optional<fs::FileInfo>();
    return fail(info.error().wrap(msg::kInspect));
  }
  if (info->type != (folder ? fs::FileType::Folder : fs::FileType::Regular))
    return fail(msg::fill(msg::kPathOccupied, {goQuote(rel)}), ErrorKind::Invalid);
  return std::optional<fs::FileInfo>(*info);
}

}  // namespace

Result<std::optional<fs::FileInfo>> inspectPath(const fs::Root& root, const std::string& rel, bool folder) {
  return inspected(root.lstat(rel), rel, folder);
}

namespace {

std::string_view folderPart(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
}

}  // namespace

std::string FolderCursor::nameOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

const std::string& FolderCursor::nameIn(const std::string& rel) {
  size_t slash = rel.rfind('/');
  name_.assign(rel, slash == std::string::npos ? 0 : slash + 1);
  return name_;
}

// held_ stays false until the outcome is known, so a failed open is tried again by the next path.
// A missing folder is held as well, with fd_ closed: further paths in it are answered without a
// lookup, and a folder made meanwhile shows only after inspectAfresh() or a path in another
// folder.
Result<const fs::Fd*> FolderCursor::open(std::string_view folder) {
  held_ = false;
  fd_.reset();
  folder_.assign(folder);
  auto opened = root_.openFolder(folder_);
  if (!opened && opened.error().sysErrno() != ENOENT) return fail(opened.error());
  if (opened) fd_ = std::move(*opened);
  held_ = true;
  return fd_ ? &fd_ : nullptr;
}

Result<const fs::Fd*> FolderCursor::folderOf(const std::string& rel) {
  std::string_view folder = folderPart(rel);
  if (held_ && folder == folder_) return fd_ ? &fd_ : nullptr;
  return open(folder);
}

Result<std::optional<fs::FileInfo>> FolderCursor::look(const Result<const fs::Fd*>& folder, const std::string& rel,
                                                       bool isFolder) {
  if (!folder) return inspected(fail(folder.error()), rel, isFolder);
  if (*folder == nullptr) return std::optional<fs::FileInfo>();
  const std::string& name = nameIn(rel);
  // These names would look up the folder itself or its parent, so they are refused with EINVAL
  // before the call.
  if (name.empty() || name == "." || name == "..") {
    return inspected(fail(Error::fromErrno("операция с " + goQuote(rel), EINVAL)), rel, isFolder);
  }
  return inspected(fs::current().statAt(**folder, name, false), rel, isFolder);
}

Result<std::optional<fs::FileInfo>> FolderCursor::inspect(const std::string& rel, bool folder) {
  return look(folderOf(rel), rel, folder);
}

Result<std::optional<fs::FileInfo>> FolderCursor::inspectAfresh(const std::string& rel, bool folder) {
  return look(open(folderPart(rel)), rel, folder);
}

Result<bool> supportsFinalDots(const fs::Root& root) {
  fs::Stage made = MX_TRY(makeStageFolder(root));
  const std::string probe = made.name();
  auto tested = [&]() -> Result<bool> {
    std::vector<std::string> wanted = {"file", "file.", "file.."};
    for (const std::string& name : wanted) {
      auto fd = root.create(probe + "/" + name, 0600);
      // A refused name is an answer, not an error: the root cannot keep it.
      if (!fd) return false;
      MX_CHECK(fs::current().close(*fd));
    }
    std::vector<std::string> listed = MX_TRY(root.list(probe));
    // A file system may accept a name and store it without its dots, so the listing has to show
    // all three names exactly.
    for (const std::string& n : listed) std::erase(wanted, n);
    return wanted.empty();
  }();
  auto removed = made.remove();
  if (!removed) {
    if (tested) return fail(removed.error());
    return fail(Error::join({tested.error(), removed.error()}));
  }
  return tested;
}

Result<std::string> CopyTarget::path(std::string_view serverPath) const {
  std::string out;
  MX_CHECK(path(serverPath, out));
  return out;
}

Result<void> CopyTarget::path(std::string_view serverPath, std::string& out) const {
  MX_CHECK(checkLocalPath(serverPath));
  return pathOfChecked(serverPath, out);
}

// In portable mode "a~/b." becomes "a~~/b.~" below the files folder. The added ~ keeps a dot off
// the end of the name. Names already ending in ~ get one too, so that taking one off restores the
// original and "b." and "b.~" stay different there.
Result<void> CopyTarget::pathOfChecked(std::string_view serverPath, std::string& out) const {
  if (!portable_ || !hasFinalDot(serverPath)) {
    out.assign(serverPath);
    return {};
  }
  out.assign(kFilesFolder);
  eachPart(serverPath, [&](std::string_view part) {
    out += "/";
    out += part;
    if (part.ends_with('.') || part.ends_with('~')) out += "~";
    return true;
  });
  // Every parent below the root must be a real folder (or missing).
  for (size_t slash = out.rfind('/'); slash != std::string::npos && slash > 0; slash = out.rfind('/', slash - 1)) {
    (void)MX_TRY(inspectPath(root_, out.substr(0, slash), true));
  }
  return {};
}

// An existing dotted-names folder settles the choice without a probe, even on a root that could
// keep the dots, so a copy begun that way goes on that way.
Result<void> CopyTarget::selectNames() {
  auto folder = MX_TRY(inspectPath(root_, kDottedFolder, true));
  if (folder) {
    portable_ = true;
    return verifyPortable();
  }
  bool exact = MX_TRY(supportsFinalDots(root_));
  if (!exact) portable_ = true;
  return {};
}

Result<void> CopyTarget::verifyPortable() const {
  auto broken = [] { return fail(msg::fill(msg::kDottedFolderBroken, {kDottedFolder}), ErrorKind::Corrupt); };
  auto folder = MX_TRY(inspectPath(root_, kDottedFolder, true));
  auto file = MX_TRY(inspectPath(root_, kRestoreFile, false));
  if (!folder || !file || file->size != kRestoreText.size()) return broken();
  fs::Fd fd = MX_TRY(root_.openRead(kRestoreFile));
  // One byte more than expected is read, so a file that grew after the size check still differs.
  std::string text = MX_TRY(fs::readAll(fs::current(), fd, kRestoreText.size() + 1));
  if (text != kRestoreText) return broken();
  (void)MX_TRY(inspectPath(root_, kFilesFolder, true));
  return {};
}

// An existing folder is only verified. A folder without its complete instruction file would fail
// verifyPortable() on the next run, so a failure here takes away what was made, the file before
// its folder.
Result<void> CopyTarget::preparePortable() const {
  auto made = root_.makeFolder(kDottedFolder, 0700);
  if (!made) {
    if (made.error().sysErrno() == EEXIST) return verifyPortable();
    return made;
  }
  auto fd = root_.create(kRestoreFile, 0600);
  if (!fd) {
    (void)root_.remove(kDottedFolder);
    return fail(fd.error());
  }
  std::vector<Error> errors;
  if (auto w = fs::current().writeAll(*fd, kRestoreText); !w) errors.push_back(w.error());
  if (auto s = fs::current().sync(*fd); !s) errors.push_back(s.error());
  if (auto c = fs::current().close(*fd); !c) errors.push_back(c.error());
  if (!errors.empty()) {
    if (auto r = root_.remove(kRestoreFile); !r) errors.push_back(r.error());
    if (auto r = root_.remove(kDottedFolder); !r) errors.push_back(r.error());
    return fail(Error::join(std::move(errors)));
  }
  return {};
}

}  // namespace molvex::backup
