// A Desktop over a private folder, with its bridge on a free port and its
// proxy passwords in memory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fs/fs.h"
#include "base/json.h"
#include "fakes/memory_proxy_secrets.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/fgis/job_table.h"

namespace molvex::pelorin::test {

inline const std::string kOrigin = "http://127.0.0.1:4321";

// Owns the folder: the destructor deletes the whole tree. Declare it before the Desktop that keeps
// files there, so that it is destroyed last.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "molvex-desktop-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs the string's writable
    // buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline ProxySecretStore memoryStore() { return molvex::test::memoryProxySecretStore(); }

inline BridgeConfig desktopConfig() {
  BridgeConfig c;
  c.AppVersion = "3.0.5";
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  c.Address = "127.0.0.1:0";
  c.FGISBase = "https://fgis.example/";
  c.AllowedOrigins = {kOrigin};
  return c;
}

// A failed open records a test failure and returns null, so callers check the pointer with
// ASSERT_TRUE before using it.
inline std::shared_ptr<Desktop> openDesktop(const std::string& root) {
  auto d = newDesktopWithSecrets(root, memoryStore(), desktopConfig(), newBridge);
  if (!d) ADD_FAILURE() << d.error().text();
  return d ? *d : nullptr;
}

// The journal kind the command's table entry gives its reports; none for
// a name without rows.
inline JournalKind journalOf(const std::string& command) {
  static const JobTable table = jobTable();
  auto it = table.jobs.find(command);
  return it != table.jobs.end() ? it->second.journal : JournalKind::None;
}

inline Event event(const std::string& op, const std::string& command, const std::string& level,
                   const std::string& text) {
  Event e;
  e.Journal = journalOf(command);
  e.OperationID = op;
  e.Command = command;
  e.Level = level;
  e.Text = text;
  e.Server = "https://lab.example.org";
  e.Lab = "Лаборатория";
  return e;
}

inline json::Object state(Desktop& d) { return d.GetState().asObject(); }
// The key must be present, as the result of find is used unchecked. The reference points into s
// and must not outlive it.
inline const json::Array& list(const json::Object& s, const char* key) { return s.find(key)->asArray(); }
inline std::string text(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->isString() ? m->asString() : "<none>";
}

}  // namespace molvex::pelorin::test
