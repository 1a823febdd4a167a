#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "base/text.h"
#include "signature/cryptopro.h"
#include "signature/messages.h"
#include "platform/fs/layer.h"

namespace molvex::signature {

std::vector<std::string> cryptCPPaths() {
#ifdef MOLVEX_TEST_BUILD
  // Test builds run the fake tools from the folder a test names;
  // a release build never looks anywhere but the fixed place.
  if (const char* dir = std::getenv("MOLVEX_TEST_CRYPTOPRO_DIR"); dir != nullptr && *dir != '\0')
    return {std::string(dir) + "/cryptcp"};
#endif
#if defined(__APPLE__)
  return {"/opt/cprocsp/bin/cryptcp"};
#else
  // The Linux packages install the tools in a folder per processor
  // architecture; the common folder comes after it.
  return {
#if defined(__x86_64__)
    "/opt/cprocsp/bin/amd64/cryptcp",
#elif defined(__aarch64__)
    "/opt/cprocsp/bin/aarch64/cryptcp",
#elif defined(__i386__)
    "/opt/cprocsp/bin/ia32/cryptcp",
#endif
        "/opt/cprocsp/bin/cryptcp"
  };
#endif
}

std::string findExecutable(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (c.empty() || c.front() != '/') continue;
    auto st = fs::current().stat(c);
    if (st && st->type == fs::FileType::Regular && (st->mode & 0111) != 0) return c;
  }
  return {};
}

Result<std::string> regularFile(std::string_view name, uint64_t limit) {
  if (trimSpace(name).empty()) return fail(msg::kEmptyPath, ErrorKind::Invalid);
  std::string abs = MX_TRY(path::absolute(name));
  auto st = fs::current().lstat(abs);
  if (!st) return fail(Error::fromErrno(abs, st.error().sysErrno()));
  if (st->type != fs::FileType::Regular) return fail(msg::kNotRegular, ErrorKind::Invalid);
  if (limit > 0 && (st->size == 0 || st->size > limit)) return fail(msg::kSignatureSize, ErrorKind::Invalid);
  return abs;
}

Result<std::string> NormalizeThumbprint(std::string_view text) {
  std::string out;
  for (char c : trimSpace(text)) {
    if (c == ' ' || c == ':' || c == '-') continue;
    out += c;
  }
  bool hex = out.size() == 40;
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) hex = false;
  }
  if (!hex) return fail(msg::kThumbprint, ErrorKind::Invalid);
  return out;
}

}  // namespace molvex::signature
