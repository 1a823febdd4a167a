/*
 * Reads the JSON text of one entry record in a single pass into string views, numbers and times.
 * scanRecord empties the target and sets the scanner, then members walks the record; nested
 * objects go through members again and lists through items. Each object has a name table, and a
 * name's position there is the number its reader switches on or indexes by, so a table and its
 * reader must change together. The first false from a reader ends the whole scan and leaves the
 * view partly filled.
 */
#include "archive/detail/record_view.h"

#include <array>

#include "archive/detail/codec.h"
#include "base/text.h"

namespace molvex::archive::detail {

namespace {

using Kind = json::Scanner::Kind;

// The index of name among names, or -1 for a name the record does not
// have. A name that matches one only without regard to ASCII case is read
// by the record codecs as that member, so the scan gives it up (-2).
template <size_t N>
int memberIndex(std::string_view name, const std::array<std::string_view, N>& names) {
  // Exact spelling is tried against the whole table before case is ignored: among the document
  // names "path" gives 0, "Path" gives -2 and "extra" gives -1.
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  for (std::string_view n : names)
    if (equalFoldASCII(n, name)) return -2;
  return -1;
}

// Each member of the object at the scanner once, none null: fn(index, seen)
// reads the value of a known one; unknown ones are skipped.
template <size_t N, class Fn>
bool members(json::Scanner& s, const std::array<std::string_view, N>& names, Fn&& fn) {
  // The bit mask has one bit per known name, so a table longer than 32 would shift past its width.
  static_assert(N <= 32);
  if (!s.beginObject()) return false;
  uint32_t seen = 0;
  std::string_view name;
  while (s.nextMember(name)) {
    const int i = memberIndex(name, names);
    if (i == -2) return false;
    // Unknown members leave no mark in the mask, so a repeated unknown name does not end the scan.
    if (i < 0) {
      if (!s.skip()) return false;
      continue;
    }
    const uint32_t bit = uint32_t{1} << i;
    // The repeat and null tests come before fn, which consumes the value. A second "id" finds bit
    // 0 set and is refused before it can overwrite the first.
    if ((seen & bit) != 0 || s.peek() == Kind::Null || !fn(static_cast<size_t>(i))) return false;
    seen |= bit;
  }
  // The loop ends both at the closing brace and on a scanner error; only failed() tells them
  // apart.
  return !s.failed();
}

bool time(json::Scanner& s, Time& out) {
  std::string_view text;
  if (!s.string(text)) return false;
  auto t = parseTime(text);
  if (!t) return false;
  out = *t;
  return true;
}

// An absent member leaves out without a value, which keeps "not stated" distinct from a stated
// false.
bool optionalBool(json::Scanner& s, std::optional<bool>& out) {
  bool b = false;
  if (!s.boolean(b)) return false;
  out = b;
  return true;
}

// Every item of the list at the scanner read by one (none null).
template <class Fn>
bool items(json::Scanner& s, Fn&& one) {
  // The callback must consume exactly the item the scanner stands at, as nothing here skips it.
  if (!s.beginArray()) return false;
  while (s.nextItem())
    if (s.peek() == Kind::Null || !one()) return false;
  return !s.failed();
}

// Names from index 4 on are listed so that they are recognised and refused; left out of the table,
// they would be skipped as unknown.
constexpr std::array<std::string_view, 9> kDocumentNames = {"path",     "sha256",   "kind",       "signs", "local",
                                                            "signedAt", "signedBy", "thumbprint", "format"};

bool document(json::Scanner& s, DocumentView& d) {
  return members(s, kDocumentNames, [&](size_t i) {
    switch (i) {
      case 0:
        return s.string(d.Path);
      case 1:
        return s.string(d.SHA256);
      case 2:
        return s.string(d.Kind);
      case 3:
        return s.string(d.Signs);
      default:
        return false;  // local members: a package's own files have none
    }
  });
}

constexpr std::array<std::string_view, 4> kFieldNames = {"key", "label", "group", "value"};

bool field(json::Scanner& s, FieldView& f) {
  return members(s, kFieldNames, [&](size_t i) {
    // The pointers stand in the order of kFieldNames, so index 2 ("group") fills Group.
    std::string_view* to[] = {&f.Key, &f.Label, &f.Group, &f.Value};
    return s.string(*to[i]);
  });
}

constexpr std::array<std::string_view, 4> kRetentionNames = {"until", "basis", "actor", "updatedAt"};

bool retention(json::Scanner& s, RetentionView& r) {
  return members(s, kRetentionNames, [&](size_t i) {
    switch (i) {
      case 0:
        return s.string(r.Until);
      case 1:
        return s.string(r.Basis);
      case 2:
        return s.string(r.Actor);
      default:
        return time(s, r.UpdatedAt);
    }
  });
}

// The import event has kind, detail and time only.
constexpr std::array<std::string_view, 14> kEventNames = {
    "kind",     "detail",         "at",        "issueId", "entryId",     "recipient", "basis", "actor",
    "fileName", "issueDocuments", "actNumber", "actDate", "retainUntil", "closeBasis"};

// Indexes 3 and up end the scan, which leaves any record whose import event carries such a member
// to the caller's other reader.
bool importEvent(json::Scanner& s, EventView& e) {
  return members(s, kEventNames, [&](size_t i) {
    switch (i) {
      case 0:
        return s.string(e.Kind);
      case 1:
        return s.string(e.Detail);
      case 2:
        return time(s, e.At);
      default:
        return false;
    }
  });
}

constexpr std::array<std::string_view, 15> kRecordNames = {
    "id",         "number",         "title",     "version",   "sourceId",     "actPresent",         "importedAt",
    "fileCount",  "protocolFields", "documents", "retention", "manifestHash", "sourceManifestHash", "packageHash",
    "importEvent"};

}  // namespace

// Assigning a fresh RecordView would release the vectors' memory, so both are moved out, emptied
// with their capacity intact, and put back afterwards.
void RecordView::clear() {
  std::vector<FieldView> fields = std::move(entry.ProtocolFields);
  std::vector<DocumentView> documents = std::move(entry.Documents);
  fields.clear();
  documents.clear();
  *this = RecordView{};
  entry.ProtocolFields = std::move(fields);
  entry.Documents = std::move(documents);
}

bool scanRecord(json::Scanner& s, std::string_view text, RecordView& r) {
  // Views of the previous record may point into the scanner, so they are dropped before it is
  // reset.
  r.clear();
  s.reset(text);
  EntryView& e = r.entry;
  // Missing members are not noticed here: they keep their default, such as an empty ID or a
  // Version of 0. Whether the values are acceptable is a separate check.
  const bool read = members(s, kRecordNames, [&](size_t i) {
    switch (i) {
      case 0:
        return s.string(e.ID);
      case 1:
        return s.string(e.Number);
      case 2:
        return s.string(e.Title);
      case 3:
        return s.integer(e.Version);
      case 4:
        return s.integer(e.SourceID);
      case 5:
        return optionalBool(s, e.ActPresent);
      case 6:
        return time(s, e.ImportedAt);
      case 7:
        return s.integer(e.FileCount);
      case 8:
        // The new element is filled in place through the reference from emplace_back, which is
        // used only until this item is read, so later growth of the list does no harm.
        return items(s, [&] { return field(s, e.ProtocolFields.emplace_back()); });
      case 9:
        return items(s, [&] { return document(s, e.Documents.emplace_back()); });
      case 10:
        return retention(s, e.Retention.emplace());
      case 11:
        return s.string(r.ManifestHash);
      case 12:
        return s.string(r.SourceManifestHash);
      case 13:
        return s.string(r.PackageHash);
      default:
        return importEvent(s, r.ImportEvent);
    }
  });
  return read && s.finish();
}

}  // namespace molvex::archive::detail
