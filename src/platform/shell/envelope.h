// The one wire format between the page runtime and the native side, used
// alike by the window's script message handler and the page test host: a
// call is {"name": qualified name, "args": [...]}, its answer {"ok": value}
// or {"error": text}. Also the check every link must pass before it is
// handed to the system. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/bindings.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::shell {

// Calls carry up to 32 MiB of workbook as base64 (about 45 MB of JSON).
inline constexpr size_t kMaxCallBytes = 64u << 20;
inline constexpr size_t kMaxURLBytes = 8192;

// Names the runtime uses for the shell's own facilities; they never reach a
// service's binding table. Not inline variables: each file has its own
// copy, so the window module defines no object of the program.
constexpr std::string_view kShellPrefix = "molvex:shell.";
constexpr std::string_view kOpenURL = "molvex:shell.openURL";
constexpr std::string_view kClipboardText = "molvex:shell.clipboardText";
constexpr std::string_view kChooseFolder = "molvex:shell.chooseFolder";

struct CallRequest {
  std::string name;
  json::Array args;
};

// Refuses anything but the envelope above within kMaxCallBytes.
Result<CallRequest> parseCallRequest(std::string_view body);

std::string replyOk(const json::Value& value);
std::string replyError(const Error& error);
// A bound method's answer written straight into {"ok": …}, without a copy
// of it; the method's error otherwise (for replyError).
Result<std::string> replyFrom(const BindingTable& table, const std::string& name, const json::Array& args,
                              const CallContext& call);

// Only http, https, mailto and tel links of at most kMaxURLBytes, without
// control characters or white space, leave the app.
Result<void> checkExternalURL(std::string_view url);

}  // namespace molvex::shell
