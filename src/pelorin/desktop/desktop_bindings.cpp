// The Pelorin window's calls: each decodes the page's JSON arguments within
// byte limits and answers with the method's result.
#include "base/bound_args.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/desktop/messages.h"

namespace molvex::pelorin {
namespace {

// A row id may be an operation id with a colon and a number appended by DesktopEntry::fromEvent,
// so the limit has to leave room for that suffix.
constexpr size_t kIDLimit = 256;
constexpr size_t kSettingsLimit = 65'536;
constexpr size_t kVersionLimit = 64;

// Hands BoundArgs one shared error, so the handlers need no texts of their own for malformed
// arguments.
BoundArgs pageArgs(const json::Array& args) {
  return BoundArgs(args, Error(msg::kBindingBadArguments, ErrorKind::Invalid));
}

// The count is checked before item 0 is read, so a missing or surplus argument is refused before
// any Desktop method runs.
Result<std::string> textArg(const json::Array& args, size_t limit) {
  BoundArgs a = pageArgs(args);
  MX_CHECK(a.count(1));
  return a.text(0, limit);
}

// The form is decoded into freshly constructed settings, not onto the saved ones. Comparing it
// with what is saved, for instance to reuse a stored password, is left to Desktop.
Result<DesktopSettings> settingsArg(const json::Array& args) {
  BoundArgs a = pageArgs(args);
  MX_CHECK(a.count(1));
  const json::Value* form = MX_TRY(a.object(0, kSettingsLimit));
  DesktopSettings s;
  MX_CHECK(decodeDesktopSettings(*form, s));
  return s;
}

Result<void> noArgs(const json::Array& args) { return pageArgs(args).count(0); }

// Keeps the order of the list, and an empty list becomes an empty JSON array, not null.
json::Value exchangesJSON(const std::vector<FGISExchange>& list) {
  json::Array out;
  for (const auto& e : list) out.emplace_back(exchangeJSON(e));
  return out;
}

// Adapts methods that have no result: success becomes JSON null, and an error passes through
// unchanged.
Result<json::Value> done(Result<void> r) {
  if (!r) return fail(r.error());
  return json::Value(nullptr);
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so Desktop lives at least as long as the
// handlers do. The local add captures by reference and must not be kept beyond this function.
void bindDesktop(BindingTable& table, std::shared_ptr<Desktop> desktop) {
  const std::string prefix(kDesktopBindingPrefix);
  auto add = [&](const char* name, BoundHandler h) { table.add(prefix + name, std::move(h)); };
  add("GetState", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(noArgs(args));
    return desktop->GetState();
  });
  add("SaveSettings", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    DesktopSettings s = MX_TRY(settingsArg(args));
    return done(desktop->SaveSettings(std::move(s)));
  });
  add("RetryListener", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(noArgs(args));
    return done(desktop->RetryListener());
  });
  // Takes the same form as SaveSettings but stores nothing. It passes on the call's context, under
  // which the probe runs.
  add("CheckProxy", [desktop](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    DesktopSettings s = MX_TRY(settingsArg(args));
    return done(desktop->CheckProxy(call.ctx, std::move(s)));
  });
  add("GetExchanges", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    const std::string id = MX_TRY(textArg(args, kIDLimit));
    return exchangesJSON(MX_TRY(desktop->GetExchanges(id)));
  });
  // The id does not select a row to delete. ClearJournal compares it with the newest row and
  // refuses if the journal has moved on since the page was drawn.
  add("ClearJournal", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    const std::string id = MX_TRY(textArg(args, kIDLimit));
    return done(desktop->ClearJournal(id));
  });
  // The page receives the base name of the written file, or an empty string when the dialog
  // returned no path.
  add("ExportJournal", [desktop](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(noArgs(args));
    return json::Value(MX_TRY(desktop->ExportJournal(call.ctx)));
  });
  add("ImportJournal", [desktop](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(noArgs(args));
    auto view = MX_TRY(desktop->ImportJournal(call.ctx));
    // No value means that no file was chosen. The page gets null for it, which keeps this case
    // apart from both an error and an archive's view.
    if (!view) return json::Value(nullptr);
    return std::move(*view);
  });
  add("GetArchiveExchanges", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    const std::string id = MX_TRY(textArg(args, kIDLimit));
    return exchangesJSON(MX_TRY(desktop->GetArchiveExchanges(id)));
  });
  // CloseArchive returns nothing and has no failure to report, so null is answered directly
  // instead of through done.
  add("CloseArchive", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(noArgs(args));
    desktop->CloseArchive();
    return json::Value(nullptr);
  });
  add("GetUpdates", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(noArgs(args));
    return desktop->GetUpdates();
  });
  // Answers with the state right after the check was started, usually "checking". The outcome is
  // seen through later GetUpdates calls.
  add("CheckUpdates", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(noArgs(args));
    return desktop->CheckUpdates();
  });
  // The version is the one the user agreed to on the page. The updater installs only if it still
  // equals the current offer, so an offer replaced in the meantime needs a new confirmation.
  add("InstallUpdate", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    const std::string version = MX_TRY(textArg(args, kVersionLimit));
    return desktop->InstallUpdate(version);
  });
  // The flag is both saved and applied; switching it from off to on also starts a check at once.
  add("SetUpdates", [desktop](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = pageArgs(args);
    MX_CHECK(a.count(1));
    const bool enabled = MX_TRY(a.flag(0));
    return desktop->SetUpdates(enabled);
  });
}

}  // namespace molvex::pelorin
