// An entry record read in place: the members of an "entry.json" as views of
// its text, for the listing, which reads every record and keeps each one
// once in its own compact form. scanRecord takes only what the store's own
// writer makes (every member spelt as written, none repeated, no nulls, no
// local members on a package's files); for any other text it gives up, and
// the caller reads that record with readRecord, which decides (and names
// the error) exactly as for every other reader. Functions only; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "base/json_scan.h"

namespace molvex::archive::detail {

struct DocumentView {
  std::string_view Path;
  std::string_view SHA256;
  std::string_view Kind;
  std::string_view Signs;
};

struct FieldView {
  std::string_view Key;
  std::string_view Label;
  std::string_view Group;
  std::string_view Value;
};

struct RetentionView {
  std::string_view Until;
  std::string_view Basis;
  std::string_view Actor;
  Time UpdatedAt;
};

struct EntryView {
  std::string_view ID;
  std::string_view Number;
  std::string_view Title;
  int64_t Version = 0;
  int64_t SourceID = 0;
  std::optional<bool> ActPresent;
  Time ImportedAt;
  int64_t FileCount = 0;
  std::vector<FieldView> ProtocolFields;
  std::vector<DocumentView> Documents;
  std::optional<RetentionView> Retention;
};

struct EventView {
  std::string_view Kind;
  std::string_view Detail;
  Time At;
};

struct RecordView {
  EntryView entry;
  std::string_view ManifestHash;
  std::string_view SourceManifestHash;
  std::string_view PackageHash;
  EventView ImportEvent;

  // Empty again; the lists keep their room for the next record.
  void clear();
};

// Reads text (the whole "entry.json") into out, its views pointing into text
// or into the scanner; false when the text is not of the form above.
bool scanRecord(json::Scanner& scanner, std::string_view text, RecordView& out);

}  // namespace molvex::archive::detail
