// The page test host: the window's pages and bound services over loopback
// HTTP, so a headless browser drives the real pages against the real
// services. Test builds only; never part of a release.
//
// Every request must name "127.0.0.1:<port>" as its Host and carry no
// Origin but its own (DNS rebinding, cross-site requests). The pages are
// served to anyone who passes that; every "/_molvex/" route also needs the
// per-run token in the "X-Molvex-Token" header:
//   POST /_molvex/call            {"name", "args"} -> {"ok"} | {"error"}
//   GET  /_molvex/events          stream of "data: <event>" lines
//   POST /_molvex/control/event   {"name": "app:about"}: sent to every stream
//   POST /_molvex/control/clipboard {"text"}: what the clipboard holds
//   POST /_molvex/control/dialogs {"answers": [path | "" | {"error": text}]}
//   GET  /_molvex/control/opened  {"urls": [...]} links the pages opened
// The shell's facilities are fakes: the link opener records, the clipboard
// and the dialogs answer from what the test scripted.
//
// Threads: one per connection; bound methods run on them, so calls overlap
// as they do in the window. All members are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"

namespace molvex::shell {
struct FileDialog;
}

namespace molvex::testhost {

// Bodies of up to 64 MiB pass: the workbook export sends about 45 MB.
inline constexpr size_t kMaxBody = 64u << 20;

class Server {
 public:
  // Listens on 127.0.0.1 at a free port with a fresh random token. The
  // table must outlive the server.
  static Result<std::unique_ptr<Server>> start(const BindingTable* bindings);
  ~Server();  // stops: cancels running calls, closes every connection, waits

  uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  const std::string& token() const;

  // The dialogs the services open, answered from the scripted queue ("" =
  // cancelled when it is empty).
  Result<std::string> fileDialog(const Context& ctx, const shell::FileDialog& dialog);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace molvex::testhost
