// The reconciliation journal reader on arbitrary file content: a journal
// that opens is saved again and reopens with the same receipts; one that
// does not open fails with the journal's own text and leaves the file as it
// was.
// fuzz-packages: pelorin
#include <cstddef>
#include <cstdint>

#include "platform/fs/fs.h"
#include "fuzz_support.h"
#include "pelorin/fgis/receipts.h"

using namespace molvex;

namespace {

constexpr std::string_view kAPI = "https://lab.example/api";
constexpr std::string_view kFGIS = "https://fgis.example/";
constexpr std::string_view kOrganization = "42";

const std::string& root() {
  static const std::string r = fuzz::scratch() + "/profile";
  return r;
}

std::string journalFile() { return root() + "/receipts/" + pelorin::receiptKey(kAPI, kFGIS, kOrganization) + ".json"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  const std::string file = journalFile();
  fuzz::writeFile(file, in);

  fuzz::HeapWatch heap(1024 * 1024 + 64 * size);
  auto opened = pelorin::openReceipts(root(), kAPI, kFGIS, kOrganization);
  heap.check("the journal reader held more than its limit");
  if (!opened) {
    if (opened.error().text().empty()) fuzz::die("refusal without a text");
    auto still = fs::readFile(file, {.maxBytes = 1 << 20});
    if (!still || *still != in) fuzz::die("a refused journal changed on disk");
    return 0;
  }
  pelorin::ReceiptMap entries = opened->entries();
  if (auto saved = opened->save(entries); !saved) fuzz::die("a read journal cannot be saved", saved.error().text());
  opened->release();
  auto again = pelorin::openReceipts(root(), kAPI, kFGIS, kOrganization);
  if (!again) fuzz::die("a saved journal does not open", again.error().text());
  if (again->entries() != entries) fuzz::die("receipts differ after a save", in);
  return 0;
}
