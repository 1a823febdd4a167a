// The local bridge: the agent's only way in. The laboratory server's web
// client, a page in the user's browser, opens a WebSocket on a loopback
// address; each admitted page is a peer that sends commands as JSON objects
// and receives JSON objects back. The bridge answers the immediate commands
// itself ("getStatus", "stop", "disconnect", "removeKey", malformed or
// unknown commands) and runs every other command as a job through the
// command table that the job handlers register.
//
// Thread-safety: every method may be called from any thread. The bridge has
// one lock; callbacks (OnChange, OnEvent) are never called while it is held,
// so the window service may take its own lock inside them, but the window
// service must not hold a lock that OnEvent needs while calling close().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pelorin/session/bridge_config.h"
#include "pelorin/session/capture.h"
#include "pelorin/wire/message.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

// The bridge as the Pelorin window shows it.
struct BridgeStatus {
  std::string minimumServer9 = "9.0.1033";
  std::string minimumServer10 = "10.0.0033";
  bool running = false;
  std::string address;
  int browsers = 0;
  int activeJobs = 0;
  bool authorizing = false;
  std::string authorizationError;
  std::vector<ConnectionStatus> connections;
  json::Object toJSON() const;
};

// One instrument of an import ("importSI" and the directory commands).
struct EquipmentImportResult {
  int64_t externalID = 0;
  int64_t equipmentID = 0;
  std::string name;
  std::optional<Error> err;
  bool existing = false;
  bool uncertain = false;
  bool notStarted = false;
};

// What a job's handler works with. It runs on the job's own task.
struct JobContext {
  Context ctx = Context::background();  // ends when the job is stopped, the page goes or the bridge closes
  std::shared_ptr<Session> session;  // none for "connect"
  Message data;                      // the command, "cmd" normalised
  std::string name;
  std::string attempt;
  // The job's writer: messages that complete the command wait until the
  // job's slot is free, the others go at once. The bridge journals what
  // passes: a "protocolResult" of a listed id becomes its row (with the
  // exchanges so far; "_technical" never reaches the page), "editMessage"
  // progress and failures shape the job's running entry and final row.
  // Handlers report nothing of this themselves.
  std::function<void(const Message&)> emit;
  // One instrument's result, journalled with the exchanges so far.
  std::function<void(const EquipmentImportResult&)> equipmentResult;
  // The run's HTTP client and a copy of the configuration (for "connect").
  HTTPClient client;
  BridgeConfig config;
  // "connect": makes the session the page's own when the job and the run
  // are still alive (it gets a new id); true when it did.
  std::function<bool(const std::shared_ptr<Session>&)> adoptSession;
  // Records the text of a failed "connect" for the window.
  std::function<void(const std::string&)> setAuthorizationError;
  // Reports a job event to the window service as it is.
  std::function<void(const Event&)> event;
  // The FGIS exchanges of this job so far; bound to the job's thread while
  // its handler runs, so a handler snapshots and resets it per event.
  ExchangeRecorder* exchanges = nullptr;
};

struct JobSpec {
  std::function<Result<void>(JobContext&)> run;
  // Optional: records the items of a job refused while a session exists.
  // Without it the bridge journals the not-started protocols of the three
  // protocol writers and the instruments of "importSI".
  std::function<void(const Session&, const Message&, const Error&)> refused;
};

// The status check of a page that has a session ("getStatus"); its error
// drops the session. Without a probe every check succeeds.
using StatusProbe = std::function<Result<void>(const Context&, Session&)>;

class Bridge {
 public:
  // Fills the defaults and reads the environment ("MOLVEX_SYNC_ALLOWED_ORIGINS",
  // "MOLVEX_SYNC_CA_FILE"). Opens nothing.
  explicit Bridge(BridgeConfig config);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts listening; succeeds at once when already running.
  Result<void> start();
  // Stops the running instance, if any, and waits until it has stopped.
  Result<void> close();
  // Switches the proxy; persist must succeed for the switch to take effect
  // and runs under the bridge's lock (it must not call the bridge).
  Result<void> setProxy(const std::string& proxy, const std::function<Result<void>()>& persist);
  BridgeStatus status() const;

  // The update restart: true (and no job is admitted from then on) when the
  // bridge is idle; releaseRestart admits jobs again.
  bool reserveRestart();
  void releaseRestart();

  // The settings an update check builds its HTTP client from.
  BridgeConfig httpSettings() const;

  // The command table: a job command without a handler is answered
  // "неизвестная команда Pelorin". Register before start().
  void registerJob(const std::string& name, JobSpec spec);
  void setStatusProbe(StatusProbe probe);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A new event of a job: Server and Lab of the session, the command and a
// fresh operation id.
Event newBridgeEvent(const Session* session, const std::string& command);
// The journal event of one protocol's result message (its "message",
// "_technical", "protocolNumber", "uncertain", "notStarted", "legacyAck",
// "ok", and for "sendProt" its "externalId").
Event protocolJournalEvent(int64_t id, const Message& message, const Event& event);
// The journal event of one instrument's import result.
Event equipmentJournalEvent(const EquipmentImportResult& result, const Event& event);

}  // namespace molvex::pelorin
