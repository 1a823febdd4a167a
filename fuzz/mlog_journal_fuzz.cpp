// The ".mlog" journal reader under the tests' key. The first byte chooses:
// even, the rest is a whole file; odd, the rest is the sealed content (JSON
// lines), sealed here so that the reader gets past authentication. A file
// that reads is written again from its rows and exchanges and must read
// back to the same rows and exchanges; the reader never holds much more
// than the file's bounds allow.
// fuzz-packages: pelorin
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "pelorin/desktop/journal_archive.h"

using namespace molvex;

namespace {

const bool keyed = [] {
  pelorin::setArchiveKeyForTest(pelorin::ArchiveKey{"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                                                    "molvex-test-journal-key-26"});
  return true;
}();

std::string sealed(std::string_view content) {
  std::string header("MLOG\0\1", 6);
  header.append(32, '\x5a');
  auto cipher = pelorin::archiveCipher(header);
  if (!cipher) fuzz::die("no cipher for a valid header", cipher.error().text());
  auto body = cipher->seal(content, header);
  if (!body) fuzz::die("sealing failed", body.error().text());
  return header + *body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !keyed) return 0;
  std::string_view in = fuzz::text(data + 1, size - 1);
  std::string file = (data[0] & 1) ? sealed(in) : std::string(in);

  fuzz::HeapWatch heap(1024 * 1024 + 64 * file.size());
  auto journal = pelorin::decodeArchive(file);
  heap.check("the journal reader held more than its limit");
  if (!journal) {
    if (journal.error().text().empty()) fuzz::die("refusal without a text");
    return 0;
  }
  if (journal->rows.empty() || journal->rows.size() > pelorin::kArchiveMaxRows) fuzz::die("row count out of bounds");
  json::Array records;
  for (const auto& row : journal->rows) {
    auto it = journal->exchanges.find(row.id);
    if (it != journal->exchanges.end() && it->second.size() > pelorin::kArchiveMaxExchanges)
      fuzz::die("a row kept too many exchanges", row.id);
    records.emplace_back(pelorin::archiveRecord(
        row, it == journal->exchanges.end() ? std::vector<pelorin::FGISExchange>{} : it->second));
  }
  auto written = pelorin::encodeArchive(records);
  if (!written) fuzz::die("a read journal cannot be written", written.error().text());
  auto again = pelorin::decodeArchive(*written);
  if (!again) fuzz::die("a written journal does not read back", again.error().text());
  if (again->rows.size() != journal->rows.size()) fuzz::die("rows differ after a round trip");
  for (size_t i = 0; i < journal->rows.size(); ++i)
    if (json::compact(json::Value(again->rows[i].toJSON())) != json::compact(json::Value(journal->rows[i].toJSON())))
      fuzz::die("a row differs after a round trip", json::compact(json::Value(journal->rows[i].toJSON())));
  if (again->exchanges != journal->exchanges) fuzz::die("exchanges differ after a round trip");
  (void)journal->view();
  return 0;
}
