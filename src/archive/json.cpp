#include "archive/json.h"

#include "archive/detail/codec.h"

namespace molvex::archive {

using detail::formatTime;

json::Value toJSON(const ProtocolField& f) {
  return json::Object{{"key", f.Key}, {"label", f.Label}, {"group", f.Group}, {"value", f.Value}};
}

json::Value toJSON(const Document& d) {
  json::Object o{{"path", d.Path}, {"sha256", d.SHA256}};
  if (!d.Kind.empty()) o.set("kind", d.Kind);
  if (!d.Signs.empty()) o.set("signs", d.Signs);
  if (d.Local) o.set("local", true);
  if (d.SignedAt) o.set("signedAt", formatTime(d.SignedAt));
  if (!d.SignedBy.empty()) o.set("signedBy", d.SignedBy);
  if (!d.Thumbprint.empty()) o.set("thumbprint", d.Thumbprint);
  if (!d.Format.empty()) o.set("format", d.Format);
  return o;
}

json::Value toJSON(const Retention& r) {
  return json::Object{
      {"until", r.Until}, {"basis", r.Basis}, {"actor", r.Actor}, {"updatedAt", formatTime(r.UpdatedAt)}};
}

json::Value toJSON(const Event& e) {
  json::Object o{{"kind", e.Kind}, {"detail", e.Detail}, {"at", formatTime(e.At)}};
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o.set(key, v);
  };
  text("issueId", e.IssueID);
  text("entryId", e.EntryID);
  text("recipient", e.Recipient);
  text("basis", e.Basis);
  text("actor", e.Actor);
  text("fileName", e.FileName);
  if (!e.IssueDocuments.empty()) {
    json::Array a;
    for (const auto& k : e.IssueDocuments) a.emplace_back(k);
    o.set("issueDocuments", std::move(a));
  }
  text("actNumber", e.ActNumber);
  text("actDate", e.ActDate);
  text("retainUntil", e.RetainUntil);
  text("closeBasis", e.CloseBasis);
  return o;
}

json::Value toJSON(const Entry& e) {
  json::Object o{
      {"id", e.ID}, {"number", e.Number}, {"title", e.Title}, {"version", static_cast<long long>(e.Version)}};
  if (e.SourceID != 0) o.set("sourceId", static_cast<long long>(e.SourceID));
  if (e.ActPresent) o.set("actPresent", *e.ActPresent);
  o.set("importedAt", formatTime(e.ImportedAt));
  o.set("fileCount", static_cast<long long>(e.FileCount));
  if (!e.ProtocolFields.empty()) {
    json::Array a;
    for (const auto& f : e.ProtocolFields) a.push_back(toJSON(f));
    o.set("protocolFields", std::move(a));
  }
  if (!e.Documents.empty()) {
    json::Array a;
    a.reserve(e.Documents.size());
    for (const auto& d : e.Documents) a.push_back(toJSON(d));
    o.set("documents", std::move(a));
  }
  if (e.Retention) o.set("retention", toJSON(*e.Retention));
  return o;
}

}  // namespace molvex::archive
