#include "storage/bindings.h"

#include "archive/json.h"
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

Error badInput() { return Error(msg::kBadModuleInput, ErrorKind::Invalid); }

// A string argument of bounded size.
Result<std::string> textArg(const json::Array& args, size_t i) {
  if (i >= args.size() || !args[i].isString() || args[i].asString().size() > kMaxTextArgBytes) return fail(badInput());
  return args[i].asString();
}

Result<IssueRequest> issueArg(const json::Array& args, size_t i) {
  if (i >= args.size() || json::compact(args[i]).size() > kMaxIssueInputBytes)
    return fail(msg::kBadIssueInput, ErrorKind::Invalid);
  return decodeIssueRequest(args[i]);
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
    if (args.size() != 1 || !args[0].isObject() || json::compact(args[0]).size() > kMaxSettingsInputBytes)
      return fail(msg::kBadSettingsInput, ErrorKind::Invalid);
    Settings input = MX_TRY(decodeSettings(args[0], Settings{}));
    return settingsAnswer(app.SaveSettings(std::move(input)));
  });
  table.add(p + "OpenArchiveFolder", [&app](const CallContext& call, const json::Array&) -> Result<json::Value> {
    MX_CHECK(app.OpenArchiveFolder(call.ctx));
    return json::Value();
  });
  table.add(p + "GetStatus", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    if (args.size() != 1) return fail(badInput());
    std::string module = MX_TRY(textArg(args, 0));
    Status st = MX_TRY(app.GetStatus(module));
    return toJSON(st);
  });
  table.add(p + "GetBackground", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    if (args.size() != 1) return fail(badInput());
    std::string module = MX_TRY(textArg(args, 0));
    BackgroundStatus b = MX_TRY(app.GetBackground(call.ctx, module));
    return toJSON(b);
  });
  table.add(p + "SetBackground", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    if (args.size() != 2 || !args[1].isBool()) return fail(badInput());
    std::string module = MX_TRY(textArg(args, 0));
    BackgroundStatus b = MX_TRY(app.SetBackground(call.ctx, module, args[1].asBool()));
    return toJSON(b);
  });
  table.add(p + "GetBackupProfileBackground",
            [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              if (args.size() != 1) return fail(badInput());
              std::string profile = MX_TRY(textArg(args, 0));
              BackgroundStatus b = MX_TRY(app.GetBackupProfileBackground(call.ctx, profile));
              return toJSON(b);
            });
  table.add(p + "SetBackupProfileBackground",
            [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              if (args.size() != 2 || !args[1].isBool()) return fail(badInput());
              std::string profile = MX_TRY(textArg(args, 0));
              BackgroundStatus b = MX_TRY(app.SetBackupProfileBackground(call.ctx, profile, args[1].asBool()));
              return toJSON(b);
            });
  table.add(p + "SyncArchive", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    if (!args.empty()) return fail(badInput());
    archivepull::Outcome outcome = app.SyncArchive(call.ctx);
    if (outcome.error) return fail(*outcome.error);
    return archivepull::toJSON(outcome.result);
  });
  table.add(p + "ListArchive", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    if (!args.empty()) return fail(badInput());
    auto entries = MX_TRY(app.ListArchive());
    return listJSON(entries);
  });
  table.add(p + "ListArchiveEvents", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    if (!args.empty()) return fail(badInput());
    auto events = MX_TRY(app.ListArchiveEvents());
    return listJSON(events);
  });
  table.add(p + "ExportArchive", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    if (args.size() != 2) return fail(badInput());
    std::string id = MX_TRY(textArg(args, 0));
    IssueRequest request = MX_TRY(issueArg(args, 1));
    IssueResult r = MX_TRY(app.ExportArchive(call.ctx, id, request));
    return toJSON(r);
  });
  table.add(p + "ExportArchiveToDirectory",
            [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
              if (args.size() != 3) return fail(badInput());
              std::string id = MX_TRY(textArg(args, 0));
              std::string folder = MX_TRY(textArg(args, 1));
              IssueRequest request = MX_TRY(issueArg(args, 2));
              IssueResult r = MX_TRY(app.ExportArchiveToDirectory(id, folder, request));
              return toJSON(r);
            });
  table.add(p + "ConfirmArchiveIssue", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    if (args.size() != 1) return fail(badInput());
    std::string id = MX_TRY(textArg(args, 0));
    archive::Event e = MX_TRY(app.ConfirmArchiveIssue(id));
    return archive::toJSON(e);
  });
}

}  // namespace molvex::storage
