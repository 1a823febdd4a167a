// The agent's settings readers on arbitrary bytes: "settings.json" read over
// the defaults (with the old single proxy address migrated), its file form
// written back reads to the same settings; the page's settings form decoded
// and normalised gives a form that normalises to itself.
// fuzz-packages: pelorin
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "pelorin/wire/message.h"
#include "pelorin/desktop/settings.h"

using namespace molvex;

namespace {

const std::string& file() {
  static const std::string f = fuzz::scratch() + "/pelorin/settings.json";
  return f;
}

void fileRoundTrip(std::string_view in) {
  fuzz::writeFile(file(), in);
  auto read = pelorin::readDesktopSettings(file());
  if (!read) {
    if (read.error().text().empty()) fuzz::die("refusal without a text");
    return;
  }
  if (!read->proxyPassword.empty()) fuzz::die("a password came from the file");
  const std::string written = json::write(json::Value(read->fileJSON()), {.indent = 2});
  fuzz::writeFile(file(), written);
  auto again = pelorin::readDesktopSettings(file());
  if (!again) fuzz::die("written settings do not read back", again.error().text() + "\n" + written);
  if (!(*again == *read)) fuzz::die("settings differ after a round trip", written);
}

void pageForm(std::string_view in) {
  auto v = pelorin::decodeJSON(in, 16);
  if (!v) return;
  pelorin::DesktopSettings s;
  if (!pelorin::decodeDesktopSettings(*v, s) || !s.normalize()) return;
  (void)s.proxyURL();
  pelorin::DesktopSettings again;
  auto form = json::Value(s.toJSON());
  if (auto d = pelorin::decodeDesktopSettings(form, again); !d)
    fuzz::die("a normalised form does not decode", d.error().text() + "\n" + json::compact(form));
  if (auto n = again.normalize(); !n)
    fuzz::die("a normalised form does not normalise", n.error().text() + "\n" + json::compact(form));
  if (json::compact(json::Value(again.toJSON())) != json::compact(form))
    fuzz::die("normalising is not a fixed point", json::compact(form));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  fuzz::HeapWatch heap(1024 * 1024 + 64 * size);
  fileRoundTrip(in);
  pageForm(in);
  heap.check("the settings readers held more than their limit");
  return 0;
}
