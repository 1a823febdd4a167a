// The job interface between the bridge and the commands it runs: what a
// command's handler works with (`JobContext`), the one table entry that
// declares a command (`JobSpec`), the report of a job to the window service
// (`Event`), the journal the window service keeps of each job
// (`JobJournal`), and the two messages of the bridge protocol that a job
// sends as well ("changeStatus", "error"), and the bridge as the window
// service holds it (`BridgeControl`). The FGIS commands and the window
// service see the bridge only through this header.
//
// Thread-safety: plain values and pure functions, safe on any thread. A
// JobContext belongs to the task that runs its handler; its capture binding
// (JobCaptureBinding) is per thread, so a handler that starts a thread of
// its own starts it through boundThread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pelorin/session/bridge_config.h"
#include "pelorin/session/capture.h"
#include "pelorin/session/session.h"
#include "pelorin/session/technical.h"
#include "pelorin/wire/message.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

inline constexpr int kBridgeProtocolVersion = 58;

// Which journal rows a job's messages make.
enum class JournalKind {
  None,           // no rows (the connection itself)
  Job,            // one row for the job
  Protocols,      // one row per listed laboratory protocol id ("sendProt")
  FGISProtocols,  // one row per listed FGIS protocol id, kept as its external id
  Equipment,      // one row per instrument of the handler's itemResult
};

// One report of the bridge about a job to the window service.
struct Event {
  std::string Server;
  std::string Lab;
  std::string Command;
  std::string OperationID;
  std::string Text;
  std::string Level;  // "", "progress", "success", "warning", "danger"
  std::optional<int> Progress;
  int64_t ProtocolID = 0;
  int64_t EquipmentID = 0;
  int64_t ExternalID = 0;
  std::string ProtocolNumber;
  std::string EquipmentName;
  bool Uncertain = false;
  bool NotStarted = false;
  bool LegacyAck = false;
  bool BatchFinished = false;
  // The rows the job's table entry makes; None: the report is no journal's.
  JournalKind Journal = JournalKind::None;
  // The technical record of the row's last FGIS request, when it failed,
  // is uncertain or was a legacy acknowledgement.
  std::optional<RequestTechnical> Technical;
  // The FGIS exchanges captured since the job's previous row.
  std::vector<FGISExchange> Exchanges;
};

// A new event of a job: Server and Lab of the session, the command and a
// fresh operation id.
Event newBridgeEvent(const Session* session, const std::string& command);

// What one protocol's result of a batch says, as its journal row takes it.
struct ProtocolResult {
  bool ok = false;
  std::string text;        // the sentence shown to the user
  std::string number;      // the protocol number, may be empty
  int64_t externalID = 0;  // a laboratory protocol's FGIS record, 0 when none
  bool uncertain = false;
  bool notStarted = false;
  bool legacyAck = false;
  std::optional<RequestTechnical> technical;
};

// What a job's handler works with. It runs on the job's own task.
struct JobContext {
  Context ctx = Context::background();  // ends when the job is stopped, the page goes or the bridge closes
  std::shared_ptr<Session> session;     // none for a connecting command
  Message data;                         // the command, "cmd" normalised
  std::string name;
  std::string attempt;
  // The job's writer: messages that complete the command wait until the
  // job's slot is free, the others go at once. Each passes the job's
  // journal (JobJournal) on its way: "editMessage" progress and failures
  // shape the job's running entry and final row, and a "protocolResult" of
  // a listed id not reported through protocolResult becomes its row
  // ("_technical" never reaches the page).
  std::function<void(const Message&)> emit;
  // One listed protocol's result, reported before its "protocolResult"
  // message: the job's journal makes the id's row of it (with the exchanges
  // so far unless it never started). Empty for a job without a session.
  std::function<void(int64_t id, const ProtocolResult&)> protocolResult;
  // The journal event every row of this job starts from (server, lab,
  // command and operation id).
  Event journalBase;
  // One item's row (an instrument of an import), built from journalBase by
  // the handler and journalled with the exchanges so far.
  std::function<void(Event)> itemResult;
  // The run's HTTP client and a copy of the configuration.
  HTTPClient client;
  BridgeConfig config;
  // A connecting command: makes the session the page's own when the job and
  // the run are still alive (it gets a new id); true when it did.
  std::function<bool(const std::shared_ptr<Session>&)> adoptSession;
  // Records the text of a failed connection for the window.
  std::function<void(const std::string&)> setAuthorizationError;
  // Reports a job event as it is: to the job's journal, or for a
  // connecting job to the window service (BridgeConfig::OnEvent).
  std::function<void(const Event&)> event;
  // The FGIS exchanges of this job so far; bound to the job's thread while
  // its handler runs (JobCaptureBinding), so a handler snapshots and resets
  // it per event.
  ExchangeRecorder* exchanges = nullptr;
};

// Binds a job's exchange recorder to the calling thread for the life of the
// scope, so every FGIS request made there is captured for the job; with a
// technical record given, that record too, so the thread's protocol
// requests update it. The bridge binds the handler's task; boundThread binds
// the threads a handler starts itself. Without a recorder no capture is
// bound.
class JobCaptureBinding {
 public:
  explicit JobCaptureBinding(const JobContext& job, ProtocolTechnical* technical = nullptr);
  JobCaptureBinding(const JobCaptureBinding&) = delete;
  JobCaptureBinding& operator=(const JobCaptureBinding&) = delete;

 private:
  std::optional<ExchangeScope> exchanges_;
  std::optional<ProtocolTechnicalScope> technical_;
};

// A thread of the job's handler running fn with the job's capture bound,
// and the technical record bound to the calling thread as well. The caller
// joins it before the handler returns, and before it reads that record.
std::thread boundThread(const JobContext& job, std::function<void()> fn);

// Journal events of a job as they are recorded.
using JobRecord = std::function<void(const Event&)>;

// One command of the bridge: its handler and what the bridge needs to know
// about it to admit, deliver and journal it.
struct JobSpec {
  std::function<Result<void>(JobContext&)> run;
  // It writes to FGIS: one writing job at a time on the whole bridge.
  bool writes = false;
  // It builds the page's session ("connect"): it runs without one, drops the
  // page's current one and counts as authorising.
  bool connects = false;
  // A message of this job that completes the command: held until the job's
  // slot is free. The bridge's own "changeStatus" is held for every command.
  std::function<bool(const Message&)> completes;
  JournalKind journal = JournalKind::Job;
  // Its rows report imported data: with none of them the job's final row
  // of an Equipment job is a failure.
  bool imports = false;
  // The command whose "stop" also stops this job ("updateAddress" leading
  // into "sendProt").
  std::function<std::string(const Message&)> chain;
  // The page is expected to send it next when a held message of a job that
  // was not stopped names it in "nextFunc": for a minute from that job's
  // end the bridge refuses an update restart. Its admission, or a "stop"
  // naming it or nothing, ends the wait.
  bool awaitedNext = false;
  // The failure one message carries for one of the job's table rows
  // ("sendOtherData"); the final row then joins the last progress text and
  // the first such failure.
  std::function<std::string(const Message&)> rowFailure;
  // The rows of the items of an Equipment job that never started (refused,
  // stopped before its start, its session lost).
  std::function<void(const Message& data, const Error& err, const Event& base, const JobRecord& record)> unstarted;
};

// The status check of a page that has a session ("getStatus"); its error
// drops the session. Without a probe every check succeeds.
using StatusProbe = std::function<Result<void>(const Context&, Session&)>;

// Every command of the bridge by name, and its status check.
struct JobTable {
  std::map<std::string, JobSpec, std::less<>> jobs;
  StatusProbe probe;
};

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

// The bridge as the window service holds it. The program builds the bridge
// (bridge/bridge.h) and hands it over through a BridgeFactory, so the
// window service depends on this interface only.
class BridgeControl {
 public:
  virtual ~BridgeControl() = default;
  // Starts listening; succeeds at once when already running.
  virtual Result<void> start() = 0;
  // Stops the running instance, if any, and waits until it has stopped.
  virtual Result<void> close() = 0;
  // Switches the proxy; persist must succeed for the switch to take effect
  // and runs under the bridge's lock (it must not call the bridge).
  virtual Result<void> setProxy(const std::string& proxy, const std::function<Result<void>()>& persist) = 0;
  virtual BridgeStatus status() const = 0;
  // The update restart: true (and no job is admitted from then on) when the
  // bridge is idle; releaseRestart admits jobs again.
  virtual bool reserveRestart() = 0;
  virtual void releaseRestart() = 0;
  // The settings an update check builds its HTTP client from.
  virtual BridgeConfig httpSettings() const = 0;
  // The command table: a command without an entry is answered
  // "неизвестная команда Pelorin". Register before start(); an entry of
  // the same name is replaced.
  virtual void registerJob(const std::string& name, JobSpec spec) = 0;
  virtual void registerJobs(JobTable table) = 0;
};

// Builds the bridge of a configuration; it opens nothing.
using BridgeFactory = std::function<std::unique_ptr<BridgeControl>(BridgeConfig)>;

// Protocol ids of the bridge's own bookkeeping: a canonical positive int64
// (digits only, no leading zero), else 0.
int64_t listedProtocolID(const json::Value* v);
// The ids a job makes one row each for: the unique listed ids of the
// command's "list", in order, for an entry of protocol rows; else none.
std::vector<int64_t> journalProtocolIDs(const JobSpec& spec, const Message& data);

// The journal of one job that has a session: the bridge hands it, in order,
// what becomes of the job and what its handler sends, and the journal makes
// the job's rows of it. The window service opens one per job (JobJournals);
// it is called on the job's task, or on a handler's own thread in the
// handler's order.
class JobJournal {
 public:
  virtual ~JobJournal() = default;
  // The event every row of the job starts from (JobContext::journalBase).
  virtual const Event& rowBase() const = 0;
  // The job never ran: refused at admission while the page had a session
  // (admitted false), or stopped or its session lost before its start.
  virtual void notStarted(const Error& err, bool admitted) = 0;
  // The handler starts.
  virtual void started() = 0;
  // A message of the handler on its way to the page, as the handler sent it.
  virtual void message(const Message& m) = 0;
  // JobContext::protocolResult, itemResult and event of the handler.
  virtual void protocolResult(int64_t id, const ProtocolResult& result) = 0;
  virtual void item(Event e) = 0;
  virtual void event(const Event& e) = 0;
  // The handler returned ran; stopped: the job's context had ended by then.
  virtual void finished(const Result<void>& ran, bool stopped) = 0;
};

// What a job's journal is opened for. exchanges is the job's recorder (null
// for a job refused at admission); all of it outlives the journal.
struct JobStart {
  const JobSpec& spec;
  const std::string& name;
  const Message& data;
  const Session& session;
  ExchangeRecorder* exchanges = nullptr;
};
using JobJournals = std::function<std::unique_ptr<JobJournal>(const JobStart&)>;

// The journal row of one protocol's result: id is the laboratory protocol
// for Protocols, the FGIS record for FGISProtocols.
Event protocolJournalEvent(int64_t id, const ProtocolResult& result, const Event& base, JournalKind kind);
// The same of a "protocolResult" message (its "message", "_technical",
// "protocolNumber", "uncertain", "notStarted", "legacyAck", "ok", and for
// laboratory protocol ids its "externalId").
Event protocolJournalEvent(int64_t id, const Message& message, const Event& base, JournalKind kind);

// A completes predicate: a message whose "cmd" is one of names.
std::function<bool(const Message&)> completedBy(std::vector<std::string> names);

// ^[A-Za-z0-9_-]{1,80}$
bool bridgeTag(std::string_view attempt);
// "changeStatus": "connect" true with "info" when a session is given.
Message statusMessage(std::string_view appVersion, const Session* session, std::string_view attempt, bool expired);
// "error" with the text unchanged.
Message socketError(std::string_view text, std::string_view attempt);

}  // namespace molvex::pelorin
