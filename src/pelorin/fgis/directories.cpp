/*
 * Answers the page's directory commands from FGIS. For the three list commands, directories calls
 * loadDirectory, which fetches a bounded raw body, decodes it into rows and emits a single reply,
 * errors included; the instrument import and the address check go to their own functions.
 * registerDirectories puts one shared runner behind all five job names and tells the job table
 * which message ends each job. Those reply names must stay in step with the ones loadDirectory
 * sets.
 */
#include "pelorin/fgis/directories.h"

#include <re2/re2.h>

#include <string>
#include <utility>

#include "pelorin/session/job.h"
#include "pelorin/fgis/directory_values.h"
#include "pelorin/session/messages.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/messages.h"

namespace molvex::pelorin {
namespace {

// The showcase id as FGIS list routes take it.
bool showcasePositiveID(const std::string& id) {
  // At most 19 digits, without a sign or leading zero, so the id can go into a route as it stands.
  static const RE2 pattern("^[1-9][0-9]{0,18}$");
  return RE2::FullMatch(id, pattern);
}

// A reply body kept whole, refused beyond the session's JSON limit.
class BoundedBody : public http::BodySink {
 public:
  explicit BoundedBody(size_t limit) : limit_(limit) {}
  Result<void> write(std::string_view data) override {
    // body never grows past limit_, so the subtraction cannot wrap, while adding the two sizes
    // could. With a limit of 100 and 90 bytes held, 10 more are accepted and 11 are refused.
    if (data.size() > limit_ - body.size()) return fail(msg::kReplyTooLarge, ErrorKind::Invalid);
    body.append(data);
    return {};
  }
  std::string body;

 private:
  size_t limit_;
};

// Returns the body undecoded, so that decodeDirectoryRows alone decides how unreadable JSON is
// reported.
Result<std::string> rawFGIS(const Context& ctx, Session& session, const std::string& route) {
  BoundedBody sink(session.jsonReplyLimit);
  Session::Exchange x;
  x.base = &session.FGISBase;
  x.fgis = true;
  x.method = "GET";
  x.route = route;
  x.destination = &sink;
  // One byte above the sink's own limit, which makes the sink the tighter bound and its message
  // the one for oversized replies.
  x.destinationLimit = static_cast<uint64_t>(session.jsonReplyLimit) + 1;
  MX_CHECK(session.request(ctx, x));
  // body is a member, not a local variable, so without std::move it would be copied.
  return std::move(sink.body);
}

Result<json::Value> directoryRow(const json::Value& row, bool importList) {
  const json::Value* id = row.find("id");
  if (!row.isObject() || id == nullptr || id->isNull()) return fail(kDirectoryBadRows, ErrorKind::Invalid);
  // The import list is stricter: its ids must also pass directoryPositiveID, where the other lists
  // accept any id that is not null.
  if (importList && !directoryPositiveID(id)) return fail(kDirectoryBadEquipment, ErrorKind::Invalid);
  return row;
}

}  // namespace

// One bad row refuses the whole list, so the page does not get a partial directory. An empty array
// or object is valid and gives no rows.
Result<json::Array> decodeDirectoryRows(std::string_view raw, bool importList) {
  auto doc = decodeJSON(raw);
  if (!doc || !(doc->isArray() || doc->isObject())) return fail(kDirectoryUnavailable, ErrorKind::Invalid);
  json::Array rows;
  if (doc->isArray()) {
    for (const json::Value& v : doc->asArray()) rows.push_back(MX_TRY(directoryRow(v, importList)));
    return rows;
  }
  for (const auto& [name, v] : doc->asObject()) {
    // Either key marks the object as an error reply rather than rows keyed by id, so {"error":
    // "x"} gives the general message and not the one about bad rows.
    if (name == "error" || name == "mvError") return fail(kDirectoryUnavailable, ErrorKind::Invalid);
    rows.push_back(MX_TRY(directoryRow(v, importList)));
  }
  return rows;
}

// Reports failure only through the emitted message. Any command other than the two "get" ones is
// answered as the import, so callers must filter on "cmd" first, as directories does.
void loadDirectory(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit) {
  const std::string cmd = sessionText(command, "cmd");
  const bool importList = cmd == "importEquipments";
  const std::string requestID = directoryRequestID(command.find("requestId"));
  Message reply;
  if (cmd == "getStaff")
    reply.set("cmd", "StaffListFSA");
  else if (cmd == "getEquipments")
    reply.set("cmd", "SIListFSA");
  else
    reply.set("cmd", "SIImportFSA");
  // The import echoes the request id as text even when it is empty; the other two commands send
  // null in that case.
  reply.set("requestId", importList || !requestID.empty() ? json::Value(requestID) : json::Value());

  // Starts as the "no laboratory" failure, so an unusable showcase id is answered without a
  // request to FGIS.
  Result<json::Array> rows = fail(kDirectoryNoLab, ErrorKind::Invalid);
  if (importList) {
    json::Value showcase(session.ShowcaseID);
    if (auto id = directoryPositiveID(&showcase)) {
      auto raw = rawFGIS(ctx, session, "development/api/equipments/protocol/" + std::to_string(*id));
      if (raw)
        rows = decodeDirectoryRows(*raw, true);
      else
        rows = fail(raw.error());
    }
  } else if (showcasePositiveID(session.ShowcaseID)) {
    std::string route = cmd == "getStaff" ? "development/api/employees/protocol/get?id=" + session.ShowcaseID
                                          : "development/api/equipments/protocol/" + session.ShowcaseID;
    auto raw = rawFGIS(ctx, session, route);
    if (raw)
      rows = decodeDirectoryRows(*raw, false);
    else
      rows = fail(raw.error());
  }

  if (rows) {
    reply.set("ok", true);
    reply.set("list", std::move(*rows));
  } else if (importList) {
    // The two kinds of command expect different failure fields: the import reads "title" with an
    // empty "list", the others "error" and "mess".
    reply.set("ok", false);
    reply.set("title", rows.error().text());
    reply.set("list", json::Array{});
  } else {
    reply.set("ok", false);
    reply.set("error", true);
    reply.set("mess", rows.error().text());
  }
  emit(reply);
}

// Success here means the command was handled, not that FGIS answered: a failed list load also
// returns it, its error being already in the reply. An unknown command is an error and emits
// nothing.
Result<void> directories(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit,
                         const EquipmentRecord& record) {
  const std::string cmd = sessionText(command, "cmd");
  if (cmd == "getStaff" || cmd == "getEquipments" || cmd == "importEquipments") {
    loadDirectory(ctx, session, command, emit);
    return {};
  }
  if (cmd == "importSI") {
    importEquipment(ctx, session, command, emit, record);
    return {};
  }
  if (cmd == "updateAddress") return updateAddresses(ctx, session, command, emit);
  return fail(kDirectoryUnknown, ErrorKind::Invalid);
}

void registerDirectories(JobTable& table) {
  // The bridge journals each instrument's result (with its FGIS exchanges)
  // and the instruments of a refused import.
  auto run = [](JobContext& job) -> Result<void> {
    if (!job.session) return fail(msg::kNoSession, ErrorKind::Invalid);
    EquipmentRecord record;
    // record stays empty when the job has no itemResult. Otherwise it captures job by reference,
    // so it must not be kept beyond this run.
    if (job.itemResult)
      record = [&job](const EquipmentImportResult& r) { job.itemResult(equipmentJournalEvent(r, job.journalBase)); };
    return directories(job.ctx, *job.session, job.data, job.emit, record);
  };
  for (auto [name, reply] : {std::pair{"getStaff", "StaffListFSA"}, std::pair{"getEquipments", "SIListFSA"},
                             std::pair{"importEquipments", "SIImportFSA"}})
    table.jobs[name] = {.run = run, .completes = completedBy({reply}), .imports = true};
  table.jobs["importSI"] = {
      .run = run,
      .writes = true,
      .completes = completedBy({"SIImportDoneFSA"}),
      .journal = JournalKind::Equipment,
      .imports = true,
      .unstarted = [](const Message& data, const Error& err, const Event& base, const JobRecord& record) {
        // Takes the instruments from the command's own "list", as no results exist for an import
        // that did not start.
        recordUnstartedEquipment(data.find("list"), err, "danger", base, record);
      }};
  // Its last message names the command the page sends next.
  table.jobs["updateAddress"] = {.run = run,
                                 .writes = true,
                                 .completes = [](const Message& m) { return m.contains("nextFunc"); },
                                 .imports = true,
                                 .chain =
                                     [](const Message& data) {
                                       // Only the exact string "sendProt" is passed on; a missing,
                                       // non-string or different value gives an empty name.
                                       const json::Value* next = data.find("next");
                                       return next != nullptr && next->isString() && next->asString() == "sendProt"
                                                  ? std::string("sendProt")
                                                  : std::string();
                                     }};
}

}  // namespace molvex::pelorin
