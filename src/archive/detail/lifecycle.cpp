/*
 * Keeps the changeable state beside an archived revision: its retention file with remembered
 * earlier bases, and the record that carries a destruction through its two phases. Typed fields
 * are decoded and checked as a whole, while remembered bases take a lenient path that at worst
 * yields an empty list. A destruction record, pending or finished, is what makes liveRecord refuse
 * a revision. finishDestruction works from such a record: flush it, move the package aside, delete
 * it, and only then mark the record destroyed. None of the functions takes the revision lock by
 * itself; lockRevision hands it to the caller.
 */
#include "archive/detail/lifecycle.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "archive/detail/codec.h"
#include "archive/detail/manifest.h"
#include "archive/detail/texts.h"
#include "archive/messages.h"
#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"

namespace molvex::archive::detail {

void crashPoint(std::string_view name) {
#ifdef MOLVEX_TEST_BUILD
  const char* at = std::getenv("MOLVEX_ARCHIVE_CRASH_AT");
  // SIGKILL runs no destructors or handlers, so the disk stays exactly as a sudden end at this
  // point would leave it.
  if (at && name == at) ::raise(SIGKILL);
#else
  (void)name;
#endif
}

// ---------------------------------------------------------------- recent values

bool compareFormSuggestions(const FormSuggestion& a, const FormSuggestion& b) {
  if (a.At != b.At) return a.At > b.At;
  // The key breaks ties between equal times, so distinct keys have one definite order, which the
  // binary search in add relies on.
  return a.key < b.key;
}

// Keeps items_ sorted, distinct by key and capped after every call. Text that fails the check and
// values without a time are dropped silently.
void RecentFormValues::add(std::string_view raw, const Time& at, size_t maxLength) {
  std::string_view value = trimSpace(raw);
  if (!validIssueText(value, maxLength) || !at) return;
  FormSuggestion item{std::string(value), at, suggestionKey(value)};
  auto same = std::find_if(items_.begin(), items_.end(), [&](const FormSuggestion& s) { return s.key == item.key; });
  if (same != items_.end()) {
    // For one key the later time wins; an older sighting changes nothing.
    if (at < same->At) return;
    // Two spellings sharing a key and a time are settled by the smaller text, so the order of
    // adding does not decide which one stays.
    if (at == same->At && same->Value <= item.Value) return;
    // The old item goes before the search, because the newer time gives the value another place in
    // the list.
    items_.erase(same);
  }
  auto pos = std::lower_bound(items_.begin(), items_.end(), item, compareFormSuggestions);
  // With 30 items kept, position 30 means older than all of them, so the value is not inserted.
  // After an erase at most 29 remain, so a replaced value cannot be lost here.
  if (pos - items_.begin() >= static_cast<std::ptrdiff_t>(kFormSuggestionLimit)) return;
  items_.insert(pos, std::move(item));
  // An insert into a full list makes 31 items; the cut drops the last, which is the oldest.
  if (items_.size() > kFormSuggestionLimit) items_.resize(kFormSuggestionLimit);
}

void RecentFormValues::addRetention(const RetentionDocument& d) {
  if (d.retention.Actor != msg::kRulesActor) add(d.retention.Basis, d.retention.UpdatedAt, kLongTextLimit);
  // decodeSuggestions does not check the text of earlier bases, so add is where unfit ones fall
  // out.
  for (const FormSuggestion& b : d.PreviousBases) add(b.Value, b.At, kLongTextLimit);
}

std::vector<std::string> RecentFormValues::texts() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const FormSuggestion& s : items_) out.push_back(s.Value);
  return out;
}

// Compares by key, so another spelling of the same basis does not count as a change. With current
// basis A, earlier B and C, and next B, the history becomes A and C in order of time: B is about
// to be current again and must not appear twice.
std::vector<FormSuggestion> RetentionDocument::basisHistory(std::string_view next) const {
  const std::string nextKey = suggestionKey(trimSpace(next));
  RecentFormValues list;
  if (suggestionKey(trimSpace(retention.Basis)) != nextKey)
    list.add(retention.Basis, retention.UpdatedAt, kLongTextLimit);
  for (const auto& b : PreviousBases) {
    if (suggestionKey(trimSpace(b.Value)) != nextKey) list.add(b.Value, b.At, kLongTextLimit);
  }
  return std::move(list).take();
}

// ---------------------------------------------------------------- JSON forms

namespace {

json::Value suggestionsJSON(const std::vector<FormSuggestion>& list) {
  json::Array a;
  // The key is left out because decodeSuggestions derives it again from the value.
  for (const auto& s : list) a.push_back(json::Object{{"value", s.Value}, {"at", formatTime(s.At)}});
  return a;
}

// A list of earlier values read leniently: too long or of the wrong shape,
// it is simply empty.
std::vector<FormSuggestion> decodeSuggestions(std::string_view raw) {
  // Checked on the raw text before parsing; exactly 131,072 bytes still pass.
  if (raw.size() > kMaxPreviousBasesJSON) return {};
  auto v = json::parse(raw, {.maxBytes = kMaxPreviousBasesJSON, .maxDepth = 8});
  if (!v || !v->isArray()) return {};
  std::vector<FormSuggestion> out;
  for (const auto& item : v->asArray()) {
    FormSuggestion s;
    auto r = forMembers(item, {"value", "at"}, false, [&](size_t i, const json::Value& m) {
      return i == 0 ? getString(m, s.Value) : getTime(m, s.At);
    });
    // One bad item empties the whole list instead of leaving a partial history.
    if (!r) return {};
    // Trimmed first, as in add, so keys from the file and keys of new values compare alike; Value
    // itself keeps its stored form.
    s.key = suggestionKey(trimSpace(s.Value));
    out.push_back(std::move(s));
  }
  return out;
}

// The raw text of the last top-level member matching name (case as the
// decoder matches it).
std::string_view rawMember(const std::vector<MemberSpan>& members, std::string_view name) {
  // An exact name beats a folded one wherever it stands, and among equals the last wins. Given
  // "PreviousBases", "previousBases", "PREVIOUSBASES" and the name "previousBases", the middle one
  // is returned. The view is empty when nothing matches.
  std::string_view exact, folded;
  bool haveExact = false;
  for (const auto& m : members) {
    if (m.key == name) {
      exact = m.raw;
      haveExact = true;
    } else if (equalFoldASCII(m.key, name)) {
      folded = m.raw;
    }
  }
  return haveExact ? exact : folded;
}

Result<void> decodeRevision(const json::Value& v, Revision& r) {
  // The index follows the order of the names in this list, so the list and the switch must change
  // together. Ranges are left to readDestruction.
  return forMembers(v, {"sourceId", "version", "number"}, false, [&](size_t i, const json::Value& m) {
    switch (i) {
      case 0:
        return getInt(m, r.SourceID);
      case 1:
        return getInt(m, r.Version);
      default:
        return getString(m, r.Number);
    }
  });
}

}  // namespace

json::Value toJSON(const RetentionDocument& d) {
  json::Value v = toJSON(d.retention);
  // The list sits inside the retention object itself, so currentRetention can decode the same file
  // and ignore it.
  if (!d.PreviousBases.empty()) v.asObject().set("previousBases", suggestionsJSON(d.PreviousBases));
  return v;
}

// The revision's members lie at the top level, not in an object of their own, because
// decodeRevision reads them from the same value as the event and receipt.
json::Value toJSON(const Destruction& d) {
  json::Object o;
  if (d.revision.SourceID != 0) o.set("sourceId", static_cast<long long>(d.revision.SourceID));
  o.set("version", static_cast<long long>(d.revision.Version));
  o.set("number", d.revision.Number);
  o.set("event", toJSON(d.event));
  o.set("receipt", toJSON(d.Receipt));
  o.set("retention", toJSON(d.retention));
  if (!d.PreviousRetentionBases.empty()) o.set("previousRetentionBases", suggestionsJSON(d.PreviousRetentionBases));
  return o;
}

// ---------------------------------------------------------------- locks

Result<filelock::Lock> lockRevision(const std::string& root, const Revision& r, bool wait) {
  const std::string dir = path::join({root, kLocksDir});
  MX_CHECK(fs::makeDirs(dir, 0700));
  // The file is named by the revision's key, so work on different revisions does not contend for
  // one lock.
  return filelock::open(path::join({dir, revisionKey(r) + ".lock"}), wait);
}

Result<Record> liveRecord(const std::string& root, const std::string& id) {
  Record rec = MX_TRY(readRecord(path::join({root, kPackagesDir}), id));
  // The key comes from the stored entry, not from the id asked for. A pending destruction counts
  // as much as a finished one, so a package awaiting removal is already refused.
  auto d = readDestruction(root, revisionKey(entryRevision(rec.entry)));
  if (d) {
    if (d->event.EntryID == id) return fail(ErrDestroyed);
    return rec;
  }
  // Only a missing destruction record means the revision is live. An unreadable or invalid one
  // fails the call, so a damaged record cannot bring a destroyed revision back.
  if (isNotExist(d.error())) return rec;
  return fail(d.error());
}

// ---------------------------------------------------------------- retention

namespace {

std::string retentionPath(const std::string& root, const std::string& id) {
  return path::join({root, kPackagesDir, id, kRetentionFile});
}

}  // namespace

// The retention must decode and validate or the call fails, whereas damaged earlier bases only
// cost the history. A missing file is an error here, unlike in currentRetention.
Result<RetentionDocument> readRetention(const std::string& root, const std::string& id) {
  const std::string data =
      MX_TRY(fs::readFile(retentionPath(root, id), {.maxBytes = kMaxRecordFile, .regularOnly = true}));
  json::Value v = MX_TRY(json::parse(data, {.maxBytes = kMaxRecordFile, .maxDepth = 64}));
  RetentionDocument doc;
  MX_CHECK(decode(v, doc.retention, false));
  if (!validRetention(doc.retention)) return fail(msg::kBadRetention + goQuote(id), ErrorKind::Corrupt);
  // Taking the raw text lets decodeSuggestions apply its own size and depth limits, and data must
  // outlive the view.
  std::string_view raw = rawMember(topLevelMembers(data), "previousBases");
  if (!raw.empty()) doc.PreviousBases = decodeSuggestions(raw);
  return doc;
}

Result<std::optional<Retention>> currentRetention(const std::string& root, const std::string& id) {
  auto v = readJSONFile(retentionPath(root, id));
  if (!v) {
    if (isNotExist(v.error())) return std::optional<Retention>{};
    return fail(v.error());
  }
  Retention r;
  MX_CHECK(decode(*v, r, false));
  if (!validRetention(r)) return fail(msg::kBadRetention + goQuote(id), ErrorKind::Corrupt);
  return std::optional<Retention>(std::move(r));
}

Result<Entry> withRetention(const std::string& root, Entry e) {
  std::optional<Retention> r = MX_TRY(currentRetention(root, e.ID));
  // Without a retention file the entry keeps the retention it came with.
  if (r) e.Retention = std::move(r);
  return e;
}

// ---------------------------------------------------------------- destruction records

Result<Destruction> readDestruction(const std::string& root, const std::string& key) {
  const std::string file = path::join({root, kLifecycleDir, key + ".json"});
  const std::string data = MX_TRY(fs::readFile(file, {.maxBytes = kMaxRecordFile, .regularOnly = true}));
  json::Value v = MX_TRY(json::parse(data, {.maxBytes = kMaxRecordFile, .maxDepth = 64}));
  Destruction d;
  MX_CHECK(decodeRevision(v, d.revision));
  // A second pass over the same object, for the members that have decoders of their own.
  MX_CHECK(forMembers(v, {"event", "receipt", "retention"}, false, [&](size_t i, const json::Value& m) {
    switch (i) {
      case 0:
        return decode(m, d.event, false);
      case 1:
        return decode(m, d.Receipt, false);
      default:
        return decode(m, d.retention, false);
    }
  }));
  std::string_view raw = rawMember(topLevelMembers(data), "previousRetentionBases");
  if (!raw.empty()) d.PreviousRetentionBases = decodeSuggestions(raw);

  const Revision& r = d.revision;
  const std::string id = revisionKey(r);
  const std::string detail = eventDetail(r.Number, r.Version);
  const Event& e = d.event;
  // Ties the parts together: the file name must equal the key computed from the revision, the
  // event must repeat that id and the revision's detail, and its end of retention must match the
  // stored one. That end must lie strictly before the act date, so an act dated on the same day is
  // refused.
  const bool valid = validManifestText(r.Number) && r.Version > 0 && r.SourceID >= 0 && id == key &&
                     (e.Kind == "destroy_pending" || e.Kind == "destroyed") && e.EntryID == id && e.At.has_value() &&
                     e.Detail == detail && !trimSpace(e.Actor).empty() && validIssueText(e.Basis, kLongTextLimit) &&
                     validIssueText(e.ActNumber, kShortTextLimit) && validDate(e.ActDate) &&
                     validRetention(d.retention) && e.RetainUntil == d.retention.Until && e.RetainUntil < e.ActDate &&
                     d.Receipt.Kind == "import" && d.Receipt.Detail == detail && d.Receipt.At.has_value();
  if (!valid) return fail(msg::kBadDestruction + goQuote(id), ErrorKind::Corrupt);
  return d;
}

Result<DestructionMap> listDestructionsContext(const Context& ctx, const std::string& root) {
  const std::string dir = path::join({root, kLifecycleDir});
  auto names = listFolder(dir);
  if (!names) {
    // No lifecycle folder simply means that nothing was destroyed yet.
    if (isNotExist(names.error())) return DestructionMap{};
    return fail(names.error());
  }
  DestructionMap out;
  for (const std::string& name : *names) {
    MX_CHECK(ctx.check());
    // 64 hex digits plus the 5 characters of ".json"; temporary files left by an interrupted write
    // do not fit and are passed over.
    if (name.size() != 64 + 5 || !name.ends_with(".json")) continue;
    const std::string key = name.substr(0, 64);
    if (!isHex64(key)) continue;
    auto st = MX_TRY(entryInfo(path::join({dir, name})));
    if (!st || st->type != fs::FileType::Regular) continue;
    // One invalid record fails the whole listing. Skipping it would let listLiveEntries treat that
    // revision as live.
    Destruction d = MX_TRY(readDestruction(root, key));
    // Copied out first, because d is moved into the map along with it.
    std::string id = d.event.EntryID;
    out.insert_or_assign(std::move(id), std::move(d));
  }
  return out;
}

Result<DestructionMap> listDestructions(const std::string& root) {
  return listDestructionsContext(Context::background(), root);
}

// ---------------------------------------------------------------- durable writes

Result<void> syncArchiveDirectory(const std::string& folder) { return fs::current().syncFolder(folder); }

Result<void> saveLifecycleJSON(const std::string& path, const json::Value& v) {
  // The write goes through a temporary name, so a crash leaves either the earlier record or the
  // new one under path, not half of one.
  return fs::writeDurable(
      path, encodeFile(v),
      {.mode = 0600, .flushFolder = true, .flushParent = true, .temp = fs::tempFileName(".lifecycle-")});
}

namespace {

// Removes a folder tree without following any link; a missing tree is fine.
Result<void> removeTree(const fs::Fd& parent, const std::string& name, const std::string& shown) {
  fs::FileSystem& fs = fs::current();
  // Each level is opened relative to its parent's descriptor and without following links, so the
  // walk stays inside the tree even if a path above it is renamed.
  auto opened = fs.openAt(parent, name, {.noFollow = true, .folder = true});
  if (!opened) {
    int e = opened.error().sysErrno();
    if (e == ENOENT) return {};
    // The name is a file or a link, not a folder: the name itself is unlinked and a link's target
    // stays untouched.
    if (e == ENOTDIR || e == ELOOP) {
      if (auto r = fs.unlinkAt(parent, name, false); !r && r.error().sysErrno() != ENOENT)
        return fail(Error::fromErrno("удаление " + goQuote(shown), r.error().sysErrno()));
      return {};
    }
    return fail(Error::fromErrno("открытие " + goQuote(shown), e));
  }
  const fs::Fd& folder = *opened;
  auto names = fs.listAt(folder);
  if (!names) return fail(Error::fromErrno("открытие " + goQuote(shown), names.error().sysErrno()));
  Result<void> result;
  for (const auto& child : *names) {
    const std::string childShown = shown + "/" + child;
    auto st = fs.statAt(folder, child, false);
    // A child that vanished since the listing is already what removal wants.
    if (!st && st.error().sysErrno() == ENOENT) continue;
    if (st && st->type == fs::FileType::Folder) {
      // Any other failure of statAt falls to the unlink branch, whose own error is then reported.
      result = removeTree(folder, child, childShown);
    } else if (auto r = fs.unlinkAt(folder, child, false); !r && r.error().sysErrno() != ENOENT) {
      result = fail(Error::fromErrno("удаление " + goQuote(childShown), r.error().sysErrno()));
    }
    // Stops at the first failure. What is already gone stays gone, and a later run continues with
    // the rest.
    if (!result) break;
    crashPoint("destroy-removing");
  }
  MX_CHECK(result);
  // The folder goes last, since only an empty one can be removed.
  if (auto r = fs.unlinkAt(parent, name, true); !r && r.error().sysErrno() != ENOENT)
    return fail(Error::fromErrno("удаление " + goQuote(shown), r.error().sysErrno()));
  return {};
}

}  // namespace

// Can be repeated after a crash or an error at any step: each step accepts that an earlier run has
// already done it. The item must come from a record already written to the lifecycle folder.
Result<Event> finishDestruction(const std::string& root, Destruction item) {
  if (item.event.Kind == "destroyed") return item.event;
  const std::string lifecycle = path::join({root, kLifecycleDir});
  {
    // The pending record and the folder holding it must be on disk before the package is touched;
    // otherwise a power loss could leave a missing package with no record of why.
    auto synced = syncArchiveDirectory(lifecycle);
    if (synced) synced = syncArchiveDirectory(root);
    if (!synced) return fail(synced.error().wrap(msg::kConfirmActPrefix));
  }
  const std::string& id = item.event.EntryID;
  const std::string packages = path::join({root, kPackagesDir});
  const std::string live = path::join({packages, id});
  const std::string stagedName = ".destroy-" + id;
  const std::string staged = path::join({packages, stagedName});
  fs::FileSystem& fs = fs::current();
  // Absent when an earlier run got past the rename; the removal below then picks up the staged
  // folder.
  if (MX_TRY(entryInfo(live))) {
    // One rename takes the package from its id before any file is deleted, so no reader finds it
    // half removed there. The staged name is not 64 hex digits, so listLiveEntries passes it over.
    if (auto r = fs.rename(live, staged); !r)
      return fail(Error::fromErrno(goQuote(live), r.error().sysErrno()).wrap(msg::kPrepareDestroyPrefix));
    crashPoint("destroy-renamed");
  }
  {
    auto pfd = fs.open(packages, {.folder = true});
    Result<void> removed;
    if (!pfd) {
      // Without a packages folder there is nothing to remove.
      if (pfd.error().sysErrno() != ENOENT) removed = fail(pfd.error());
    } else {
      removed = removeTree(*pfd, stagedName, staged);
    }
    if (!removed) return fail(removed.error().wrap(msg::kFinishDestroyPrefix));
  }
  // The removal is flushed before the record says destroyed, so the record cannot claim more than
  // the disk holds.
  if (auto synced = syncArchiveDirectory(packages); !synced && !isNotExist(synced.error()))
    return fail(synced.error().wrap(msg::kSaveRemovalPrefix));
  crashPoint("destroy-removed");
  // Changes only this function's copy. If the save fails, the file still says destroy_pending, and
  // the next run finds nothing to delete and just writes the result.
  item.event.Kind = "destroyed";
  if (auto saved = saveLifecycleJSON(path::join({lifecycle, id + ".json"}), toJSON(item)); !saved)
    return fail(saved.error().wrap(msg::kSaveDestroyResultPrefix));
  return item.event;
}

}  // namespace molvex::archive::detail
