/*
 * Draws random names until an exclusive mkdir through the layer succeeds.
 */
#include "platform/fs/own_folder.h"

#include <cerrno>

#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "platform/fs/layer.h"

namespace molvex::fs {

Result<std::string> makeOwnFolder(const std::string& parent, std::string_view prefix, size_t randomChars) {
  for (int attempt = 0;; ++attempt) {
    std::string dir = path::join({parent, std::string(prefix) + randomLowerBase32(randomChars)});
    auto made = current().makeFolder(dir, 0700);
    if (made) return dir;
    const int err = made.error().sysErrno();
    // Only a taken name earns another draw; attempts 0 to 100 allow 101 tries, then the last
    // EEXIST is returned.
    if (err != EEXIST || attempt >= 100) return fail(Error::fromErrno("создание " + goQuote(dir), err));
  }
}

}  // namespace molvex::fs
