// A send batch against the fake laboratory server and the fake FGIS: a
// session built straight from its parts, a job whose messages and events
// are kept, and readers of the fakes' request logs and of the journal file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/test_peers.h"
#include "pelorin/bridge.h"
#include "pelorin/capture.h"
#include "pelorin/receipts.h"
#include "pelorin/session.h"
#include "support/tempdir.h"

namespace molvex::pelorin::test {

// The fakes, started once per test program.
molvex::test::FakeService& lab();
molvex::test::FakeService& fgis();

struct Logged {
  std::string method;
  std::string path;
  json::Value body;  // decoded JSON, or the text
};
std::vector<Logged> requests(molvex::test::FakeService& peer);
// Laboratory requests of one sync action ("getProtocol", "getScan/download", ...).
size_t syncCount(const std::vector<Logged>& log, const std::string& actionType);
size_t count(const std::vector<Logged>& log, const std::string& method, const std::string& path);

// A ZIP of the given entries (name, content), base64.
std::string zipBase64(const std::vector<std::pair<std::string, std::string>>& entries);

class Harness {
 public:
  Harness();
  ~Harness();
  std::shared_ptr<Session> session;
  molvex::test::TempDir root;

  // Runs the command ("sendProt") over the ids; the messages and events of
  // this run only.
  Result<void> run(const std::string& command, const std::vector<int64_t>& ids);
  std::vector<Message> messages;
  std::vector<Event> events;

  std::vector<Message> results() const;  // the "protocolResult" messages
  const Message* summary() const;        // the last "editMessage"
  // The journal on disk ("sendProt:<id>" etc.); empty when there is no file.
  ReceiptMap journal() const;
};

// Protocol number and date the happy rules use.
inline constexpr const char* kNumber = "П-12";
inline constexpr const char* kDate = "2024-03-05";
inline constexpr const char* kSyncPath = "/api/laboratory/fgis/sync";

// A package of laboratory protocol id (number "П-<id>").
json::Value package(int64_t id);
// Rules under which a send of the ids succeeds: packages, scans "<id>.pdf",
// upload "f-1", create fid 9000+id, card of each fid, search by number,
// link {"finish":true}, link check linked with status 20.
void scriptHappy(const std::vector<int64_t>& ids);
// A rule as JSON text for FakeService::script.
std::string rule(const std::string& method, const std::string& path, const json::Value& body, int status = 200,
                 int times = 0);

}  // namespace molvex::pelorin::test
