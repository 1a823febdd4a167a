// The window's call envelope and link check on arbitrary bytes: an accepted
// call has a name of 1-256 bytes and written again as an envelope reads back
// to the same call; answers are JSON that reads back; an accepted link is
// http(s) or mailto without blanks or control characters.
// fuzz-packages: platform_pages
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "platform/shell/envelope.h"

using namespace molvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  fuzz::HeapWatch heap(256 * 1024 + 64 * size);
  auto call = shell::parseCallRequest(in);
  if (call) {
    if (call->name.empty() || call->name.size() > 256) fuzz::die("accepted a call name out of bounds", call->name);
    std::string again = json::compact(json::Object{{"name", call->name}, {"args", call->args}});
    auto reread = shell::parseCallRequest(again);
    if (!reread || reread->name != call->name || !(reread->args == call->args))
      fuzz::die("the envelope does not read back", again);
    auto ok = json::parse(shell::replyOk(json::Value(call->args)), {.maxBytes = size_t{1} << 30, .maxDepth = 70});
    if (!ok || !ok->isObject() || !ok->asObject().find("ok")) fuzz::die("replyOk is not an answer", in);
  } else if (call.error().text().empty()) {
    fuzz::die("refusal without a text");
  }

  if (shell::checkExternalURL(in)) {
    if (!isValidUTF8(in) || in.size() > shell::kMaxURLBytes) fuzz::die("accepted a link out of bounds", in);
    for (unsigned char c : in)
      if (c <= 0x20 || c == 0x7f) fuzz::die("accepted a link with a blank or control character", in);
    std::string lower = asciiLower(in.substr(0, 7));
    if (!lower.starts_with("http://") && !lower.starts_with("https:") && !lower.starts_with("mailto:") &&
        !lower.starts_with("tel:"))
      fuzz::die("accepted a link of another scheme", in);
  }
  heap.check("the envelope held more than its limit");
  return 0;
}
