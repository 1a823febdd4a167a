// The update feed readers on arbitrary bytes: the envelope and the whole
// check of a feed end in one of its three sentences (nothing unsigned gets
// through), and a manifest the strict reader takes either meets every rule
// or is refused by them, with digests only for packages that pass.
// fuzz-packages: selfupdate
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "selfupdate/feed.h"
#include "selfupdate/messages.h"
#include "selfupdate/update.h"

using namespace molvex;
using namespace molvex::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::text(data, size);

  static const std::string key = *decodeUpdateKey(updateKey());
  auto verified = verifyFeed(bytes, key, signedFeedLine());
  if (verified) fuzz::die("an unsigned feed was verified", bytes);
  const std::string& t = verified.error().text();
  if (t != msg::kFeedFormat && t != msg::kFeedSignature && t != msg::kFeedContents)
    fuzz::die("feed refused with another text", t);

  auto manifest = decodeFeedManifest(bytes);
  if (manifest && validFeed(*manifest)) {
    if (!manifest->packages.windows || !packageDigest(*manifest->packages.windows))
      fuzz::die("valid feed without a windows package digest", bytes);
    if (!manifest->packages.macos || !packageDigest(*manifest->packages.macos))
      fuzz::die("valid feed without a macOS package digest", bytes);
    if (manifest->notes.size() > maxNotesBytes) fuzz::die("notes past the limit passed", bytes);
  }
  (void)decodeFeedEnvelope(bytes);
  return 0;
}
