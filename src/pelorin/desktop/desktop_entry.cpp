#include "pelorin/desktop/desktop.h"
#include "pelorin/fgis/staff_issues.h"

namespace molvex::pelorin {
namespace {

Error badRow(std::string_view key) {
  return Error("некорректная запись журнала: поле \"" + std::string(key) + "\"", ErrorKind::Corrupt);
}

Result<void> readText(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->isNull()) return {};
  if (!v->isString()) return fail(badRow(key));
  out = v->asString();
  return {};
}

Result<void> readBool(const json::Object& o, std::string_view key, bool& out) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->isNull()) return {};
  if (!v->isBool()) return fail(badRow(key));
  out = v->asBool();
  return {};
}

Result<void> readInt(const json::Object& o, std::string_view key, int64_t& out) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->isNull()) return {};
  auto n = v->toInt64();
  if (!n) return fail(badRow(key));
  out = *n;
  return {};
}

json::Object entryJSON(const DesktopEntry& e, bool page) {
  json::Object o;
  if (e.fgisRequested) o.set("fgisRequested", *e.fgisRequested);
  o.set("id", e.id);
  o.set("command", e.command);
  o.set("server", e.server);
  o.set("lab", e.lab);
  o.set("text", e.text);
  o.set("level", e.level);
  o.set("progress", e.progress ? json::Value(*e.progress) : json::Value(nullptr));
  o.set("updatedAt", e.updatedAt);
  if (!e.batchId.empty()) o.set("batchId", e.batchId);
  if (e.protocolId != 0) o.set("protocolId", static_cast<long long>(e.protocolId));
  if (!e.protocolNumber.empty()) o.set("protocolNumber", e.protocolNumber);
  if (e.externalId != 0) o.set("externalId", static_cast<long long>(e.externalId));
  if (e.equipmentId != 0) o.set("equipmentId", static_cast<long long>(e.equipmentId));
  if (!e.equipmentName.empty()) o.set("equipmentName", e.equipmentName);
  if (e.uncertain) o.set("uncertain", true);
  if (e.notStarted) o.set("notStarted", true);
  if (e.legacyAck) o.set("legacyAck", true);
  if (page) {
    auto issues = parseStaffIssues(e.text);
    if (!issues.empty()) o.set("staffIssues", staffIssuesJSON(issues));
  }
  if (e.technical) o.set("technical", technicalJSON(*e.technical));
  return o;
}

}  // namespace

json::Object DesktopEntry::toJSON() const { return entryJSON(*this, false); }
json::Object DesktopEntry::pageJSON() const { return entryJSON(*this, true); }

Result<DesktopEntry> DesktopEntry::fromJSON(const json::Value& v) {
  if (!v.isObject()) return fail(Error("некорректная запись журнала", ErrorKind::Corrupt));
  const json::Object& o = v.asObject();
  DesktopEntry e;
  if (const json::Value* f = o.find("fgisRequested"); f != nullptr && !f->isNull()) {
    if (!f->isBool()) return fail(badRow("fgisRequested"));
    e.fgisRequested = f->asBool();
  }
  MX_CHECK(readText(o, "id", e.id));
  MX_CHECK(readText(o, "command", e.command));
  MX_CHECK(readText(o, "server", e.server));
  MX_CHECK(readText(o, "lab", e.lab));
  MX_CHECK(readText(o, "text", e.text));
  MX_CHECK(readText(o, "level", e.level));
  if (const json::Value* p = o.find("progress"); p != nullptr && !p->isNull()) {
    auto n = p->toInt64();
    if (!n || *n < 0 || *n > 100) return fail(badRow("progress"));
    e.progress = static_cast<int>(*n);
  }
  MX_CHECK(readText(o, "updatedAt", e.updatedAt));
  MX_CHECK(readText(o, "batchId", e.batchId));
  MX_CHECK(readInt(o, "protocolId", e.protocolId));
  MX_CHECK(readText(o, "protocolNumber", e.protocolNumber));
  MX_CHECK(readInt(o, "externalId", e.externalId));
  MX_CHECK(readInt(o, "equipmentId", e.equipmentId));
  MX_CHECK(readText(o, "equipmentName", e.equipmentName));
  MX_CHECK(readBool(o, "uncertain", e.uncertain));
  MX_CHECK(readBool(o, "notStarted", e.notStarted));
  MX_CHECK(readBool(o, "legacyAck", e.legacyAck));
  if (const json::Value* t = o.find("technical"); t != nullptr && !t->isNull()) {
    if (!t->isObject()) return fail(badRow("technical"));
    e.technical = MX_TRY(technicalFromJSON(t->asObject()));
  }
  return e;
}

}  // namespace molvex::pelorin
