// The agent's configuration as the bridge and its jobs read it: its
// transport (wire/transport.h) plus the listener, the FGIS root and the
// two callbacks towards the window service. A plain value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

struct Event;      // session/job.h
class JobJournal;  // session/job.h
struct JobStart;   // session/job.h

// Proxy: possibly with credentials. CAFile: empty reads "MOLVEX_SYNC_CA_FILE".
struct BridgeConfig : TransportOptions {
  std::string AppVersion;
  std::string Root;
  std::string Address;   // "host:port"; empty: "127.0.0.1:1980"
  std::string FGISBase;  // empty: the built-in FGIS root
  std::vector<std::string> AllowedOrigins;
  // Receives the reports of a connecting job as they are, never under the
  // bridge's lock.
  std::function<void(const Event&)> OnEvent;
  // Opens the journal of a job that has a session; none: no rows are made.
  std::function<std::unique_ptr<JobJournal>(const JobStart&)> Journals;
};

}  // namespace molvex::pelorin
