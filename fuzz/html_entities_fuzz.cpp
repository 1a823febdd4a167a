// The HTML character-reference decoder on arbitrary text: valid UTF-8 stays
// valid, a decoded text never grows past what its references can stand for,
// and what escapeHTML writes decodes back to the text it was given.
// fuzz-packages: pelorin
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "fuzz_support.h"
#include "pelorin/wire/html_entities.h"

using namespace molvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  fuzz::HeapWatch heap(64 * 1024 + 8 * size);
  std::string decoded = pelorin::decodeHTMLReferences(in);
  // The longest expansion is a short name standing for two code points.
  if (decoded.size() > 2 * in.size() + 8) fuzz::die("decoded text is far longer than its input", in);
  if (isValidUTF8(in) && !isValidUTF8(decoded)) fuzz::die("valid UTF-8 decoded to invalid UTF-8", in);
  if (in.find('&') == std::string_view::npos && decoded != in) fuzz::die("text without '&' changed", in);

  std::string escaped = pelorin::escapeHTML(in);
  if (escaped.find_first_of("<>\"'") != std::string::npos) fuzz::die("escapeHTML left markup characters", escaped);
  if (pelorin::decodeHTMLReferences(escaped) != in) fuzz::die("escaped text does not decode back", in);
  heap.check("decoding held more than its limit");
  return 0;
}
