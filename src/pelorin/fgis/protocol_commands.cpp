/*
 * Loads the laboratory's FGIS drafts and binds two job names to their runners. A draft load
 * announces itself, queries FGIS, turns the items into page rows, then asks the laboratory server
 * about those rows and swaps in its answers. The rows built so far are shared by all exits, so a
 * late failure still shows the page what FGIS gave. Sending is left to the batch driver.
 */
#include "pelorin/fgis/protocol_commands.h"

#include <map>

#include "pelorin/session/job.h"
#include "pelorin/fgis/protocol_batch.h"
#include "pelorin/fgis/send_pipeline.h"
#include "pelorin/session/session.h"

namespace molvex::pelorin {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.isObject() ? v.asObject().find(key) : nullptr;
}

json::Value orNull(const json::Value* v) { return v != nullptr ? *v : json::Value(nullptr); }

}  // namespace

Result<void> protocolDraftList(JobContext& job) {
  job.emit(Message{{"cmd", "getDrafts"}, {"status", "loading"}});
  json::Array rows;
  // Captures rows by reference, so each exit sends their current state: empty after an FGIS
  // failure, plain FGIS rows after a laboratory failure.
  auto loaded = [&] { job.emit(Message{{"cmd", "getDrafts"}, {"status", "loaded"}, {"rows", rows}}); };

  int64_t limit = protocolID(job.data.find("limit"));
  // protocolID gives 0 for a missing or malformed limit, hence the default; 5000 becomes 1000.
  if (limit == 0) limit = 10;
  if (limit > 1000) limit = 1000;
  json::Value query(protocolDraftQuery(limit, std::nullopt));
  json::Value reply;
  // Reads: a query of the draft list.
  if (auto r = job.session->FGIS(job.ctx, "POST", "api/v1/rpi/common/showcases/get", &query, &reply, nullptr,
                                 Session::Repeat::Yes);
      !r) {
    loaded();
    return fail(r.error().withText("Не удалось получить черновики ФГИС"));
  }
  const json::Value* items = member(reply, "items");
  if (items == nullptr || items->isNull() || !items->isArray()) {
    loaded();
    return fail("ФГИС не подтвердил список черновиков");
  }
  for (const auto& item : items->asArray()) {
    if (!item.isObject() || protocolID(member(item, "id")) == 0) continue;
    // The row keeps its FGIS fields and gains three short keys, null where the source is absent.
    json::Object row = item.asObject();
    row.set("prnum", orNull(member(item, "protocolNumber")));
    row.set("pdate", orNull(member(item, "protocolDate")));
    row.set("cname", orNull(member(item, "customerName")));
    rows.emplace_back(std::move(row));
  }
  if (rows.empty()) {
    loaded();
    return {};
  }
  json::Value body(json::Object{{"action", "changeProtocol"}, {"type", "getInfo"}, {"list", rows}});
  json::Value info;
  // Reads: "getInfo" only looks the rows up.
  if (auto r = job.session->Molvex(job.ctx, "laboratory/fgis/sync", &body, &info, nullptr, Session::Repeat::Yes); !r) {
    loaded();
    return fail(r.error().withText("Не удалось дополнить черновики сведениями Molvex"));
  }
  const json::Value* infoRows = member(info, "rows");
  if (infoRows == nullptr || !infoRows->isArray() || protocolReplyFailed(info)) {
    loaded();
    return fail("Molvex не подтвердил сведения о черновиках");
  }
  // The pointers lead into info, which must stay unchanged while the map is used. For a repeated
  // id the last row wins.
  std::map<int64_t, const json::Value*> byID;
  for (const auto& row : infoRows->asArray())
    if (int64_t id = protocolID(member(row, "id")); row.isObject() && id > 0) byID[id] = &row;
  // A match replaces the whole row, with no merging of fields; unmatched rows and the FGIS order
  // stay.
  for (auto& row : rows)
    if (auto it = byID.find(protocolID(member(row, "id"))); it != byID.end()) row = *it->second;
  loaded();
  return {};
}

void registerProtocolCommands(JobTable& table) {
  table.jobs["getDrafts"] = {.run = [](JobContext& job) { return protocolDraftList(job); },
                             .completes =
                                 [](const Message& m) {
                                   // The status is tested too, because the first "loading" message
                                   // carries the same cmd.
                                   return sessionText(m, "cmd") == "getDrafts" && sessionText(m, "status") == "loaded";
                                 }};
  table.jobs["sendProt"] = {.run = [](JobContext& job) { return runProtocolBatch(job, prepareProtocolBatch); },
                            .writes = true,
                            .completes = completedBy({kProtocolBatchDone}),
                            .journal = JournalKind::Protocols,
                            .awaitedNext = true};
}

}  // namespace molvex::pelorin
