// The transfer ZIP's check on arbitrary bytes, before anything is
// restored: a ZIP it takes has one inventory line for every data entry and
// no other, each line's size that entry's and its digest 64 hex digits,
// every path one the transfer may carry, within its bound; a refusal has a
// text.
// fuzz-packages: archive
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "archive/detail/transfer.h"
#include "fuzz_support.h"
#include "zip/zip.h"

using namespace molvex;
using namespace molvex::archive::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  auto zip = zip::Reader::open(zip::viewSource(bytes), transferZIPLimits());
  if (!zip) return 0;

  fuzz::HeapWatch heap(64 * 1024 * 1024 + 64 * size);
  auto checked = inspectTransfer(*zip, "https://lab.example.com");
  heap.check("the check held more than its bounds");
  if (!checked) {
    if (checked.error().text().empty()) fuzz::die("refusal without a text");
    return 0;
  }
  if (checked->manifest.files.size() != checked->entries.size()) fuzz::die("lines and entries differ in number");
  std::set<std::string_view> lines;
  for (const TransferFile& line : checked->manifest.files) {
    if (!lines.insert(line.path).second) fuzz::die("a line twice", line.path);
    auto found = checked->entries.find(line.path);
    if (found == checked->entries.end()) fuzz::die("a line without its entry", line.path);
    const zip::Entry& e = *found->second;
    const uint64_t limit = transferFileLimit(e.name);
    if (limit == 0 || e.uncompressedSize > limit || e.method != zip::kStored)
      fuzz::die("an entry out of bounds", e.name);
    if (line.size < 0 || static_cast<uint64_t>(line.size) != e.uncompressedSize) fuzz::die("a size mismatch", e.name);
    if (line.sha256.size() != 64 || line.sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fuzz::die("a digest that is no digest", line.sha256);
  }
  return 0;
}
