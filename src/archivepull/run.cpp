// One pull run: the first heartbeat, the keep-contact task beside the page
// loop, the acknowledgement rule, problems and progress, and "complete".
#include <map>
#include <thread>
#include <tuple>

#include "archive/import_batch.h"
#include "archivepull/messages.h"
#include "archivepull/pull.h"
#include "archivepull/remote.h"
#include "base/text.h"

namespace molvex::archivepull {

namespace {

constexpr size_t kMaxProblemChars = 512;
// Packages imported before their acknowledgements go out: their flushes to
// disk are made together, and none is acknowledged before it is durable.
constexpr size_t kBatchPackages = 128;
constexpr uint64_t kBatchBytes = 64u << 20;

enum LocalPackageState {
  localPackageUnknown = 0,
  localPackageAccepted = 1,
  localPackageDestroyed = 2,
  localPackageBroken = 3,
  localPackageStaged = 4  // in the batch, not yet durable
};

using PackageKey = std::tuple<int64_t, std::string, int64_t>;

PackageKey versionKey(int64_t sourceID, const std::string& number, int64_t version) {
  if (sourceID >= 1) return {sourceID, std::string(), version};
  return {0, number, version};
}

const char* reasonText(const std::string& reason) {
  if (reason == "missing_file") return msg::kMissingFile;
  if (reason == "not_archived") return msg::kNotArchived;
  if (reason == "missing_protocol") return msg::kMissingProtocol;
  if (reason == "missing_tech_record") return msg::kMissingTechRecord;
  if (reason == "tech_record_no_data") return msg::kTechRecordNoData;
  if (reason == "tech_record_generation_failed") return msg::kTechRecordFailed;
  return msg::kIncomplete;
}

bool isCancellation(const Error& e) { return e.is(ErrCanceled); }

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// The progress snapshots of a run; "processed" is counted here.
class ProgressKeeper {
 public:
  explicit ProgressKeeper(std::function<void(const PullProgress&)> callback) : callback_(std::move(callback)) {}

  void publish(const char* phase, const PullResult& r) {
    current_.Phase = phase;
    current_.Imported = r.Imported;
    current_.Skipped = r.Skipped;
    current_.Failed = r.Failed;
    if (!callback_) return;
    PullProgress snap = current_;
    std::string_view p(phase);
    if (!snap.Total && (p == "processing" || p == "acknowledging")) snap.PageRemaining = remaining_;
    callback_(snap);
  }

  void startPage(const ListPage& page, bool first, const PullResult& r) {
    remaining_ = static_cast<int64_t>(page.Items.size() + page.Unavailable.size());
    int64_t through = current_.Processed + remaining_;
    if (page.More) {
      if (first && page.Total)
        if (auto n = page.Total->toInt64()) current_.Total = *n;
      if (current_.Total && through >= *current_.Total) current_.Total.reset();
    } else {
      current_.Total = through;
    }
    publish("processing", r);
  }

  void entryDone(const PullResult& r) {
    ++current_.Processed;
    --remaining_;
    publish("processing", r);
  }

 private:
  std::function<void(const PullProgress&)> callback_;
  PullProgress current_;
  int64_t remaining_ = 0;
};

class Puller {
 public:
  Puller(const Context& ctx, const RemoteArchive& remote, const Connection& conn, const archive::Store& store,
         ProgressKeeper& progress)
      : ctx_(ctx), remote_(remote), conn_(conn), store_(store), progress_(progress), batch_(store, remote.policy) {}

  PullResult result;

  // On an early stop what was staged still goes in; its acknowledgements
  // wait for the next pull, which finds the packages held.
  std::optional<Error> pull() {
    auto e = pullPages();
    if (e) commitImports();
    return e;
  }

 private:
  std::optional<Error> pullPages() {
    (void)store_.resumeDestructions();  // best effort; the import refuses destroyed revisions anyway
    auto known = store_.knownRevisions();
    if (!known) return known.error().wrap(msg::kKnownRevisions);
    for (const archive::Revision& r : *known) {
      LocalPackageState s = r.Destroyed            ? localPackageDestroyed
                            : r.PackageUnavailable ? localPackageBroken
                                                   : localPackageAccepted;
      states_[versionKey(r.SourceID, r.Number, r.Version)] = s;
    }
    int64_t cursor = 0;
    for (;;) {
      progress_.publish("listing", result);
      auto page = remote_.list(ctx_, cursor);
      if (!page) return page.error();
      progress_.startPage(*page, cursor == 0, result);
      for (const ArchiveItem& u : page->Unavailable) {
        ++result.Seen;
        LocalPackageState s = state(versionKey(u.ID, "", u.Version));
        if (s == localPackageDestroyed)
          ++result.Skipped;
        else if (s == localPackageBroken)
          addProblem(u, msg::kBrokenLocal);
        else
          addProblem(u, reasonText(u.Reason));
        progress_.entryDone(result);
      }
      for (const ArchiveItem& it : page->Items) {
        if (auto e = ctx_.err()) return e;
        ++result.Seen;
        if (auto e = pullItem(it)) return e;
        progress_.entryDone(result);
        if (batch_.size() >= kBatchPackages || batchBytes_ >= kBatchBytes)
          if (auto e = commit()) return e;
      }
      if (auto e = commit()) return e;
      if (!page->More) return ctx_.err();
      cursor = page->Next;
    }
  }

  LocalPackageState state(const PackageKey& key) const {
    auto it = states_.find(key);
    return it == states_.end() ? localPackageUnknown : it->second;
  }

  void addProblem(const ArchiveItem& item, std::string_view message) {
    ++result.Failed;
    if (result.Problems.size() >= kMaxProblems) return;
    result.Problems.push_back(
        {.ID = item.ID, .Version = item.Version, .Number = clean(item.Number), .Message = clean(message)});
  }

  // Both the code as configured and as sent (trimmed) are hidden.
  std::string clean(std::string_view text) const {
    std::string out(text);
    replaceAll(out, conn_.accessCode, msg::kHidden);
    return diagnosticText(out, remote_.accessCode(), remote_.device().Token);
  }

  std::optional<Error> pullItem(const ArchiveItem& it) {
    PackageKey key = versionKey(it.ID, "", it.Version);
    switch (state(key)) {
      case localPackageAccepted:
      case localPackageStaged:
        ++result.Skipped;
        acks_.push_back({it, key, state(key) == localPackageAccepted});
        return std::nullopt;
      case localPackageDestroyed:
        ++result.Skipped;
        return std::nullopt;
      case localPackageBroken:
        addProblem(it, msg::kBrokenLocal);
        return std::nullopt;
      case localPackageUnknown:
        break;
    }
    auto staged = stageItem(it);
    if (!staged) {
      const Error& e = staged.error();
      if (e.is(archive::ErrDestroyed)) {
        states_[key] = localPackageDestroyed;
        ++result.Skipped;
        return std::nullopt;
      }
      if (auto c = ctx_.err()) return c;
      if (accessRefused(e)) return e;
      addProblem(it, e.text());
      return std::nullopt;
    }
    if (!*staged) ++result.Skipped;
    return std::nullopt;
  }

  // The download, its identity and its staging in the batch; true when it
  // was staged, false when it turned out to be held (or staged) already.
  // Either way its acknowledgement waits for the batch. The download lands
  // in its staging folder, which goes unless the batch takes it.
  Result<bool> stageItem(const ArchiveItem& it) {
    Landing landing(batch_);
    const int64_t sourceID = MX_TRY(remote_.downloadInto(ctx_, it, landing));
    PackageKey key = versionKey(sourceID, it.Number, it.Version);
    switch (state(key)) {
      case localPackageAccepted:
        acks_.push_back({it, key, true});
        return false;
      case localPackageStaged:
        acks_.push_back({it, key, false});
        return false;
      case localPackageDestroyed:
        return fail(archive::ErrDestroyed);
      case localPackageBroken:
        return fail(Error(msg::kBrokenLocal, ErrorKind::NotFound));
      case localPackageUnknown:
        break;
    }
    MX_CHECK(ctx_.check());
    batchBytes_ += landing.package->size();
    MX_CHECK(batch_.add(std::move(landing.package)));
    states_[key] = localPackageStaged;
    staged_.push_back({it, key});
    acks_.push_back({it, key, false});
    return true;
  }

  // A download's target: the "package.zip" of a new staging folder.
  struct Landing final : DownloadTarget {
    explicit Landing(archive::ImportBatch& b) : batch(b) {}
    Result<void> open() override {
      package = MX_TRY(batch.receive());
      return {};
    }
    Result<void> write(std::string_view data) override { return package->write(data); }
    // The file stays open for its flush, which reports its close as well.
    Result<void> close() override { return {}; }
    const std::string& path() const override { return package->path(); }
    archive::ImportBatch& batch;
    std::unique_ptr<archive::ImportBatch::Incoming> package;
  };

  // Publishes the batch; each package counts once it is on disk.
  void commitImports() {
    std::vector<Result<archive::Entry>> done = batch_.commit();
    for (size_t i = 0; i < done.size(); ++i) {
      const auto& [it, key] = staged_[i];
      if (done[i]) {
        states_[key] = localPackageAccepted;
        ++result.Imported;
      } else if (done[i].error().is(archive::ErrDestroyed)) {
        states_[key] = localPackageDestroyed;
        ++result.Skipped;
      } else {
        states_.erase(key);
        addProblem(it, done[i].error().text());
      }
    }
    staged_.clear();
    batchBytes_ = 0;
  }

  // The batch made durable, then the acknowledgements that waited for it,
  // in order; a package whose import failed gets none. A package held from
  // before this run may have been published by a run that died before
  // flushing "packages": that flush comes before its acknowledgement.
  std::optional<Error> commit() {
    commitImports();
    std::vector<Ack> acks = std::move(acks_);
    acks_.clear();
    for (const Ack& a : acks) {
      if (state(a.key) != localPackageAccepted) continue;
      if (a.held && !heldDurable_ && a.item.AcknowledgedVersion < a.item.Version) {
        if (auto flushed = batch_.flushHeld(); !flushed) {
          addProblem(a.item, std::string(msg::kAckFailed) + flushed.error().text());
          continue;
        }
        heldDurable_ = true;
      }
      if (auto e = acknowledge(a.item)) return e;
    }
    return std::nullopt;
  }

  std::optional<Error> acknowledge(const ArchiveItem& it) {
    if (it.AcknowledgedVersion >= it.Version) return std::nullopt;
    progress_.publish("acknowledging", result);
    auto r = remote_.ack(ctx_, it.ID, it.Version);
    if (r) return std::nullopt;
    if (auto c = ctx_.err()) return c;
    if (accessRefused(r.error())) return r.error();
    addProblem(it, std::string(msg::kAckFailed) + r.error().text());
    return std::nullopt;
  }

  const Context& ctx_;
  const RemoteArchive& remote_;
  const Connection& conn_;
  const archive::Store& store_;
  ProgressKeeper& progress_;
  std::map<PackageKey, LocalPackageState> states_;
  archive::ImportBatch batch_;
  uint64_t batchBytes_ = 0;
  std::vector<std::pair<ArchiveItem, PackageKey>> staged_;  // in the order of the batch
  struct Ack {
    ArchiveItem item;
    PackageKey key;
    bool held;  // held before this run: not made durable by its batches
  };
  std::vector<Ack> acks_;  // waiting for the batch
  bool heldDurable_ = false;
};

// Heartbeats every interval while the pull runs; a lost binding (401, 403,
// 409) cancels the pull and is handed back.
std::optional<Error> keepContact(const Context& pullCtx, const RemoteArchive& remote,
                                 std::chrono::milliseconds interval) {
  auto next = pullCtx.clock().steadyNow() + interval;
  for (;;) {
    if (!pullCtx.sleepUntil(next)) return std::nullopt;
    auto beat = remote.heartbeat(pullCtx);
    if (!beat) {
      auto code = responseStatusCode(beat.error());
      if (code && (*code == 401 || *code == 403 || *code == 409)) {
        pullCtx.cancel();
        return beat.error();
      }
    }
    next += interval;
    auto now = pullCtx.clock().steadyNow();
    while (next <= now) next += interval;  // ticks missed during a slow heartbeat are dropped
  }
}

}  // namespace

std::string diagnosticText(std::string_view text, std::string_view accessCode, std::string_view token) {
  std::string s(text);
  replaceAll(s, accessCode, msg::kHidden);
  replaceAll(s, token, msg::kHidden);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    i += r.len;
    if (chars == kMaxProblemChars) {
      out += "…";
      break;
    }
    ++chars;
    if (r.valid && isControl(r.cp))
      out += ' ';
    else
      appendUTF8(out, r.cp);
  }
  return out;
}

Outcome runConnected(const Context& ctx, std::shared_ptr<const http::Client> transport, const Connection& conn,
                     const archive::Store& store, std::chrono::milliseconds interval) {
  ProgressKeeper progress(conn.progress);
  progress.publish("preparing", {});
  auto remote = newRemote(std::move(transport), conn.server, conn.accessCode, conn.device);
  if (!remote) return {{}, remote.error()};
  (*remote)->policy = conn.policy;
  if (auto beat = (*remote)->heartbeat(ctx); !beat) return {{}, beat.error()};

  const Context pullCtx = ctx.withCancel();
  std::optional<Error> contactErr;
  std::thread contact([&] { contactErr = keepContact(pullCtx, **remote, interval); });
  struct Join {
    const Context& c;
    std::thread& t;
    ~Join() {
      c.cancel();
      if (t.joinable()) t.join();
    }
  };

  Outcome out;
  {
    Join join{pullCtx, contact};
    Puller puller(pullCtx, **remote, conn, store, progress);
    out.error = puller.pull();
    if (!out.error && puller.result.Failed == 0) {
      progress.publish("acknowledging", puller.result);
      if (auto done = (*remote)->complete(pullCtx); !done) out.error = done.error();
    }
    out.result = std::move(puller.result);
  }
  if (contactErr && (!out.error || isCancellation(*out.error))) out.error = contactErr;
  return out;
}

Outcome run(const Context& ctx, const Connection& conn, const archive::Store& store) {
  auto transport = http::newDefaultClient();
  if (!transport) return {{}, transport.error()};
  return runConnected(ctx, std::move(*transport), conn, store, kHeartbeatInterval);
}

}  // namespace molvex::archivepull
