// The ".mlog" journal file: "MLOG", 0, the format version 1, a 32-byte
// salt and the AES-256-GCM seal (nonce, ciphertext, tag) of JSON lines, one
// record per journal row, with the 38 header bytes as associated data. The
// key is derived with HKDF-SHA256 from material built into the program, so
// the file is an integrity-checked container, not a secret: anyone with the
// program can read or forge one. Imported files are untrusted and bounded
// (size, rows, tokens per line, exchanges per row); any breach makes the
// whole file invalid. Stateless functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pelorin/session/capture.h"
#include "pelorin/desktop/desktop.h"

namespace molvex::pelorin {

inline constexpr size_t kArchiveHeaderSize = 38;
inline constexpr size_t kArchiveMaxBytes = 67'108'864;
inline constexpr size_t kArchiveMaxRows = 50'000;
inline constexpr size_t kArchiveTokenReads = 512;  // a line passes with at most 511 tokens
inline constexpr size_t kArchiveMaxExchanges = 17;
inline constexpr size_t kArchiveSealOverhead = 28;  // nonce and tag

// "Файл повреждён или не является журналом Molvex Pelorin"; matched by identity.
extern const Error errInvalidArchive;
// "Версия файла .mlog не поддерживается. Проверьте обновления Pelorin".
extern const Error errArchiveVersion;

// AES-256-GCM under the key derived for one header; each seal gets a fresh
// random 12-byte nonce in front of the ciphertext, the tag behind it.
class ArchiveCipher {
 public:
  ~ArchiveCipher();
  ArchiveCipher(const ArchiveCipher&) = delete;
  ArchiveCipher& operator=(const ArchiveCipher&) = delete;
  ArchiveCipher(ArchiveCipher&& other) noexcept;
  ArchiveCipher& operator=(ArchiveCipher&&) = delete;

  Result<std::string> seal(std::string_view plaintext, std::string_view aad) const;
  // Fails with errInvalidArchive when the message does not authenticate.
  Result<std::string> open(std::string_view sealed, std::string_view aad) const;

 private:
  friend Result<ArchiveCipher> archiveCipher(std::string_view header);
  ArchiveCipher() = default;
  std::array<unsigned char, 32> key_{};
};

// The cipher of a file whose 38 header bytes are given.
Result<ArchiveCipher> archiveCipher(std::string_view header);

// One line of the file: {"entry": the row, "exchanges": its exchanges,
// left out when there are none}.
json::Object archiveRecord(const DesktopEntry& entry, const std::vector<FGISExchange>& exchanges);

// The whole file for records in journal order (newest first).
Result<std::string> encodeArchive(const json::Array& records);

// True when the line is well-formed JSON as far as its tokens go and has at
// most 511 of them (brackets, keys, strings, numbers, literals).
bool boundedArchiveRecord(std::string_view line);

// An opened journal file, held in memory and replaced only as a whole.
class JournalArchive {
 public:
  std::string name;                                            // the file's base name
  std::vector<DesktopEntry> rows;                              // in file order
  std::map<std::string, std::vector<FGISExchange>> exchanges;  // by row id

  // {"name", "journal": the rows, each with its staff issues recomputed}.
  json::Value view() const;
};

// Reads a file as a journal archive; the name is left empty.
Result<JournalArchive> decodeArchive(std::string_view data);

// The key material (64 ASCII bytes) and label (26 bytes) the key derives from.
struct ArchiveKey {
  std::string material;
  std::string label;
};
ArchiveKey archiveKey();

#ifdef MOLVEX_TEST_BUILD
// Tests use their own key; nothing: the built-in one again.
void setArchiveKeyForTest(std::optional<ArchiveKey> key);
#endif

}  // namespace molvex::pelorin
