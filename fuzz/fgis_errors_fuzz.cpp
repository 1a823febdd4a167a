// The FGIS error walk and the protocol error body on arbitrary replies:
// nothing fails, every text is valid UTF-8 on one line within its length,
// and a body accepted as an error reads the same a second time.
// fuzz-packages: pelorin
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "fuzz_support.h"
#include "pelorin/fgis/fgis_errors.h"
#include "pelorin/wire/message.h"

using namespace molvex;

namespace {

void oneLine(const std::string& s, size_t maxCharacters, const char* what) {
  if (!isValidUTF8(s)) fuzz::die(what, "invalid UTF-8: " + s);
  if (s.find_first_of("\r\n") != std::string::npos) fuzz::die(what, "more than one line: " + s);
  // A cut text ends in "…" after its last kept character.
  if (fuzz::characters(s) > maxCharacters + 1) fuzz::die(what, "too long: " + s);
}

void walk(const pelorin::Message& reply) {
  oneLine(pelorin::fgisErrorText(reply), pelorin::kFGISErrorLine, "fgisErrorText");
  std::string detail = pelorin::fgisReplyDetail(reply);
  if (!isValidUTF8(detail)) fuzz::die("fgisReplyDetail: invalid UTF-8", detail);
  for (const auto& [key, value] : reply) {
    oneLine(pelorin::fgisReadableError(&value), pelorin::kFGISUserText, "fgisReadableError");
    std::string user = pelorin::fgisUserText(&value);
    oneLine(user, pelorin::kFGISUserText, "fgisUserText");
    if (user.find_first_of("<>") != std::string::npos) fuzz::die("fgisUserText kept an angle bracket", user);
    std::string meta = pelorin::fgisSafeMeta(&value);
    if (!isValidUTF8(meta)) fuzz::die("fgisSafeMeta: invalid UTF-8", meta);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  fuzz::HeapWatch heap(512 * 1024 + 128 * size);
  oneLine(pelorin::fgisReadableError(in), pelorin::kFGISUserText, "fgisReadableError of a text");
  oneLine(pelorin::fgisUserText(in), pelorin::kFGISUserText, "fgisUserText of a text");

  for (std::string_view media : {"application/json", "text/plain"}) {
    auto body = pelorin::protocolErrorBody(in, media);
    if (!body) continue;
    if (!isValidUTF8(in) || in.size() > pelorin::kProtocolErrorBody) fuzz::die("accepted a body out of bounds", in);
    walk(*body);
    auto again = pelorin::protocolErrorBody(in, media);
    if (!again || !(*again == *body)) fuzz::die("protocolErrorBody differs on a second read", in);
    if (pelorin::protocolErrorBody(in, media, true)) fuzz::die("accepted a truncated body", in);
  }
  if (auto v = pelorin::decodeJSON(in); v && v->isObject()) walk(v->asObject());
  heap.check("the error walk held more than its limit");
  return 0;
}
