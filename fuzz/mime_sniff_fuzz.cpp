// MIME sniffing and the media-type essence on arbitrary bytes: sniffing
// looks at no more than the resource header and always names a type in its
// own essence form; an essence is a fixed point.
// fuzz-packages: pelorin
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "pelorin/wire/mime_sniff.h"

using namespace molvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  fuzz::HeapWatch heap(16 * 1024 + 2 * size);
  for (bool scriptable : {true, false}) {
    std::string type = pelorin::sniffUnknownMimeType(in, scriptable);
    if (type.empty() || pelorin::mediaTypeEssence(type) != type) fuzz::die("sniffed type is not an essence", type);
    if (in.size() > pelorin::kSniffLength &&
        pelorin::sniffUnknownMimeType(in.substr(0, pelorin::kSniffLength), scriptable) != type)
      fuzz::die("sniffing read past the resource header", type);
  }
  std::string essence = pelorin::mediaTypeEssence(in);
  if (!essence.empty()) {
    if (pelorin::mediaTypeEssence(essence) != essence) fuzz::die("essence is not a fixed point", essence);
    if (essence.find('/') == std::string::npos) fuzz::die("essence without a slash", essence);
    for (char c : essence)
      if (c >= 'A' && c <= 'Z') fuzz::die("essence not in lower case", essence);
  }
  heap.check("sniffing held more than its limit");
  return 0;
}
