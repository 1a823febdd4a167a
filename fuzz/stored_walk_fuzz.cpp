// The streaming walk over a ZIP's local headers on arbitrary bytes, fed in
// pieces whose size the first byte chooses: the same entries as when fed
// whole, each inside the input, in order, its content the input's own bytes
// there; and no more memory than one local header.
// fuzz-packages: zip
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zip/stored_walk.h"

namespace {

using namespace molvex;

struct Seen {
  zip::StoredSpan span;
  std::string content;
  bool ended = false;
};

class Recorder final : public zip::StoredWalk {
 public:
  std::vector<Seen> seen;

 private:
  void begin(const zip::StoredSpan& entry) override {
    if (!seen.empty() && !seen.back().ended) fuzz::die("an entry began inside another");
    seen.push_back({.span = entry});
  }
  void content(std::string_view bytes) override {
    if (seen.empty() || seen.back().ended) fuzz::die("content outside an entry");
    seen.back().content += bytes;
    if (seen.back().content.size() > seen.back().span.size) fuzz::die("more content than the entry's size");
  }
  void end() override {
    if (seen.empty() || seen.back().ended) fuzz::die("an end outside an entry");
    if (seen.back().content.size() != seen.back().span.size) fuzz::die("an entry ended before its size");
    seen.back().ended = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::string_view zip = fuzz::text(data + 1, size - 1);

  Recorder whole;
  whole.add(zip);

  Recorder pieces;
  {
    // Content is kept by the recorder; the walk itself holds one header.
    fuzz::HeapWatch heap(2 * 65'535 + 4096 + 4 * zip.size());
    for (size_t at = 0; at < zip.size(); at += piece) pieces.add(zip.substr(at, piece));
    heap.check("the walk held more than a header");
  }
  if (whole.stopped() != pieces.stopped()) fuzz::die("the split changed where the walk stopped");
  if (whole.seen.size() != pieces.seen.size()) fuzz::die("the split changed the entries");

  uint64_t after = 0;
  for (size_t i = 0; i < whole.seen.size(); ++i) {
    const Seen& a = whole.seen[i];
    const Seen& b = pieces.seen[i];
    if (a.span.headerOffset != b.span.headerOffset || a.span.dataOffset != b.span.dataOffset ||
        a.span.size != b.span.size || a.content != b.content || a.ended != b.ended)
      fuzz::die("the split changed an entry");
    if (a.span.headerOffset < after || a.span.dataOffset < a.span.headerOffset + 30) fuzz::die("an entry out of order");
    if (a.span.dataOffset + a.content.size() > zip.size()) fuzz::die("content past the input");
    if (zip.substr(a.span.dataOffset, a.content.size()) != a.content) fuzz::die("content not the input's own");
    if (!a.ended && i + 1 != whole.seen.size()) fuzz::die("an unfinished entry before the last");
    after = a.span.dataOffset + a.span.size;
  }
  return 0;
}
