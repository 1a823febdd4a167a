// The local bridge: the agent's only way in. The laboratory server's web
// client, a page in the user's browser, opens a WebSocket on a loopback
// address; each admitted page is a peer that sends commands as JSON objects
// and receives JSON objects back. The bridge answers the immediate commands
// itself ("getStatus", "stop", "disconnect", "removeKey", malformed or
// unknown commands) and runs every other command as a job through its
// command table (`JobTable`, session/job.h): each entry says how the bridge
// admits, delivers and journals the command, and its handler does the work.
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
#include "pelorin/session/job.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/message.h"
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

  // The command table: a command without an entry is answered
  // "неизвестная команда Pelorin". Register before start(); an entry of
  // the same name is replaced.
  void registerJob(const std::string& name, JobSpec spec);
  // Every entry of the table, and its status probe when it has one.
  void registerJobs(JobTable table);
  void setStatusProbe(StatusProbe probe);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace molvex::pelorin
