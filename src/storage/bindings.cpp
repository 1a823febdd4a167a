#include "storage/bindings.h"

#include "archive/json.h"
#include "base/bound_args.h"
#include "storage/archive_sync.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

// A settings form is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxSettingsInputBytes = 1 << 20;

Result<json::Value> settingsAnswer(Result<Settings> r) {
  if (!r) return fail(r.error());
  return toJSON(*r);
}

constexpr size_t kMaxTextArgBytes = 4096;
constexpr size_t kMaxIssueInputBytes = 1 << 20;

// The module calls' arguments; a bad one: msg::kBadModuleInput.
BoundArgs moduleArgs(const json::Array& args) { return BoundArgs(args, Error(msg::kBadModuleInput, ErrorKind::Invalid)); }

Result<IssueRequest> issueArg(const BoundArgs& a, size_t i) {
  const json::Value* v = MX_TRY(a.value(i, kMaxIssueInputBytes, Error(msg::kBadIssueInput, ErrorKind::Invalid)));
  return decodeIssueRequest(*v);
}

template <class T>
json::Value listJSON(const std::vector<T>& items) {
  json::Array out;
  for (const T& x : items) out.push_back(archive::toJSON(x));
  return out;
}

}  // namespace

void registerApp(BindingTable& table, App& app) {
  const std::string p = kBindingPrefix;
  table.add(p + "GetSettings", [&app](const CallContext&, const json::Array&) -> Result<json::Value> {
    return settingsAnswer(app.GetSettings());
  });
  table.add(p + "SaveSettings", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a(args, Error(msg::kBadSettingsInput, ErrorKind::Invalid));
    MX_CHECK(a.count(1));
    const json::Value* form = MX_TRY(a.object(0, kMaxSettingsInputBytes));
    Settings input = MX_TRY(decodeSettings(*form, Settings{}));
    return settingsAnswer(app.SaveSettings(std::move(input)));
  });
  table.add(p + "OpenArchiveFolder", [&app](const CallContext& call, const json::Array&) -> Result<json::Value> {
    MX_CHECK(app.OpenArchiveFolder(call.ctx));
    return json::Value();
  });
  table.add(p + "GetStatus", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    std::string module = MX_TRY(a.text(0, kMaxTextArgBytes));
    Status st = MX_TRY(app.GetStatus(module));
    return toJSON(st);
  });
  table.add(p + "GetBackground", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    std::string module = MX_TRY(a.text(0, kMaxTextArgBytes));
    BackgroundStatus b = MX_TRY(app.GetBackground(call.ctx, module));
    return toJSON(b);
  });
  table.add(p + "SetBackground", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(2));
    bool enabled = MX_TRY(a.flag(1));
    std::string module = MX_TRY(a.text(0, kMaxTextArgBytes));
    BackgroundStatus b = MX_TRY(app.SetBackground(call.ctx, module, enabled));
    return toJSON(b);
  });
  table.add(p + "GetBackupProfileBackground",
            [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              BoundArgs a = moduleArgs(args);
              MX_CHECK(a.count(1));
              std::string profile = MX_TRY(a.text(0, kMaxTextArgBytes));
              BackgroundStatus b = MX_TRY(app.GetBackupProfileBackground(call.ctx, profile));
              return toJSON(b);
            });
  table.add(p + "SetBackupProfileBackground",
            [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              BoundArgs a = moduleArgs(args);
              MX_CHECK(a.count(2));
              bool enabled = MX_TRY(a.flag(1));
              std::string profile = MX_TRY(a.text(0, kMaxTextArgBytes));
              BackgroundStatus b = MX_TRY(app.SetBackupProfileBackground(call.ctx, profile, enabled));
              return toJSON(b);
            });
  table.add(p + "SyncArchive", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(moduleArgs(args).count(0));
    archivepull::Outcome outcome = app.SyncArchive(call.ctx);
    if (outcome.error) return fail(*outcome.error);
    return archivepull::toJSON(outcome.result);
  });
  table.add(p + "ListArchive", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(moduleArgs(args).count(0));
    auto entries = MX_TRY(app.ListArchive());
    return listJSON(entries);
  });
  table.add(p + "ListArchiveEvents", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(moduleArgs(args).count(0));
    auto events = MX_TRY(app.ListArchiveEvents());
    return listJSON(events);
  });
  table.add(p + "ExportArchive", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(2));
    std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
    IssueRequest request = MX_TRY(issueArg(a, 1));
    IssueResult r = MX_TRY(app.ExportArchive(call.ctx, id, request));
    return toJSON(r);
  });
  table.add(p + "ExportArchiveToDirectory",
            [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
              BoundArgs a = moduleArgs(args);
              MX_CHECK(a.count(3));
              std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
              std::string folder = MX_TRY(a.text(1, kMaxTextArgBytes));
              IssueRequest request = MX_TRY(issueArg(a, 2));
              IssueResult r = MX_TRY(app.ExportArchiveToDirectory(id, folder, request));
              return toJSON(r);
            });
  table.add(p + "ConfirmArchiveIssue", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
    archive::Event e = MX_TRY(app.ConfirmArchiveIssue(id));
    return archive::toJSON(e);
  });
}

}  // namespace molvex::storage
