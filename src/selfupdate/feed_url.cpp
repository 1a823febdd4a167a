/*
 * Decides which feed addresses are acceptable and derives a package's address from one.
 * updateFeedURL wants https, a host, no user, query or fragment, and a path that names a file in
 * its one canonical spelling. packageURL swaps that file name for the package's and keeps scheme
 * and authority, so packages come from the feed's own folder.
 */
#include "base/url.h"
#include "selfupdate/update.h"

namespace molvex::selfupdate {
namespace {

bool pathByte(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only path bytes and "%HH" escapes with upper-case digits, none of them
// needless: re-encoding the decoded path gives the text back.
bool canonicalPath(std::string_view path) {
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // An escape cut short, as in "%4" at the end, is refused, and so are lower-case digits, as
      // in "%2f".
      if (i + 2 >= path.size() || !upperHex(path[i + 1]) || !upperHex(path[i + 2])) return false;
      decoded.push_back(static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (pathByte(c)) {
      decoded.push_back(c);
    } else {
      return false;
    }
  }
  return url::escapePath(decoded) == path;
}

}  // namespace

bool updateFeedURL(std::string_view feed) {
  if (feed.find('\\') != std::string_view::npos) return false;
  auto parts = url::split(feed);
  if (!parts || parts->scheme != "https" || parts->hasQuery || parts->hasFragment) return false;
  if (parts->authority.find('@') != std::string::npos) return false;
  auto authority = url::splitAuthority(parts->authority);
  if (!authority || authority->host.empty()) return false;
  const std::string& path = parts->path;
  // packageURL replaces what follows the last slash, so the path must end in a file name.
  if (path.empty() || path.back() == '/') return false;
  if (!canonicalPath(path)) return false;
  auto parsed = url::parse(feed);
  return parsed && !parsed->hasUser && !parsed->hostname().empty();
}

std::string packageURL(std::string_view feed, std::string_view file) {
  auto parts = url::split(feed);
  std::string path = parts ? parts->path : std::string("/");
  // "/a/feed.json" with "b.zip" gives "/a/b.zip". With no slash, rfind's npos + 1 wraps to 0 and
  // the whole path is replaced.
  path = path.substr(0, path.rfind('/') + 1) + url::escapePath(file);
  url::Parts out{.scheme = parts ? parts->scheme : "https", .authority = parts ? parts->authority : "", .path = path};
  return url::print(out);
}

}  // namespace molvex::selfupdate
