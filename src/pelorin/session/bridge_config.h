// The bridge's configuration and the report it gives the window service
// about jobs (`Event`). Plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace molvex::pelorin {

struct BridgeStatus;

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
  // The technical record and the captured exchanges; their record types
  // arrive with the capture, until then they travel as JSON.
  std::optional<json::Value> Technical;
  std::vector<json::Value> Exchanges;
};

struct BridgeConfig {
  std::string AppVersion;
  std::string Root;
  std::string Address;   // "host:port"; empty: "127.0.0.1:1980"
  std::string FGISBase;  // empty: the built-in FGIS root
  std::string Proxy;     // proxy URL, possibly with credentials; empty: none
  std::string CAFile;    // empty: "MOLVEX_SYNC_CA_FILE"
  bool DisableProxyFromEnvironment = false;
  std::vector<std::string> AllowedOrigins;
  // Called after every change of the bridge's state, never under its lock.
  std::function<void(const BridgeStatus&)> OnChange;
  // Receives the job reports, never under the bridge's lock.
  std::function<void(const Event&)> OnEvent;
};

}  // namespace molvex::pelorin
