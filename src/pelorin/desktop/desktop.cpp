/*
 * Keeps the agent's settings, running jobs and a bounded journal on disk, and starts and stops the
 * local bridge around them. Construction loads settings and journal, builds the bridge with a
 * callback into recordBridgeEvent, then starts listening unless an update launch awaits
 * confirmation. Each reported event either updates the map of running jobs or becomes a journal
 * row that is written out at once. The mutex guards settings, jobs, log and error texts; functions
 * ending in Locked expect it held. Failures to listen or to save the journal are stored as texts
 * that GetState reports.
 */
#include "pelorin/desktop/desktop.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/fs/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/time.h"
#include "pelorin/session/data_files.h"
#include "pelorin/fgis/job_table.h"
#include "pelorin/desktop/job_journal.h"
#include "pelorin/desktop/messages.h"
#include "pelorin/desktop/proxy_secrets.h"
#include "selfupdate/installer.h"
#ifdef MOLVEX_TEST_BUILD
#include "pelorin/wire/messages.h"
#include "pelorin/wire/transport.h"
#include "base/url.h"
#endif

namespace molvex::pelorin {
namespace {

constexpr size_t kJournalRows = 200;

// Rows per item that the journal's cut keeps together while their job runs.
bool batchJournal(JournalKind kind) {
  return kind == JournalKind::Protocols || kind == JournalKind::FGISProtocols || kind == JournalKind::Equipment;
}

std::string now() { return formatRFC3339Local(std::chrono::system_clock::now()); }

#ifdef MOLVEX_TEST_BUILD
std::atomic<size_t> journalLimitForTest{0};
#endif

// A test limit of 0 means none is set, so the real file bound applies.
size_t journalWriteLimit() {
#ifdef MOLVEX_TEST_BUILD
  if (size_t n = journalLimitForTest.load()) return n;
#endif
  return kJournalFileBytes;
}

// The text of "journal.json" as syncDesktopWrite would write it. Rows are
// dropped from the oldest end until it fits the reader's bound: a journal
// the next start refuses would lose every row.
std::string journalFileText(std::vector<DesktopEntry>& log, size_t limit) {
  std::vector<std::string> rows;
  rows.reserve(log.size());
  size_t total = 3;  // "[", "]", "\n"
  for (const auto& r : log) {
    rows.push_back(json::write(json::Value(r.toJSON()), {.escapeHTML = true}));
    // Every row after the first also costs one comma. With rows of 10 and 20 bytes the total is 3
    // + 10 + 21 = 34; under a limit of 30 the loop below takes off 20 + 1, leaving 13, exactly
    // "[", the row, "]" and the newline.
    total += rows.back().size() + (rows.size() > 1 ? 1 : 0);
  }
  while (!rows.empty() && total > limit) {
    total -= rows.back().size() + (rows.size() > 1 ? 1 : 0);
    rows.pop_back();
  }
  // The caller's log shrinks with the text, so memory and file hold the same rows. If nothing
  // fits, the text is "[]" and a newline.
  log.resize(rows.size());
  std::string text;
  text.reserve(total);
  text += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += ',';
    text += rows[i];
  }
  text += "]\n";
  return text;
}

}  // namespace

#ifdef MOLVEX_TEST_BUILD
void setJournalWriteLimitForTest(size_t bytes) { journalLimitForTest = bytes; }
#endif

Desktop::~Desktop() { Close(); }

// ---------------------------------------------------------------- construction

Result<std::shared_ptr<Desktop>> newDesktopWithSecrets(std::string root, ProxySecretStore secrets, BridgeConfig config,
                                                       const BridgeFactory& makeBridge) {
  root = MX_TRY(path::absolute(root));
  MX_CHECK(fs::makeDirs(root, 0700));
  // Unreadable settings stop construction, while an unreadable journal below only leaves an error
  // text and an empty log.
  auto settings = readDesktopSettings(path::join({root, "settings.json"}));
  if (!settings) return fail(settings.error().wrap("чтение настроек Pelorin"));

  std::shared_ptr<Desktop> d(new Desktop());
  d->root_ = root;
  d->secrets_ = std::move(secrets);
  d->settings_ = std::move(*settings);

  // A successful read without a value counts as an empty journal. One row that fails to parse
  // makes the whole file unreadable, and the rows parsed before it are not used.
  auto journal = syncDesktopRead(path::join({root, "journal.json"}), kJournalFileBytes);
  bool readable = static_cast<bool>(journal);
  std::vector<DesktopEntry> rows;
  if (journal && *journal) {
    if (!(*journal)->isArray())
      readable = false;
    else
      for (const auto& v : (*journal)->asArray()) {
        auto row = DesktopEntry::fromJSON(v);
        if (!row) {
          readable = false;
          break;
        }
        rows.push_back(std::move(*row));
      }
  }
  if (readable) {
    d->log_ = std::move(rows);
    if (!d->indexExchanges()) d->logErr_ = msg::kDesktopIndexFailed;
  } else {
    // The unreadable file is kept: it moves aside before anything is
    // written in its place.
    d->logErr_ = msg::kDesktopJournalUnreadable;
    d->journalAside_ = true;
    // A failed move does not stop the start: journalAside_ stays set, and appendJournalLocked
    // tries again before its first write.
    if (auto moved = d->moveJournalAsideLocked(); !moved) logProblem("журнал Pelorin", moved.error());
  }

  config.Root = root;
  config.Proxy.clear();
  config.DisableProxyFromEnvironment = true;
  config.CAFile = d->settings_.caFile;
  if (d->settings_.allowedOrigins)
    for (const auto& o : *d->settings_.allowedOrigins) config.AllowedOrigins.push_back(o);
  // The service owns the bridge, so a shared pointer in the callback would form a cycle and
  // neither would be destroyed. Events that arrive after the service is gone are dropped.
  std::weak_ptr<Desktop> weak = d;
  config.OnEvent = [weak](const Event& e) {
    if (auto self = weak.lock()) self->recordBridgeEvent(e);
  };
  config.Journals = jobJournals(config.OnEvent);
  d->bridge_ = makeBridge(std::move(config));
  d->bridge_->registerJobs(jobTable());

  d->confirmBeforeListening_ = selfupdate::PendingLaunch();
  if (!d->confirmBeforeListening_) {
    // The result is ignored because startListenerLocked leaves its error in listenErr_; the
    // service still comes up, and RetryListener can try again.
    std::lock_guard lock(d->mu_);
    (void)d->startListenerLocked();
  }
  return d;
}

#ifdef MOLVEX_TEST_BUILD
// The FGIS root a page test points the agent at (its fake FGIS). Checked
// like the built-in root: https, a host, no query or fragment, ending in "/".
static Result<std::optional<std::string>> testFGISBase() {
  const char* v = std::getenv("MOLVEX_TEST_FGIS_BASE");
  if (v == nullptr || *v == '\0') return std::nullopt;
  const std::string_view base = v;
  auto u = url::parse(base);
  if (!u || u->scheme != "https" || u->hostname().empty() || u->hasUser || !u->opaque.empty() || !u->rawQuery.empty() ||
      u->forceQuery || u->hasFragment || !base.ends_with("/") || !endpoint(base, "lk/api/account"))
    return fail(Error(msg::kBadFGISBase, ErrorKind::Invalid).wrap("MOLVEX_TEST_FGIS_BASE"));
  return std::string(base);
}
#endif

Result<std::shared_ptr<Desktop>> NewDesktop(std::string root, std::string version, const BridgeFactory& makeBridge) {
  BridgeConfig config;
  config.AppVersion = std::move(version);
  // An unset variable keeps the configuration's default address; one set to an empty string
  // replaces it.
  if (const char* a = std::getenv("MOLVEX_PELORIN_LOCAL_ADDRESS"); a != nullptr) config.Address = a;
#ifdef MOLVEX_TEST_BUILD
  // A bad value is refused: falling back to the built-in root would send a
  // test's requests to the real service.
  if (auto base = MX_TRY(testFGISBase())) config.FGISBase = std::move(*base);
#endif
  return newDesktopWithSecrets(std::move(root), systemProxySecretStore(), std::move(config), makeBridge);
}

Result<void> Desktop::moveJournalAsideLocked() {
  if (!journalAside_) return {};
  const std::string current = path::join({root_, "journal.json"});
  // With no file there is nothing to preserve, so the flag clears. Any other lstat error falls
  // through to the move, whose failure leaves the flag set and keeps the journal from being
  // written over.
  if (auto st = fs::current().lstat(current); !st && st.error().sysErrno() == ENOENT) {
    journalAside_ = false;
    return {};
  }
  const std::string stem =
      path::join({root_, "journal-unreadable-" + formatLocalCompact(std::chrono::system_clock::now())});
  std::string target = stem + ".json";
  // A name already taken gets a counter starting at 2: stem.json, then stem-2.json, stem-3.json.
  for (int n = 2; fs::exists(target); ++n) target = stem + "-" + std::to_string(n) + ".json";
  MX_CHECK(replaceSyncReceipts(current, target));
  journalAside_ = false;
  return {};
}

// ---------------------------------------------------------------- life cycle

void Desktop::SetJournalDialogs(JournalDialogs dialogs) { journalDialogs_ = std::move(dialogs); }

void Desktop::launchConfirmed() {
  std::lock_guard lock(mu_);
  if (!confirmBeforeListening_ || closed_) return;
  // Cleared before starting, so a second confirmation does nothing, and RetryListener is allowed
  // from here on even if this start fails.
  confirmBeforeListening_ = false;
  (void)startListenerLocked();
}

void Desktop::Close() {
  // Only the first caller does the work; another one returns at once, possibly before the bridge
  // has closed.
  if (closing_.exchange(true)) return;
  stopUpdates();
  {
    // The lock covers only the flag. Closing the bridge waits for running jobs, and these report
    // through recordBridgeEvent, which takes the same mutex, so holding it across close() would
    // deadlock. Their last events are still journaled, since recordBridgeEvent does not look at
    // closed_.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  if (bridge_) (void)bridge_->close();
}

Result<void> Desktop::RetryListener() {
  std::lock_guard lock(mu_);
  if (closed_) return fail(msg::kDesktopClosing, ErrorKind::Cancelled);
  if (confirmBeforeListening_) return fail(msg::kDesktopAwaitUpdate, ErrorKind::Busy);
  return startListenerLocked();
}

Result<void> Desktop::startListenerLocked() {
  // If the proxy address with its password cannot be built, the bridge is not started at all,
  // rather than running without the configured proxy. proxyBlocked_ records this so that
  // SaveSettings can start the listener later.
  auto proxy = authenticatedProxy(settings_);
  proxyBlocked_ = !proxy;
  settings_.proxyPasswordSaved = proxy && !settings_.secretRef.empty() && settings_.proxyAuth;
  Result<void> r;
  if (!proxy)
    r = fail(proxy.error());
  else
    r = bridge_->setProxy(*proxy, [] { return Result<void>{}; });
  if (r) r = bridge_->start();
  listenErr_ = r ? std::string() : r.error().text();
  return r;
}

// ---------------------------------------------------------------- settings

Result<void> Desktop::SaveSettings(DesktopSettings next) {
  MX_CHECK(next.normalize());
  std::lock_guard lock(mu_);
  if (closed_) return fail(msg::kDesktopClosing, ErrorKind::Cancelled);
  const DesktopSettings previous = settings_;
  const std::string proxy = MX_TRY(authenticatedProxy(next));
  // persistProxySettings runs as the bridge's callback and may change next, so settings_ is
  // assigned only after this succeeds. On failure the settings in memory stay as they were.
  MX_CHECK(bridge_->setProxy(proxy, [&] { return persistProxySettings(next); }));
  // The bridge receives the CA file and allowed origins only when it is built, so a change to
  // either needs a restart. An absent origin list equals an empty one.
  const std::vector<std::string> none;
  if (next.caFile != previous.caFile || next.allowedOrigins.value_or(none) != previous.allowedOrigins.value_or(none))
    restart_ = true;
  settings_ = next;
  // A failed start does not fail the save; its error goes to listenErr_.
  if (proxyBlocked_) (void)startListenerLocked();
  // The old secret goes last, once the new settings no longer refer to it. If removal fails, the
  // call returns an error although the new settings are already in force.
  if (!previous.secretRef.empty() && previous.secretRef != settings_.secretRef && secrets_.remove) {
    if (!secrets_.remove(secretKey(previous))) return fail(msg::kDesktopOldSecretKept);
  }
  return {};
}

// ---------------------------------------------------------------- journal

void Desktop::recordBridgeEvent(const Event& event) {
  if (event.OperationID.empty() || event.Journal == JournalKind::None) return;
  if (event.Text.empty() && !event.BatchFinished) return;
  std::lock_guard lock(mu_);
  // The end of a batch only removes its running entry; its rows were journaled one by one as their
  // events came.
  if (event.BatchFinished) {
    jobs_.erase(event.OperationID);
    return;
  }
  DesktopEntry row = DesktopEntry::fromEvent(event, now());
  if (!row.batchRow()) {
    if (row.level == "running") {
      // The id is copied first because the right side of the assignment, which moves row, is
      // evaluated before the index on the left.
      const std::string id = row.id;
      jobs_[id] = RunningJob{std::move(row), batchJournal(event.Journal)};
      return;
    }
    // Any level other than "running" ends the job: it leaves the map and becomes a journal row.
    // Batch rows skip this, so their job stays listed as running.
    jobs_.erase(row.id);
  }
  appendJournalLocked(std::move(row), event.Exchanges);
}

void Desktop::appendJournalLocked(DesktopEntry job, std::vector<FGISExchange> pairs) {
  job.fgisRequested = !pairs.empty();
  const std::string id = job.id;
  log_.insert(log_.begin(), std::move(job));
  // The cap of 200 is soft. Batches still running, or with a row among the newest 200, keep their
  // older rows too. The cut is a single point: with 205 rows and the last such row at index 203,
  // end becomes 204, so unrelated rows at 200 to 202 also stay and one row goes.
  if (log_.size() > kJournalRows) {
    std::set<std::string> keep;
    for (const auto& [opID, job] : jobs_)
      if (job.batch) keep.insert(opID);
    for (size_t i = 0; i < kJournalRows; ++i)
      if (!log_[i].batchId.empty()) keep.insert(log_[i].batchId);
    size_t end = kJournalRows;
    for (size_t i = kJournalRows; i < log_.size(); ++i)
      if (!log_[i].batchId.empty() && keep.contains(log_[i].batchId)) end = i + 1;
    log_.resize(end);
  }
  logErr_.clear();
  const std::string text = journalFileText(log_, journalWriteLimit());
  // Must come before the write, which would otherwise replace an unreadable journal not yet moved
  // aside.
  Result<void> written = moveJournalAsideLocked();
  if (written) written = writeDurable(path::join({root_, "journal.json"}), text, kDataTempName);
  // The new row stays in log_ and goes out with the next successful write, but its exchanges are
  // not saved.
  if (!written) {
    logErr_ = msg::kDesktopJournalUnsaved;
    return;
  }
  if (!saveExchanges(id, std::move(pairs))) logErr_ = msg::kDesktopExchangesUnsaved;
  // Pruning runs even when saving the exchanges failed, and its error text then replaces the
  // earlier one.
  if (!pruneExchanges(kExchangeBudget)) logErr_ = msg::kDesktopExchangesUnpruned;
}

// ---------------------------------------------------------------- state

json::Value Desktop::GetState() {
  const BridgeStatus bridge = bridge_->status();
  std::lock_guard lock(mu_);
  json::Object o;
  if (proxyBlocked_) o.set("proxyBlocked", true);
  o.set("bridge", bridge.toJSON());
  o.set("settings", settings_.toJSON());
  json::Array jobs;
  for (const auto& [id, job] : jobs_) jobs.emplace_back(job.entry.toJSON());
  o.set("jobs", std::move(jobs));
  json::Array journal;
  for (const auto& r : log_) journal.emplace_back(r.pageJSON());
  o.set("journal", std::move(journal));
  // Both error keys are left out when there is nothing to report, so their presence alone signals
  // a problem.
  if (!listenErr_.empty()) o.set("error", listenErr_);
  if (!logErr_.empty()) o.set("journalError", logErr_);
  o.set("restartRequired", restart_);
  return o;
}

}  // namespace molvex::pelorin
