// `Desktop`: the service of the Pelorin edition. It owns the Pelorin data
// folder, the agent settings, the running jobs, the journal of finished
// jobs with their FGIS exchange files, the local bridge and the journal
// archive the user has opened. The Pelorin window binds its methods as
// "molvex/storage/internal/pelorin.Desktop.<Method>".
//
// Lock order: `mu_` before the bridge's lock. The bridge reports jobs
// through recordBridgeEvent outside its own lock; GetState asks the bridge
// for its status before taking `mu_`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pelorin/session/job.h"
#include "pelorin/session/capture.h"
#include "pelorin/desktop/proxy_secrets.h"
#include "pelorin/desktop/settings.h"
#include "pelorin/session/technical.h"

namespace molvex::pelorin {

// One journal row or one running job.
struct DesktopEntry {
  std::optional<bool> fgisRequested;  // set on every journal row, never on a running job
  std::string id;
  std::string command;
  std::string server;
  std::string lab;
  std::string text;
  std::string level;
  std::optional<int> progress;
  std::string updatedAt;
  std::string batchId;
  int64_t protocolId = 0;
  std::string protocolNumber;
  int64_t externalId = 0;
  int64_t equipmentId = 0;
  std::string equipmentName;
  bool uncertain = false;
  bool notStarted = false;
  bool legacyAck = false;
  std::optional<RequestTechnical> technical;

  // The row as "journal.json" keeps it (no "staffIssues").
  json::Object toJSON() const;
  // The row for the page: "staffIssues" (from the text) in its place.
  json::Object pageJSON() const;
  // Unknown keys (and "staffIssues") are ignored; a wrong type fails.
  static Result<DesktopEntry> fromJSON(const json::Value& v);
  // The entry a journal event makes, stamped updatedAt: an item's event (a
  // protocol or an FGIS record) is the item's row of its batch, with the
  // item's fields; any other is its job's entry.
  static DesktopEntry fromEvent(const Event& event, std::string updatedAt);
  bool batchRow() const { return !batchId.empty(); }
};

// The two native file dialogs; an empty path without an error: cancelled.
struct JournalDialogs {
  std::function<Result<std::string>(const Context&, const std::string& suggestedName)> Save;
  std::function<Result<std::string>(const Context&)> Open;
};

class JournalArchive;     // journal_archive.h
class desktopUpdates;     // desktop_updates.cpp
struct UpdateOperations;  // desktop_updates.h

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // ---- bound to the Pelorin window (desktop.cpp)
  json::Value GetState();
  Result<void> SaveSettings(DesktopSettings next);
  Result<void> RetryListener();

  // ---- exchange files (desktop_exchanges.cpp)
  Result<std::vector<FGISExchange>> GetExchanges(const std::string& id);
  Result<void> ClearJournal(const std::string& firstID);

  // ---- proxy (desktop_proxy.cpp)
  Result<void> CheckProxy(const Context& ctx, DesktopSettings settings);

  // ---- encrypted journal files (desktop_archive.cpp)
  Result<std::string> ExportJournal(const Context& ctx);
  Result<std::optional<json::Value>> ImportJournal(const Context& ctx);
  Result<std::vector<FGISExchange>> GetArchiveExchanges(const std::string& id);
  void CloseArchive();

  // ---- for the rest of the program
  void SetJournalDialogs(JournalDialogs dialogs);
  // Stops the updater (when one was set) and closes the bridge; running
  // jobs are awaited. Later calls do nothing.
  void Close();
  void recordBridgeEvent(const Event& event);
  const std::string& root() const { return root_; }
  BridgeControl& bridge() { return *bridge_; }

  // ---- the updater (desktop_updates.cpp); without one the state says
  // "disabled" and the actions are refused
  json::Value GetUpdates();
  Result<json::Value> SetUpdates(bool enabled);
  Result<json::Value> CheckUpdates();
  Result<json::Value> InstallUpdate(const std::string& version);
  // The update launch was confirmed: the listener starts unless the
  // service is closed or no confirmation was awaited.
  void launchConfirmed();

  friend class desktopUpdates;
  friend void startDesktopUpdates(Desktop& desktop, std::string version, UpdateOperations ops);
  friend Result<std::shared_ptr<Desktop>> newDesktopWithSecrets(std::string root, ProxySecretStore secrets,
                                                                BridgeConfig config, const BridgeFactory& makeBridge);

 private:
  Desktop() = default;

  // mu_ held (desktop.cpp)
  Result<void> startListenerLocked();
  void appendJournalLocked(DesktopEntry job, std::vector<FGISExchange> pairs);

  // mu_ held (desktop_exchanges.cpp)
  std::string exchangeDir() const;
  Result<void> indexExchanges();
  Result<void> saveExchanges(const std::string& id, std::vector<FGISExchange> pairs);
  Result<void> pruneExchanges(int64_t limit);
  Result<std::vector<FGISExchange>> readExchangesLocked(const std::string& id);

  // mu_ held (desktop_proxy.cpp)
  bool canReusePassword(const DesktopSettings& next) const;
  Result<std::string> authenticatedProxy(const DesktopSettings& next) const;
  Result<void> persistProxySettings(DesktopSettings& next);

  // takes mu_ (desktop_archive.cpp)
  Result<json::Array> snapshotJournal();
  // takes mu_, then the bridge's lock (desktop_updates.cpp): the client of
  // update traffic, with the bridge's proxy and trusted roots.
  Result<HTTPClient> updateClient();
  // Stops the updater, if any, and waits for its tasks (desktop_updates.cpp).
  void stopUpdates();

  bool confirmBeforeListening_ = false;
  std::shared_ptr<desktopUpdates> updates_;  // set once, before the service is shared
  ProxySecretStore secrets_;
  std::string root_;
  std::unique_ptr<BridgeControl> bridge_;
  JournalDialogs journalDialogs_;

  mutable std::mutex mu_;
  bool proxyBlocked_ = false;
  DesktopSettings settings_;
  std::string listenErr_;
  std::string logErr_;
  bool restart_ = false;
  bool closed_ = false;
  struct RunningJob {
    DesktopEntry entry;
    bool batch = false;  // its rows are kept together by the journal's cut
  };
  std::map<std::string, RunningJob> jobs_;
  std::vector<DesktopEntry> log_;  // newest first
  std::optional<std::map<std::string, int64_t>> exchangeSizes_;
  std::shared_ptr<JournalArchive> archive_;
  // An unreadable "journal.json" that still has to be moved aside before
  // the journal may be written over it.
  bool journalAside_ = false;
  std::atomic<bool> closing_ = false;

  Result<void> moveJournalAsideLocked();
};

// The service with the system keychain store; the bridge address from
// "MOLVEX_PELORIN_LOCAL_ADDRESS". makeBridge builds the bridge it owns.
Result<std::shared_ptr<Desktop>> NewDesktop(std::string root, std::string version, const BridgeFactory& makeBridge);
// The constructor proper, with another secret store and configuration.
Result<std::shared_ptr<Desktop>> newDesktopWithSecrets(std::string root, ProxySecretStore secrets, BridgeConfig config,
                                                       const BridgeFactory& makeBridge);

// Exchange files: SHA-256 hex of the row id + ".json"; what counts as one
// (69 characters, 64 hex digits of either case + ".json", a regular file);
// a file read (at most 32 MiB), sealed in memory, with whether sealing
// changed anything.
std::string exchangeName(const std::string& id);
bool isExchangeFile(const std::string& folder, const std::string& name);
inline constexpr int64_t kExchangeBudget = 33'554'432;
Result<std::pair<std::vector<FGISExchange>, bool>> readProtectedExchanges(const std::string& path);

// "journal.json" is read up to this size, and written never larger: rows
// that do not fit go, the oldest first.
inline constexpr size_t kJournalFileBytes = 64 << 20;
#ifdef MOLVEX_TEST_BUILD
// Tests write the journal under a smaller bound (0: the real one).
void setJournalWriteLimitForTest(size_t bytes);
#endif

// Binds every method above as "molvex/storage/internal/pelorin.Desktop.<Method>".
inline constexpr std::string_view kDesktopBindingPrefix = "molvex/storage/internal/pelorin.Desktop.";
void bindDesktop(BindingTable& table, std::shared_ptr<Desktop> desktop);

}  // namespace molvex::pelorin
