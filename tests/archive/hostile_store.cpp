/*
 * Fills a store folder with generated revisions whose texts strain the JSON code while the records
 * stay valid. One generator, seeded once, is passed through all the helpers, so the result depends
 * on the order of the draws: adding or moving one changes what follows. For each revision the
 * manifest fields come first, then the digest and the identifier derived from them, and then the
 * record is written. Retention files and signature cards go into the folder that putRecord has
 * made.
 */
#include "hostile_store.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "archive/detail/codec.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/manifest.h"
#include "archive/detail/record.h"
#include "archive/detail/signatures.h"
#include "base/sha256.h"
#include "base/text.h"
#include "helpers.h"
#include "support/tempdir.h"

namespace molvex::archive::test {

namespace {

enum class Texts {
  Manifest,  // a number or title: no control character, no white space at the ends
  Free,      // a file path or a field value: anything valid UTF-8
  Basis,     // a retention basis or a signer: no control character, at most 500 characters
};

// Joins one to six random pieces between "T" with a number and a closing "E". The two letters keep
// pieces such as " № " or U+00A0 from leaving white space at the ends, which a number or title
// must not have.
std::string hostile(std::mt19937& rng, int i, Texts kind) {
  static const char* const pieces[] = {"Протокол", " № ", "\"кавычки\"", "\\обратная\\", "<b>&amp;</b>", "\u2028",
                                       "\u2029",   "😀",   "中文",        "/slash/",      "e\u0301",      "ÿ",
                                       "\u00a0",   "'"};
  // The last item needs its explicit length: built from "\0" alone, the string would end at the
  // terminator and be empty.
  static const std::string controls[] = {"\t", "\x01\x1f", "\n\r\b\f", "\x7f", "\xc2\x85", std::string("\0", 1)};
  std::string s = "T" + std::to_string(i);
  for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) {
    s += pieces[rng() % std::size(pieces)];
    // The kind is tested before the draw, so the other kinds take no number from rng here.
    if (kind == Texts::Free && rng() % 3 == 0) s += controls[rng() % std::size(controls)];
  }
  // About one text in forty grows past 70,000 bytes. A Basis is left out because of its limit of
  // 500 characters.
  if (kind != Texts::Basis && rng() % 40 == 0) s += std::string(70'000, 'x');
  return s + "E";
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void putRetention(const std::string& folder, std::mt19937& rng, int i, SystemTime at) {
  detail::RetentionDocument doc{Retention{"2031-02-03", hostile(rng, i, Texts::Basis), "Иванов <И. И.>", at}, {}};
  molvex::test::writeTestFile(folder + "/retention.json", detail::encodeFile(detail::toJSON(doc)));
}

void putCards(const std::string& folder, const Entry& e, std::mt19937& rng, int i) {
  auto scan = std::find_if(e.Documents.begin(), e.Documents.end(), [](const Document& d) { return d.Kind == "scan"; });
  // Cards are made for a scan only; a revision without one gets none and uses up no random
  // numbers.
  if (scan == e.Documents.end()) return;
  for (int k = 0; k < 2; ++k) {
    Document card;
    // Forty hex digits cut from a digest of the ID and k, so the two cards of a revision differ
    // without a draw from rng.
    card.Thumbprint = upper(sha256Hex(e.ID + std::to_string(k)).substr(0, 40));
    card.Format = k == 0 ? std::string(detail::kLongFormat) : "";
    // Derived from the path, thumbprint and format, which therefore have to be set first. The
    // result names the card's folder and also gives card.Path, so record and place agree.
    const std::string sigID = detail::localSignatureID(scan->Path, card.Thumbprint, card.Format);
    card.Path = detail::localSignaturePath(sigID);
    card.SHA256 = sha256Hex(sigID);
    card.Kind = "signature";
    card.Signs = scan->Path;
    card.Local = true;
    card.SignedAt = e.ImportedAt.value() + std::chrono::hours(k + 1);
    card.SignedBy = hostile(rng, i, Texts::Basis);
    mkdirs(folder + "/local-signatures/" + sigID);
    molvex::test::writeTestFile(folder + "/local-signatures/" + sigID + "/record.json",
                                detail::encodeFile(toJSON(card)));
  }
}

}  // namespace

std::vector<std::string> putHostileStore(const std::string& root, int n, unsigned seed) {
  std::mt19937 rng(seed);
  const SystemTime base = at("2024-03-01T09:00:00Z");
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    detail::Record r;
    Entry& e = r.entry;
    e.Number = hostile(rng, i, Texts::Manifest);
    e.Title = hostile(rng, i, Texts::Manifest);
    e.Version = 1 + i % 3;
    e.SourceID = i % 3 == 0 ? 0 : 1000 + i;
    // Groups of three share their moment, so that IDs order them.
    e.ImportedAt = base + std::chrono::seconds(i / 3) + std::chrono::nanoseconds(i % 6 < 3 ? 0 : 120'000'500);
    // Unset except on every fifth revision, where it alternates: i = 0 gives true, 5 gives false,
    // 10 true again. All three states occur from six revisions on.
    if (i % 5 == 0) e.ActPresent = i % 2 == 0;
    // "scan" stands twice to double its chance, since putCards needs one.
    static const char* const kinds[] = {"", "scan", "scan", "electronic", "attachment"};
    // The count, 0 to 5, is drawn once at the start; a draw in the condition would move the bound
    // on each pass.
    for (int d = 0, count = static_cast<int>(rng() % 6); d < count; ++d) {
      // The index in the file name keeps the paths within a revision distinct even when the random
      // texts repeat.
      std::string path = rng() % 3 == 0 ? hostile(rng, d, Texts::Free) + "/f" + std::to_string(d)
                                        : "scans/лист-" + std::to_string(d) + ".pdf";
      std::string sha = sha256Hex(path + std::to_string(i));
      if (rng() % 4 == 0) sha = upper(sha);
      e.Documents.push_back(Document{.Path = path, .SHA256 = sha, .Kind = kinds[rng() % std::size(kinds)]});
    }
    // The signature refers to its document by path and not by position, so the sorting below does
    // not break the link.
    if (e.Documents.size() >= 2 && rng() % 3 == 0) {
      e.Documents[1].Kind = "signature";
      e.Documents[1].Signs = e.Documents[0].Path;
    }
    // Has to come before the digest, which is taken over the documents in this order.
    std::sort(e.Documents.begin(), e.Documents.end(),
              [](const Document& a, const Document& b) { return a.Path < b.Path; });
    if (e.Documents.empty()) {
      // Nothing to compare with a manifest digest: any count goes.
      e.SourceID = 0;
      e.FileCount = 1 + i % 4;
      r.ManifestHash = upper(sha256Hex(std::to_string(i)));
    } else {
      e.FileCount = static_cast<int64_t>(e.Documents.size());
      if (rng() % 3 != 0)
        e.ProtocolFields = {{"pdate", "Дата утверждения", "Протокол", "2024-03-01"},
                            {"k" + std::to_string(i), hostile(rng, i, Texts::Free), "", hostile(rng, i, Texts::Free)}};
      detail::Manifest m{e.Number,         e.Title,
                         e.Version,        e.Documents,
                         e.ProtocolFields, e.SourceID > 0 ? std::optional<int64_t>(e.SourceID) : std::nullopt,
                         e.ActPresent};
      r.ManifestHash = *detail::manifestDigest(m);
    }
    // Only now is SourceID final: a revision without documents had it reset to 0 above, and the
    // identifier depends on it.
    e.ID = detail::archiveID(e.Number, e.Version, e.SourceID);
    if (rng() % 2 == 0)
      e.Retention = Retention{"2030-01-01", hostile(rng, i, Texts::Basis), "Molvex Архив", e.ImportedAt};
    if (i % 7 == 0) r.SourceManifestHash = std::string(64, 'B');
    r.PackageHash = sha256Hex(e.ID);
    r.ImportEvent = Event{.Kind = "import", .Detail = detail::eventDetail(e.Number, e.Version), .At = e.ImportedAt};
    putRecord(root, r);
    const std::string folder = root + "/packages/" + e.ID;
    // Five minutes after the import, so this term is later than the one the entry may carry, which
    // is dated to the import itself. This condition and the next meet at i = 17 and again at 37,
    // where a revision with a scan gets both kinds of file.
    if (i % 4 == 1) putRetention(folder, rng, i, *e.ImportedAt + std::chrono::minutes(5));
    if (i % 5 == 2) putCards(folder, e, rng, i);
    ids.push_back(e.ID);
  }
  return ids;
}

}  // namespace molvex::archive::test
