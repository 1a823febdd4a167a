// The backup server's file list on arbitrary bytes, read in pieces whose
// size the first byte chooses: every entry handed on has a path, a size and
// a time the format allows, a refusal has a text, and the reader's memory
// stays within its window and depth whatever the list claims.
// fuzz-packages: backup
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/list_reader.h"
#include "fuzz_support.h"
#include "support/piece_reader.h"

namespace {

using namespace molvex;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 32 + 1;
  const std::string_view text = fuzz::text(data + 1, size - 1);

  test::PieceReader source(std::string(text), piece);
  fuzz::HeapWatch heap(4 * 1024 * 1024 + 16 * size);
  size_t items = 0;
  auto r = backup::readList(Context::background(), source, [&](const backup::FileItem& item, bool) -> Result<void> {
    if (item.path.empty() || item.size < 0 || item.mtime <= 0) fuzz::die("an entry the format does not allow", text);
    ++items;
    return {};
  });
  heap.check("the list reader held more than its window");
  if (!r && r.error().text().empty()) fuzz::die("refusal without a text", text);
  if (items > text.size()) fuzz::die("more entries than the list could hold", text);
  return 0;
}
