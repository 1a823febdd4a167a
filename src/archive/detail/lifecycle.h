// Revision locks, retention files, destruction records and the durable
// writes of lifecycle files. Every change of one revision holds its lock file
// "locks/<id>.lock"; the destruction runs in two durable phases (record, then
// removal) so that a crash at any point leaves a record that a later
// resumption completes. Functions only; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/detail/record.h"
#include "archive/store.h"
#include "base/context.h"
#include "filelock/filelock.h"

namespace molvex::archive::detail {

inline constexpr size_t kFormSuggestionLimit = 30;
inline constexpr size_t kMaxPreviousBasesJSON = 131'072;

// One remembered value; key is not written.
struct FormSuggestion {
  std::string Value;
  Time At;
  std::string key;
  bool operator==(const FormSuggestion&) const = default;
};

struct RetentionDocument;

// Newest first, then key ascending; distinct keys; at most 30.
class RecentFormValues {
 public:
  void add(std::string_view value, const Time& at, size_t maxLength);
  // The document's basis unless the archiving rules set it, and every
  // earlier basis kept beside it.
  void addRetention(const RetentionDocument& d);
  // The values in list order.
  std::vector<std::string> texts() const;
  const std::vector<FormSuggestion>& items() const { return items_; }
  std::vector<FormSuggestion> take() && { return std::move(items_); }

 private:
  std::vector<FormSuggestion> items_;
};
// Later time first; equal times by the smaller key.
bool compareFormSuggestions(const FormSuggestion& a, const FormSuggestion& b);

// "retention.json".
struct RetentionDocument {
  Retention retention;
  std::vector<FormSuggestion> PreviousBases;

  // The earlier bases once next replaces the current basis.
  std::vector<FormSuggestion> basisHistory(std::string_view next) const;
};

// "lifecycle/<id>.json".
struct Destruction {
  Revision revision;
  Event event;
  Event Receipt;
  Retention retention;
  std::vector<FormSuggestion> PreviousRetentionBases;
};

json::Value toJSON(const RetentionDocument& d);
json::Value toJSON(const Destruction& d);

// locks/<key>.lock under the root: waits, or ErrBusy at once.
Result<filelock::Lock> lockRevision(const std::string& root, const Revision& r, bool wait);
// The record of a revision that has no destruction record.
Result<Record> liveRecord(const std::string& root, const std::string& id);

Result<RetentionDocument> readRetention(const std::string& root, const std::string& id);
// The valid "retention.json" of the revision; nothing without that file.
Result<std::optional<Retention>> currentRetention(const std::string& root, const std::string& id);
Result<Entry> withRetention(const std::string& root, Entry e);

Result<Destruction> readDestruction(const std::string& root, const std::string& key);
// By entry ID; every record must be valid.
Result<DestructionMap> listDestructionsContext(const Context& ctx, const std::string& root);
Result<DestructionMap> listDestructions(const std::string& root);
Result<Event> finishDestruction(const std::string& root, Destruction item);

// Temporary ".lifecycle-*" file, flushed, renamed over path; then the
// folder and its parent flushed.
Result<void> saveLifecycleJSON(const std::string& path, const json::Value& v);
Result<void> syncArchiveDirectory(const std::string& folder);

// Test builds: the process kills itself with SIGKILL when the environment
// variable MOLVEX_ARCHIVE_CRASH_AT names this point. Nothing otherwise.
void crashPoint(std::string_view name);

}  // namespace molvex::archive::detail
