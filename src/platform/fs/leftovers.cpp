#include "platform/fs/leftovers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "platform/fs/layer.h"
#include "platform/fs/tree.h"

namespace molvex {
namespace {

// A folder's newest change, looking inside at most this deep (a staging
// folder holds a package and a few records).
constexpr int kDepth = 8;

time_t seconds(const fs::FileInfo& info) { return static_cast<time_t>(info.modifiedNs / 1'000'000'000); }

// The newest change of the entry and, for a folder, of everything in it;
// none when some part could not be looked at, so that what may still be
// written is never taken for old.
std::optional<time_t> newestChange(fs::FileSystem& fs, const std::string& p, const fs::FileInfo& info, int depth) {
  time_t newest = seconds(info);
  if (info.type != fs::FileType::Folder || depth == 0) return newest;
  auto names = fs.list(p);
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    const std::string child = p + "/" + name;
    auto st = fs.lstat(child);
    if (!st) {
      if (st.error().sysErrno() == ENOENT) continue;  // removed meanwhile
      return std::nullopt;
    }
    auto inner = newestChange(fs, child, *st, depth - 1);
    if (!inner) return std::nullopt;
    newest = std::max(newest, *inner);
  }
  return newest;
}

// Visits the entries removeLeftovers takes; stops when visit returns false.
template <typename Visit>
void eachLeftover(fs::FileSystem& fs, const std::string& folder, std::string_view prefix, std::string_view suffix,
                  std::chrono::seconds maxAge, Visit visit) {
  auto names = fs.list(folder);
  if (!names) return;
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(maxAge.count());
  const uid_t me = ::geteuid();
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string p = folder + "/" + name;
    auto st = fs.lstat(p);
    if (!st || st->owner != me) continue;
    if (st->type != fs::FileType::Regular && st->type != fs::FileType::Folder) continue;
    auto newest = newestChange(fs, p, *st, kDepth);
    if (!newest || *newest >= cutoff) continue;
    if (!visit(name, *st)) break;
  }
}

}  // namespace

int removeLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix,
                    std::chrono::seconds maxAge) {
  fs::FileSystem& fs = fs::current();
  // Folders go relative to this descriptor, so a link swapped in for the
  // folder meanwhile is removed itself, never followed.
  auto parent = fs.open(folder, {.folder = true});
  if (!parent) return 0;
  int removed = 0;
  eachLeftover(fs, folder, prefix, suffix, maxAge, [&](const std::string& name, const fs::FileInfo& info) {
    const bool gone = info.type == fs::FileType::Folder
                          ? fs::removeTreeAt(*parent, name, folder + "/" + name).has_value()
                          : fs.unlinkAt(*parent, name, false).has_value();
    if (gone) ++removed;
    return true;
  });
  return removed;
}

bool hasLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix,
                  std::chrono::seconds maxAge) {
  bool any = false;
  eachLeftover(fs::current(), folder, prefix, suffix, maxAge, [&](const std::string&, const fs::FileInfo&) {
    any = true;
    return false;
  });
  return any;
}

}  // namespace molvex
