// The local bridge: the agent's only way in. The laboratory server's web
// client, a page in the user's browser, opens a WebSocket on a loopback
// address; each admitted page is a peer that sends commands as JSON objects
// and receives JSON objects back. The bridge answers the immediate commands
// itself ("getStatus", "stop", "disconnect", "removeKey", malformed or
// unknown commands) and runs every other command as a job through its
// command table (`JobTable`, session/job.h): each entry says how the bridge
// admits, delivers and journals the command, and its handler does the work.
//
// Thread-safety: the methods may be called from any thread but the bridge's
// own: not from a job, a status probe, OnEvent, a journal or setProxy's
// persist step. The bridge has one lock. It is held over persist, and never
// while OnEvent or a journal runs, so the window service may take its own
// lock inside those; but close() waits for every job, so the window service
// must not hold a lock that OnEvent or a journal needs while calling it. The
// bridge's I/O thread never waits for the lock: what would have to wait goes
// to a task of the run.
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

class Bridge final : public BridgeControl {
 public:
  // Fills the defaults and reads the environment ("MOLVEX_SYNC_ALLOWED_ORIGINS",
  // "MOLVEX_SYNC_CA_FILE"). Opens nothing.
  explicit Bridge(BridgeConfig config);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts listening; succeeds at once when already running.
  Result<void> start() override;
  // Stops the running instance, if any, and waits until it has stopped.
  Result<void> close() override;
  // Switches the proxy; persist must succeed for the switch to take effect
  // and runs under the bridge's lock (it must not call the bridge).
  Result<void> setProxy(const std::string& proxy, const std::function<Result<void>()>& persist) override;
  BridgeStatus status() const override;

  // The update restart: true (and no job is admitted from then on) when the
  // bridge is idle; releaseRestart admits jobs again.
  bool reserveRestart() override;
  void releaseRestart() override;

  // The settings an update check builds its HTTP client from.
  BridgeConfig httpSettings() const override;

  // The command table: a command without an entry is answered
  // "неизвестная команда Pelorin". Register before start(); an entry of
  // the same name is replaced.
  void registerJob(const std::string& name, JobSpec spec) override;
  // Every entry of the table, and its status probe when it has one.
  void registerJobs(JobTable table) override;
  void setStatusProbe(StatusProbe probe);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The bridge behind the window service's interface (BridgeFactory).
std::unique_ptr<BridgeControl> newBridge(BridgeConfig config);

}  // namespace molvex::pelorin
