/*
 * Works on the path text alone, except that absolute() may ask for the working folder. join(),
 * dir() and absolute() pass their results through clean().
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace molvex::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // In "../../a" the second ".." finds another ".." on top and is kept, as there is no named
      // element to remove.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Tells "nothing given", which yields "", from a path that cleans to ".".
  return any ? clean(joined) : std::string();
}

bool isAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> absolute(std::string_view p) {
  if (isAbsolute(p)) return clean(p);
  std::string buf(PATH_MAX, '\0');
  // Raw: base lies below the file-system layer, and this reads no folder.
  if (!::getcwd(buf.data(), buf.size())) return fail(Error::fromErrno("определение рабочей папки", errno));
  // Cuts the buffer at the terminator; the remaining NULs would otherwise become part of the path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return join({buf, p});
}

std::string dir(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; an empty prefix would clean to ".". A trailing slash
  // counts as well: "a/b/" gives "a/b".
  return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace molvex::path
