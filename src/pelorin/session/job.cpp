/*
 * Turns job data into journal events and page messages, and carries a job's capture over to the
 * threads it starts. Ids pass one strict decimal check, with 0 meaning no usable id. A protocol
 * result reported as a message is first read into a ProtocolResult and then takes the same path as
 * a direct one, so both give rows by the same rules. The functions keep no state of their own; the
 * per-thread bindings last as long as their scope object.
 */
#include "pelorin/session/job.h"

#include <algorithm>
#include <limits>

#include "base/random.h"
#include "pelorin/session/messages.h"

namespace molvex::pelorin {
namespace {

// A decimal text of digits only, without a leading zero, within max.
int64_t canonicalID(const std::string& t, int64_t max) {
  // Refusing a leading zero also refuses "0" itself, which leaves 0 free to mean invalid. The
  // largest int64 has 19 digits, so longer texts cannot fit.
  if (t.empty() || t.size() > 19 || t[0] == '0') return 0;
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    // Checked before multiplying, so n never overflows. With the int64 maximum and n =
    // 922337203685477580, a next digit 7 gives the bound 922337203685477580 and passes, while 8
    // gives 922337203685477579 and is refused.
    if (n > (max - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool isTrue(const Message& m, std::string_view key) {
  const json::Value* v = m.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

}  // namespace

int64_t listedProtocolID(const json::Value* v) {
  return canonicalID(sessionText(v), std::numeric_limits<int64_t>::max());
}

std::vector<int64_t> journalProtocolIDs(const JobSpec& spec, const Message& data) {
  std::vector<int64_t> out;
  if (spec.journal != JournalKind::Protocols && spec.journal != JournalKind::FGISProtocols) return out;
  const json::Value* list = data.find("list");
  if (list == nullptr || !list->isArray()) return out;
  for (const auto& v : list->asArray()) {
    int64_t id = listedProtocolID(&v);
    // Unusable ids are skipped and repeats keep their first place: the texts "12", "012", "12",
    // "5" give 12 and 5.
    if (id != 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

Event protocolJournalEvent(int64_t id, const ProtocolResult& result, const Event& base, JournalKind kind) {
  Event e = base;
  e.Text = result.text.empty() ? std::string(msg::kNoResultText) : result.text;
  e.Technical = result.technical;
  e.ProtocolNumber = result.number;
  e.Uncertain = result.uncertain;
  e.NotStarted = result.notStarted;
  e.LegacyAck = result.legacyAck;
  // For the other kind the id itself is the external one, so result.externalID is ignored and
  // ProtocolID stays as in base.
  if (kind == JournalKind::Protocols) {
    e.ProtocolID = id;
    e.ExternalID = result.externalID;
  } else {
    e.ExternalID = id;
  }
  // The doubtful flags are tested before ok, so a result that is both ok and uncertain is a
  // warning, not a success.
  if (e.Uncertain || e.NotStarted || e.LegacyAck)
    e.Level = "warning";
  else if (result.ok)
    e.Level = "success";
  else
    e.Level = "danger";
  return e;
}

Event protocolJournalEvent(int64_t id, const Message& message, const Event& base, JournalKind kind) {
  ProtocolResult r;
  if (const json::Value* text = message.find("message"); text != nullptr && text->isString()) r.text = text->asString();
  // A record that cannot be read is dropped and the row is still made without it.
  if (const json::Value* t = message.find("_technical"); t != nullptr && t->isObject())
    if (auto technical = technicalFromJSON(t->asObject())) r.technical = std::move(*technical);
  r.number = sessionText(message, "protocolNumber");
  r.uncertain = isTrue(message, "uncertain");
  r.notStarted = isTrue(message, "notStarted");
  r.legacyAck = isTrue(message, "legacyAck");
  r.ok = isTrue(message, "ok");
  if (kind == JournalKind::Protocols) r.externalID = listedProtocolID(message.find("externalId"));
  return protocolJournalEvent(id, r, base, kind);
}

Event newBridgeEvent(const Session* session, const std::string& command) {
  Event e;
  if (session != nullptr) {
    ConnectionStatus st = session->publicStatus();
    e.Server = st.server;
    e.Lab = st.name;
  }
  e.Command = command;
  e.OperationID = randomBase32(16);
  return e;
}

JobCaptureBinding::JobCaptureBinding(const JobContext& job, ProtocolTechnical* technical) {
  // The scopes are built in place because ExchangeScope cannot be copied. Members are destroyed in
  // reverse order, so the technical binding ends before the exchange one.
  if (job.exchanges != nullptr) exchanges_.emplace(*job.exchanges);
  if (technical != nullptr) technical_.emplace(*technical);
}

std::thread boundThread(const JobContext& job, std::function<void()> fn) {
  // The technical record is looked up in the capture list, which runs on the calling thread;
  // inside the body the lookup would see the new thread's binding. The job is held by reference
  // and must outlive the thread.
  return std::thread([&job, technical = currentProtocolTechnical(), fn = std::move(fn)] {
    JobCaptureBinding binding(job, technical);
    fn();
  });
}

std::function<bool(const Message&)> completedBy(std::vector<std::string> names) {
  return [names = std::move(names)](const Message& m) {
    const json::Value* c = m.find("cmd");
    // A message whose "cmd" is missing or not a string does not complete the command.
    return c != nullptr && c->isString() && std::find(names.begin(), names.end(), c->asString()) != names.end();
  };
}

bool bridgeTag(std::string_view a) {
  if (a.empty() || a.size() > 80) return false;
  for (char c : a)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

Message statusMessage(std::string_view appVersion, const Session* session, std::string_view attempt, bool expired) {
  Message m;
  m.set("cmd", "changeStatus");
  m.set("version", kBridgeProtocolVersion);
  m.set("appVersion", std::string(appVersion));
  m.set("connect", session != nullptr);
  // An attempt that is not a valid tag is left out, and the message still goes out.
  if (bridgeTag(attempt)) m.set("attemptId", std::string(attempt));
  if (session != nullptr) {
    ConnectionStatus st = session->publicStatus();
    const json::Value* id = session->Organization.find("id");
    // The "id" member is present even when the organization has none; it is then JSON null.
    m.set("info", json::Object{{"id", id != nullptr ? *id : json::Value()}, {"name", st.name}, {"number", st.number}});
  }
  if (expired) m.set("session_is_over", true);
  return m;
}

Message socketError(std::string_view text, std::string_view attempt) {
  Message m;
  m.set("cmd", "error");
  m.set("mess", std::string(text));
  if (bridgeTag(attempt)) m.set("attemptId", std::string(attempt));
  return m;
}

json::Object BridgeStatus::toJSON() const {
  json::Object o;
  o.set("minimumServer9", minimumServer9);
  o.set("minimumServer10", minimumServer10);
  o.set("running", running);
  o.set("address", address);
  o.set("browsers", browsers);
  o.set("activeJobs", activeJobs);
  o.set("authorizing", authorizing);
  if (!authorizationError.empty()) o.set("authorizationError", authorizationError);
  json::Array list;
  for (const auto& c : connections) list.emplace_back(c.toJSON());
  // Set even when the list is empty, unlike "authorizationError", which is left out when there is
  // no text.
  o.set("connections", std::move(list));
  return o;
}

}  // namespace molvex::pelorin
