// A send batch against the fake laboratory server and the fake FGIS: a
// session built straight from its parts, a job whose messages are kept
// (run straight or through a real bridge), the journal rows they make, and
// readers of the fakes' request logs and of the journal file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/test_peers.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/session/capture.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/session/session.h"
#include "support/tempdir.h"

namespace molvex::pelorin::test {

class WsClient;

// The fakes, started once per test program.
molvex::test::FakeService& lab();
molvex::test::FakeService& fgis();

struct Logged {
  std::string method;
  std::string path;
  json::Value body;        // decoded JSON, or the text
  int64_t connection = 0;  // the fake's number of the connection it came on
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

  // Runs the command ("sendProt") straight over the ids: messages are what
  // the handler emitted, events the rows the bridge builds of the results
  // it reported (without exchanges). Fails the test when the handler
  // reports an event of its own.
  Result<void> run(const std::string& command, const std::vector<int64_t>& ids);
  // Runs the command through a bridge with the real protocol handlers, from
  // a page that adopted this session: messages are what the page received
  // up to the batch's summary, events everything the bridge reported up to
  // the batch's end. With thenCmd the page goes on receiving after the
  // summary until a message with "cmd" thenCmd and the key thenKey (as
  // receiveUntil does), and messages holds those too.
  void runThroughBridge(const std::string& command, const std::vector<int64_t>& ids, const std::string& thenCmd = "",
                        const std::string& thenKey = "");
  std::vector<Message> messages;
  std::vector<Event> events;

  std::vector<Message> results() const;  // the "protocolResult" messages
  const Message* summary() const;        // the last "editMessage"
  // The journal on disk ("sendProt:<id>" etc.); empty when there is no file.
  ReceiptMap journal() const;
};

// The bridge's test page and the command that answers "connect" with the
// given session.
inline const std::string kPageOrigin = "http://127.0.0.1:4321";
void registerTestConnect(BridgeControl& bridge, std::shared_ptr<Session> session);
// The messages a page receives until one has "cmd" `cmd` and the key `key`
// (the summary: "editMessage" with "title"); empty when the connection ended.
std::vector<Message> receiveUntil(WsClient& page, const std::string& cmd, const std::string& key);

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
// The laboratory's staff-roles notice: two employees, three missing roles,
// the short instruction, Windows line ends.
inline std::string staffRolesNotice() {
  return "Не все сотрудники синхронизированы со ФГИС ФСА\r\n"
         " - Иванова А. А. - отсутствует роль Испытатель для проведения испытания и подписания протокола\r\n"
         " - Иванова А. А. - отсутствует роль Стажер для проведения испытания\r\n"
         " - Петров Б. Б. - отсутствует роль Руководитель или Заместитель руководителя для утверждения протокола\r\n"
         "\r\n"
         "Обновите роли сотрудников во ФГИС ФСА, затем в Molvex: Лаборатория → Синхронизация → Настройки → "
         "Сотрудники → \"Связать по СНИЛС\".";
}
// A rule as JSON text for FakeService::script.
std::string rule(const std::string& method, const std::string& path, const json::Value& body, int status = 200,
                 int times = 0);

}  // namespace molvex::pelorin::test
