/*
 * Runs protocol batches against two fake servers and gathers what they leave behind. A test
 * scripts rules into the fakes, the harness builds a session that points at them, and a batch then
 * goes either straight into the driver or through a real bridge with a connected page. Afterwards
 * the test reads the kept messages and events, the fakes' request logs and the receipt file under
 * the temporary root. The fakes live for the whole process and carry rules and logs from test to
 * test, so they have to be cleared before new rules are scripted.
 */
#include "protocol_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "pelorin/desktop/job_journal.h"
#include "pelorin/session/job.h"
#include "pelorin/fgis/protocol_batch.h"
#include "pelorin/fgis/protocol_commands.h"
#include "pelorin/fgis/send_pipeline.h"
#include "pelorin/wire/transport.h"
#include "support/tempdir.h"
#include "pelorin/fixture/bridge_page.h"
#include "pelorin/fixture/ws_client.h"
#include "zip/zip.h"
#include "pelorin/fixture/jobs.h"

namespace molvex::pelorin::test {

// Started on first use and never deleted, so no destructor runs at program exit while something
// may still use it.
molvex::test::FakeService& lab() {
  static auto* peer = new molvex::test::FakeService("lab", {"fake_fgis_protocols"});
  return *peer;
}

molvex::test::FakeService& fgis() {
  static auto* peer = new molvex::test::FakeService("fgis", {"fake_fgis_protocols"});
  return *peer;
}

// Turns the fake's JSON log into records in log order; a log that is not a JSON array gives an
// empty list.
std::vector<Logged> requests(molvex::test::FakeService& peer) {
  std::vector<Logged> out;
  auto v = decodeJSON(peer.log());
  if (!v || !v->isArray()) return out;
  for (const auto& item : v->asArray()) {
    Logged l;
    l.method = sessionText(item.asObject(), "method");
    l.path = sessionText(item.asObject(), "path");
    std::string body = sessionText(item.asObject(), "body");
    auto b = decodeJSON(body);
    // A body that does not parse stays as text, which is why readers have to test for an object
    // before looking up keys.
    l.body = b ? *b : json::Value(body);
    if (const json::Value* c = item.find("connection")) l.connection = c->toInt64().value_or(0);
    out.push_back(std::move(l));
  }
  return out;
}

// Rules name the action in their path, as in kSyncPath + "/getProtocol", but the log holds the
// bare kSyncPath, so the action is read from the body here. Action "changeProtocol" with type
// "getInfo" counts as "changeProtocol/getInfo"; without a type the action stands alone.
size_t syncCount(const std::vector<Logged>& log, const std::string& actionType) {
  size_t n = 0;
  for (const auto& l : log) {
    if (l.path != kSyncPath || !l.body.isObject()) continue;
    std::string key = sessionText(l.body.asObject(), "action");
    std::string type = sessionText(l.body.asObject(), "type");
    if (!type.empty()) key += "/" + type;
    if (key == actionType) ++n;
  }
  return n;
}

size_t count(const std::vector<Logged>& log, const std::string& method, const std::string& path) {
  size_t n = 0;
  for (const auto& l : log)
    if (l.method == method && l.path == path) ++n;
  return n;
}

// The archive goes through a temporary file because the writer works on a descriptor. The writer
// has to be closed before the file is read back, since a ZIP ends with its directory of entries.
// The file disappears with dir on return.
std::string zipBase64(const std::vector<std::pair<std::string, std::string>>& entries) {
  molvex::test::TempDir dir;
  std::string file = dir.file("scans.zip");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  zip::Writer w(fd);
  for (const auto& [name, content] : entries) EXPECT_TRUE(w.addEntry({.name = name}, content));
  EXPECT_TRUE(w.close());
  ::close(fd);
  return base64Encode(molvex::test::readTestFile(file));
}

// A times of zero or less is left out of the rule, so it sets no limit on how often the rule
// answers.
std::string rule(const std::string& method, const std::string& path, const json::Value& body, int status, int times) {
  json::Object r{{"method", method}, {"path", path}, {"body", body}, {"status", status}};
  if (times > 0) r.set("times", times);
  return wireJSON(r);
}

// The date is in day-first form here, while the FGIS card in scriptHappy gives the same day in ISO
// form, so a send has to bring both to one form to compare them. ALUserInfo may be empty but has
// to be present: preparedProtocol rejects a package where it is null.
json::Value package(int64_t id) {
  return json::Object{
      {"requisites", json::Object{{"protocolNumber", "П-" + std::to_string(id)}, {"protocolDate", "05.03.2024"}}},
      {"ALUserInfo", json::Object{}}};
}

// For id 12 the package has number "П-12", the scan is "12.pdf", the create answers 9012, and the
// card at 9012 repeats the number and the scan id "f-1". All ids share that one upload id.
void scriptHappy(const std::vector<int64_t>& ids) {
  json::Object res;
  std::vector<std::pair<std::string, std::string>> scans;
  for (int64_t id : ids) {
    res.set(std::to_string(id), package(id));
    scans.emplace_back(std::to_string(id) + ".pdf", "%PDF-1.7 scan of " + std::to_string(id));
  }
  lab().script(rule("POST", std::string(kSyncPath) + "/getProtocol", json::Object{{"res", res}}));
  lab().script(wireJSON(json::Object{{"method", "POST"},
                                     {"path", std::string(kSyncPath) + "/getScan/download"},
                                     {"base64", zipBase64(scans)},
                                     {"contentType", "application/zip"}}));
  lab().script(rule("POST", std::string(kSyncPath) + "/changeProtocol/sent", json::Object{{"finish", true}}));
  fgis().script(rule("POST", "/api/v1/storage/common/files", json::Object{{"id", "f-1"}}));
  for (int64_t id : ids) {
    // Each create rule answers once, so the second create gets the second id's fid. Ids sent in
    // another order than they were scripted would receive each other's fids.
    int64_t fid = 9000 + id;
    // Creates answer in the order of the ids.
    fgis().script(rule("POST", "/api/v1/rpi/common/protocols", json::Object{{"id", fid}}, 200, 1));
    fgis().script(rule("GET", "/api/v1/rpi/common/protocols/" + std::to_string(fid),
                       json::Object{{"id", fid},
                                    {"requisites", json::Object{{"protocolNumber", "П-" + std::to_string(id)},
                                                                {"protocolDate", "2024-03-05T00:00:00"},
                                                                {"protocolScan", json::Object{{"id", "f-1"}}},
                                                                {"dataStatus", json::Object{{"id", 20}}}}}}));
  }
  json::Array items;
  for (int64_t id : ids) items.emplace_back(json::Object{{"id", 9000 + id}});
  // The search returns all the fids whatever it is asked for, with nothing but their ids, so
  // number, date and status have to come from the cards.
  fgis().script(rule("POST", "/api/v1/rpi/common/showcases/get", json::Object{{"items", items}}));
  // The link check answers for the first id; enough for one-id tables.
  if (!ids.empty())
    lab().script(rule("POST", "/api/laboratory/protocols/info",
                      json::Object{{"res", json::Object{{"id", ids[0]}, {"status", 20}, {"fgisid", 9000 + ids[0]}}}}));
}

// Fills the session by hand instead of going through a connect exchange, so a test can run a
// command at once. The organization id "77" set here is also the one journal() uses to find the
// receipt file.
Harness::Harness() {
  session = std::make_shared<Session>();
  session->API = lab().base() + "api/";
  session->FGISBase = fgis().base();
  session->Root = root.path();
  session->Organization = Message{{"id", "77"}};
  session->Company = Message{{"id", 501},
                             {"addresses", json::Array{json::Object{{"id", 3}, {"fullAddress", "Старый"}},
                                                       json::Object{{"id", 9}, {"fullAddress", "г. Тула"}}}}};
  session->fgisHeaders = {{"Authorization", "Bearer fgis-secret-key"}};
  session->molvexHeaders = {{"Auth", "molvex-secret"}};
  BridgeConfig config;
  // The client takes the test CA file and ignores proxy settings of the environment, so a proxy
  // configured on the machine cannot divert the local requests.
  config.CAFile = molvex::test::testCA().file("ca.pem");
  config.DisableProxyFromEnvironment = true;
  auto c = newBridgeClient(config);
  // A constructor cannot use the fatal assertions, so a failure is recorded and Client simply
  // stays unset.
  EXPECT_TRUE(c);
  if (c) session->Client = *c;
}

Harness::~Harness() = default;

namespace {

json::Array idList(const std::vector<int64_t>& ids) {
  json::Array list;
  for (int64_t id : ids) list.emplace_back(static_cast<long long>(id));
  return list;
}

}  // namespace

void registerTestConnect(BridgeControl& bridge, std::shared_ptr<Session> session) {
  registerSessionConnect(bridge, std::move(session));
}

// Returns the messages read so far, the matching one last. Both cmd and key have to match, so a
// progress "editMessage" without "title" does not end the wait. If the connection ends first, the
// test is marked failed and the messages collected until then are returned; a message that is not
// a JSON object also fails the test but is skipped.
std::vector<Message> receiveUntil(WsClient& page, const std::string& cmd, const std::string& key) {
  std::vector<Message> out;
  for (;;) {
    auto text = page.receive();
    if (!text) {
      ADD_FAILURE() << "the page's connection ended before \"" << cmd << "\" with \"" << key << "\"";
      return out;
    }
    auto v = decodeJSON(*text);
    EXPECT_TRUE(v && v->isObject()) << *text;
    if (!v || !v->isObject()) continue;
    out.push_back(v->asObject());
    if (sessionText(out.back(), "cmd") == cmd && out.back().contains(key)) return out;
  }
}

Result<void> Harness::run(const std::string& command, const std::vector<int64_t>& ids) {
  messages.clear();
  events.clear();
  // The session is kept between runs, so an expiry mark left by an earlier run is taken back
  // first.
  session->expired.store(0);
  JobContext job;
  job.session = session;
  job.name = command;
  job.data = Message{{"cmd", command}, {"list", idList(ids)}, {"messID", "box-1"}};
  job.emit = [this](const Message& m) { messages.push_back(m); };
  job.event = [](const Event& e) { ADD_FAILURE() << "the handler journalled by itself: " << e.Text; };
  // The job holds a plain pointer to the recorder, so the recorder has to live until the batch
  // returns.
  ExchangeRecorder recorder;
  ExchangeScope scope(recorder);
  job.exchanges = &recorder;
  if (command != "sendProt") return fail("unknown command in test");
  // The rows as the bridge builds them: one per listed id, from its first result.
  const Event base = newBridgeEvent(session.get(), command);
  const auto listed = protocolIDs(job.data.find("list"));
  std::set<int64_t> pending(listed.begin(), listed.end());
  job.protocolResult = [&](int64_t id, const ProtocolResult& result) {
    // Erasing gives 1 for the first result of a listed id and 0 afterwards, so a repeated result
    // or one for an unlisted id adds no row.
    if (pending.erase(id) > 0)
      events.push_back(protocolJournalEvent(id, result, base, jobTable().jobs.at(command).journal));
  };
  return runProtocolBatch(job, prepareProtocolBatch);
}

// Returns nothing because the fatal assertions inside need a void function; after one of them
// fails, messages and events may be incomplete.
void Harness::runThroughBridge(const std::string& command, const std::vector<int64_t>& ids, const std::string& thenCmd,
                               const std::string& thenKey) {
  messages.clear();
  events.clear();
  session->expired.store(0);
  // These locals are declared ahead of the bridge because its event callback refers to them: they
  // are destroyed after it, so a late event still finds them alive.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::vector<Event> seen;
  BridgeConfig config;
  config.AppVersion = "3.0.5";
  config.Root = root.path();
  config.Address = "127.0.0.1:0";
  config.DisableProxyFromEnvironment = true;
  config.AllowedOrigins = {kPageOrigin};
  config.OnEvent = [&](const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
    // Events of other commands are recorded too, but just the end of this command's batch releases
    // the wait below.
    if (e.Command == command && e.BatchFinished) finished = true;
    cv.notify_all();
  };
  // Built from OnEvent, so it has to come after the callback is set; earlier it would receive an
  // empty function.
  config.Journals = jobJournals(config.OnEvent);
  Bridge bridge(config);
  // Connect and the protocol commands are registered before the start, so the page finds them as
  // soon as it connects.
  registerTestConnect(bridge, session);
  test::registerInto(bridge, registerProtocolCommands);
  ASSERT_TRUE(bridge.start());
  auto page = connectedPage(bridge, kPageOrigin);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send(wireJSON(Message{{"cmd", command}, {"list", idList(ids)}, {"messID", "box-1"}})));
  messages = receiveUntil(*page, "editMessage", "title");
  if (!thenCmd.empty()) {
    auto more = receiveUntil(*page, thenCmd, thenKey);
    messages.insert(messages.end(), more.begin(), more.end());
  }
  {
    // The summary on the page and the closing event arrive by separate ways, so having one does
    // not prove the other. The predicate is tested before waiting, so an end already reported is
    // not missed, and the events are copied under the same lock the callback takes.
    std::unique_lock lock(mu);
    // A guard against a hang only; the batch ends long before.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return finished; })) << "the batch did not end";
    events = seen;
  }
  page.reset();
  ASSERT_TRUE(bridge.close());
}

std::vector<Message> Harness::results() const {
  std::vector<Message> out;
  for (const auto& m : messages)
    if (sessionText(m, "cmd") == "protocolResult") out.push_back(m);
  return out;
}

// Searches from the end because progress uses "editMessage" as well and the summary is the last of
// them. The pointer leads into messages, so it is invalid after the next run; it is null when
// there is no such message.
const Message* Harness::summary() const {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (sessionText(*it, "cmd") == "editMessage") return &*it;
  return nullptr;
}

// The file name comes from the two service addresses and the organization id, so it is found just
// as long as these match the session that wrote it. No file means an empty map, but a file that is
// not a JSON object fails the test.
ReceiptMap Harness::journal() const {
  std::string file = root.path() + "/receipts/" + receiptKey(session->API, session->FGISBase, "77") + ".json";
  ReceiptMap out;
  std::string data;
  if (::access(file.c_str(), F_OK) != 0) return out;
  data = molvex::test::readTestFile(file);
  auto v = decodeJSON(data);
  EXPECT_TRUE(v && v->isObject()) << data;
  if (!v || !v->isObject()) return out;
  for (const auto& [k, item] : v->asObject()) {
    SyncReceipt r;
    r.phase = sessionText(item.asObject(), "phase");
    if (auto* e = item.asObject().find("externalId")) r.externalId = *e->toInt64();
    r.scanId = sessionText(item.asObject(), "scanId");
    r.number = sessionText(item.asObject(), "number");
    r.date = sessionText(item.asObject(), "date");
    out[k] = r;
  }
  return out;
}

}  // namespace molvex::pelorin::test
