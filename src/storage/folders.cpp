/*
 * Turns folder settings into resolved absolute paths, tells whether two folders coincide or nest,
 * and reads the id file of an archive folder. A setting is first checked as text, then cleaned,
 * and then looked up on the file system from its end upwards. The overlap tests climb from one
 * path towards the root and compare device and inode at each step, so two spellings of one folder
 * still match. Network shares are recognised by their text before any of this.
 */
#include "storage/folders.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/fs/layer.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

// Through the layer, so a test's double sees every look at a user's folder.
std::optional<fs::FileInfo> statFollow(const std::string& p) {
  auto st = fs::current().stat(p);
  if (!st) return std::nullopt;
  return *st;
}

}  // namespace

bool isNotFoundError(const Error& e) { return e.sysErrno() == ENOENT; }

Result<std::string> resolveFolder(const std::string& p) {
  fs::FileSystem& fs = fs::current();
  // lstat sees a dangling link as existing, so it goes on to fs.resolve instead of being kept as a
  // missing tail.
  if (auto st = fs.lstat(p); !st) {
    int err = st.error().sysErrno();
    if (err != ENOENT) return fail(Error::fromErrno(p, err));
    std::string parent = path::dir(p);
    // The root is its own parent, which ends the recursion. With /a linked to /data and b missing,
    // /a/b/c climbs to /a, gets /data, and returns as /data/b/c.
    if (parent == p) return p;
    std::string resolved = MX_TRY(resolveFolder(parent));
    return path::join({resolved, path::base(p)});
  }
  auto real = fs.resolve(p);
  if (!real) return fail(Error::fromErrno(p, real.error().sysErrno()));
  std::string resolved = std::move(*real);
  auto target = fs.stat(resolved);
  if (!target) return fail(Error::fromErrno(resolved, target.error().sysErrno()));
  if (target->type != fs::FileType::Folder) return fail(msg::kNotAFolder, ErrorKind::Invalid);
  return resolved;
}

bool hasControlCharacter(std::string_view v) {
  // Without the cast, bytes from 0x80 up are negative where char is signed, and any Cyrillic name
  // would count as having control characters.
  return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

Result<std::string> normalizeFolder(std::string_view value, std::string_view label) {
  std::string_view v = trimSpace(value);
  // An empty setting is a success with an empty path, so callers must test for it before using the
  // result.
  if (v.empty()) return std::string();
  if (!v.starts_with('/') || hasControlCharacter(v))
    return fail(msg::fill(msg::kFolderNotAbsolute, {label}), ErrorKind::Invalid);
  // Cleaning comes before links are resolved: /a/link/../b means /a/b, wherever the link points.
  return resolveFolder(path::clean(v));
}

Result<std::string> normalizeBackupFolder(std::string_view value) {
  std::string_view v = trimSpace(value);
  // The same text as the save gives, for a settings file written elsewhere.
  if (v.starts_with('/') && hasControlCharacter(v)) return fail(msg::kBackupFolderControl, ErrorKind::Invalid);
  return normalizeFolder(v, msg::kBackupLabel);
}

bool sameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto sa = statFollow(a);
  auto sb = statFollow(b);
  // A folder that cannot be looked up matches by identical text alone.
  if (!sa || !sb) return false;
  return sa->device == sb->device && sa->inode == sb->inode;
}

bool containsFolder(const std::string& parent, const std::string& child) {
  std::string cur = child;
  while (true) {
    // The child itself is tested first, so equal folders count as contained. A child that does not
    // exist yet is still caught through its existing ancestors.
    if (sameFolder(parent, cur)) return true;
    std::string up = path::dir(cur);
    if (up == cur) return false;
    cur = up;
  }
}

bool overlapFolders(const std::string& a, const std::string& b) { return containsFolder(a, b) || containsFolder(b, a); }

std::optional<std::string> backupNetworkShare(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '/', '\\');
  if (!s.starts_with("\\\\")) return std::nullopt;
  std::string_view rest = std::string_view(s).substr(2);
  size_t sep = rest.find('\\');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view server = rest.substr(0, sep);
  std::string_view after = rest.substr(sep + 1);
  // Without a further separator, find gives npos and the whole rest is the share. From
  // //srv/docs/x the result is \\srv\docs, with the case kept.
  std::string_view share = after.substr(0, after.find('\\'));
  auto bad = [](std::string_view x) {
    return x.empty() || x == "." || x == ".." || x.find_first_of("<>:\"|?*") != std::string_view::npos;
  };
  if (bad(server) || bad(share)) return std::nullopt;
  return "\\\\" + std::string(server) + "\\" + std::string(share);
}

Result<std::string> backupSettingsFolder(std::string_view value) {
  std::string_view v = trimSpace(value);
  // A share is not looked up here, so it is accepted whether or not its server answers.
  if (backupNetworkShare(v) && !hasControlCharacter(v)) return path::clean(v);
  return normalizeBackupFolder(v);
}

bool overlappingBackupFolders(const std::string& a, const std::string& b) {
  auto ka = backupNetworkShare(a);
  auto kb = backupNetworkShare(b);
  std::string x = a, y = b;
  if (ka && kb && equalFoldASCII(*ka, *kb)) {
    auto form = [](std::string s) {
      s = asciiLower(s);
      while (s.ends_with('\\')) s.pop_back();
      return s;
    };
    x = form(a);
    y = form(b);
    // The separator test keeps siblings apart: \\srv\docs\a contains \\srv\docs\a\b, but not
    // \\srv\docs\ab.
    if (x == y || (y.starts_with(x) && y.size() > x.size() && y[x.size()] == '\\') ||
        (x.starts_with(y) && x.size() > y.size() && x[y.size()] == '\\'))
      return true;
  }
  return overlapFolders(x, y);
}

Result<std::string> readOwnerID(const std::string& p) {
  auto unreadable = [] { return fail(msg::kOwnerUnreadable, ErrorKind::Corrupt); };
  fs::FileSystem& fs = fs::current();
  // nonBlock keeps the open from waiting for a writer if a named pipe stands at this path.
  auto fd = fs.open(p, {.noFollow = true, .nonBlock = true});
  if (!fd) {
    int err = fd.error().sysErrno();
    if (err == ENOENT) return fail(Error::fromErrno(p, err));
    return unreadable();
  }
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // next, even if the path is replaced meanwhile.
  auto st = fs.fstat(*fd);
  bool ok = st && st->type == fs::FileType::Regular && st->size >= 1 && st->size <= 128;
  std::string data;
  if (ok) {
    auto read = fs::readAll(fs, *fd, 128);
    ok = read && !read->empty();
    if (ok) data = std::move(*read);
  }
  if (!ok) return unreadable();
  auto v = json::parse(data, {.maxBytes = 128, .maxDepth = 1});
  if (!v || !v->isString()) return unreadable();
  auto raw = base32Decode(v->asString());
  if (!raw || raw->size() < 16) return unreadable();
  // The caller gets the encoded text, not the decoded bytes; decoding only proves its form.
  return v->asString();
}

}  // namespace molvex::storage
