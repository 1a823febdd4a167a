// The laboratory server's archive replies on arbitrary bodies: a register
// page checked against a cursor taken from the first byte, and the device
// reply. An accepted page keeps its promises (items in ascending id order
// after the cursor and up to "next", ids unique, numbers trimmed); an
// accepted device reply confirmed with "ok".
// fuzz-packages: archivepull
#include <cstddef>
#include <cstdint>
#include <set>

#include "archivepull/remote.h"
#include "base/text.h"
#include "fuzz_support.h"

using namespace molvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t after = data[0] < 128 ? data[0] : -1 - static_cast<int64_t>(data[0] - 128);
  std::string_view body = fuzz::text(data + 1, size - 1);

  fuzz::HeapWatch heap(1024 * 1024 + 64 * size);
  auto page = archivepull::decodeListPage(body, after);
  if (page) {
    if (page->Next < after || (page->More && page->Next == after)) fuzz::die("the cursor went back", body);
    std::set<int64_t> ids;
    int64_t previous = after;
    for (const auto& it : page->Items) {
      if (it.ID <= previous || it.ID > page->Next || it.Version <= 0) fuzz::die("an item out of order", body);
      if (it.Number.empty() || trimSpace(it.Number) != it.Number) fuzz::die("an untrimmed number", body);
      previous = it.ID;
      ids.insert(it.ID);
    }
    for (const auto& it : page->Unavailable) {
      if (it.ID <= after || it.ID > page->Next || !ids.insert(it.ID).second)
        fuzz::die("an unavailable entry out of bounds", body);
    }
  } else if (page.error().text().empty()) {
    fuzz::die("refusal without a text");
  }

  auto device = archivepull::decodeDeviceReply(body);
  if (device && !device->OK) fuzz::die("an unconfirmed device reply passed", body);
  if (device && body.size() > archivepull::kMaxDeviceReplyBytes) fuzz::die("a device reply over its limit passed");
  heap.check("the reply readers held more than their limit");
  return 0;
}
