// The bundle's Info.plist check on arbitrary bytes: it accepts or ends in
// one of its sentences (a value sentence only for an expected key), reads
// nothing past the first 65,536 bytes, and what passes with a version
// passes without one.
// fuzz-packages: selfupdate
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "selfupdate/detail/bundle_info.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"

using namespace molvex;
using namespace molvex::selfupdate;

namespace {

bool knownText(const std::string& t) {
  if (t == msg::kBadBundleInfo || t == msg::kBundleInfoIncomplete) return true;
  std::string value = msg::kBundleValue;
  const size_t at = value.find("%s");
  for (const char* key : {"CFBundleExecutable", "CFBundleIdentifier", "CFBundlePackageType",
                          "CFBundleShortVersionString", "CFBundleVersion"})
    if (t == std::string(value).replace(at, 2, key)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::text(data, size);
  fuzz::HeapWatch heap(1024 * 1024 + 16 * std::min(size, selfupdate::detail::maxBundleInfoBytes));
  const std::string_view identifier = bundleIdentifier();
  auto plain = selfupdate::detail::checkBundleInfo(bytes, identifier, "");
  auto versioned = selfupdate::detail::checkBundleInfo(bytes, identifier, "3.0.6");
  if (!plain && !knownText(plain.error().text())) fuzz::die("refused with another text", plain.error().text());
  if (!versioned && !knownText(versioned.error().text()))
    fuzz::die("refused with another text", versioned.error().text());
  if (versioned && !plain) fuzz::die("passes with a version but not without", bytes);
  if (size > selfupdate::detail::maxBundleInfoBytes) {
    auto cut =
        selfupdate::detail::checkBundleInfo(bytes.substr(0, selfupdate::detail::maxBundleInfoBytes), identifier, "");
    if (cut.has_value() != plain.has_value() || (!cut && cut.error().text() != plain.error().text()))
      fuzz::die("bytes past the limit changed the answer", bytes);
  }
  heap.check("the check held more than its limit");
  return 0;
}
