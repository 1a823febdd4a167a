/*
 * Finds the entries of one folder that match a prefix and a suffix, belong to the effective user
 * and have not changed for maxAge, then removes them or reports that there is one. Both public
 * functions share the filter in eachLeftover and differ in the callback: one counts to the end,
 * the other stops at the first hit.
 */
#include "base/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace molvex {
namespace {

// A folder's newest change, looking inside at most this deep (a staging
// folder holds a package and a few records).
constexpr int kDepth = 8;

// Uses lstat results throughout, so a symbolic link counts by its own time and is not followed. A
// folder that cannot be opened counts by its own time, and a child that cannot be examined is
// passed over.
time_t newestChange(const std::string& p, const struct stat& st, int depth) {
  time_t newest = st.st_mtim.tv_sec;
  if (!S_ISDIR(st.st_mode) || depth == 0) return newest;
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return newest;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = p + "/" + std::string(name);
    struct stat cs;
    if (::lstat(child.c_str(), &cs) != 0) continue;
    newest = std::max(newest, newestChange(child, cs, depth - 1));
  }
  ::closedir(d);
  return newest;
}

// Visits the entries removeLeftovers takes; stops when visit returns false.
template <typename Visit>
void eachLeftover(const std::string& folder, std::string_view prefix, std::string_view suffix,
                  std::chrono::seconds maxAge, Visit visit) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(maxAge.count());
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The length test demands at least one character between the two and keeps them from
    // overlapping: with "ab" and "bc", the name "abc" is not a match.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string p = folder + "/" + std::string(name);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != me) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    // With the clock at 10000 and maxAge 3600 the cutoff is 6400: a change at 6400 keeps the
    // entry, one at 6399 does not.
    if (newestChange(p, st, kDepth) >= cutoff) continue;
    if (!visit(p, st)) break;
  }
  ::closedir(d);
}

}  // namespace

int removeLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix,
                    std::chrono::seconds maxAge) {
  int removed = 0;
  eachLeftover(folder, prefix, suffix, maxAge, [&](const std::string& p, const struct stat& st) {
    std::error_code ec;
    // A failed removal just goes uncounted, and the walk continues.
    if (S_ISDIR(st.st_mode) ? std::filesystem::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec
                            : ::unlink(p.c_str()) == 0)
      ++removed;
    return true;
  });
  return removed;
}

bool hasLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix,
                  std::chrono::seconds maxAge) {
  bool any = false;
  eachLeftover(folder, prefix, suffix, maxAge, [&](const std::string&, const struct stat&) {
    any = true;
    return false;
  });
  return any;
}

}  // namespace molvex
