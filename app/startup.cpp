/*
 * Turns an edition and an environment lookup into start-up paths, returning failures as
 * user-facing messages. The lookup is a parameter, so a caller can override single variables, and
 * resolveFolders reads both the configuration folder and the profile through it.
 */
#include "startup.h"

#include <cerrno>
#include <cstdlib>

#include "base/executable.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "messages.h"

namespace molvex::app {
namespace {

// Replaces only the first "%s"; a pattern without one comes back unchanged. No printf formatting
// happens, so a "%" in arg stays literal.
std::string withArg(const char* pattern, std::string_view arg) {
  std::string s(pattern);
  if (auto at = s.find("%s"); at != std::string::npos) s.replace(at, 2, arg);
  return s;
}

}  // namespace

EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<std::string> userConfigDir(const EnvLookup& env) {
  // An unset or relative value is skipped, not reported, and HOME is tried next.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && path::isAbsolute(*xdg)) return path::clean(*xdg);
  if (auto home = env("HOME"); home && !home->empty()) return path::join({*home, ".config"});
  return fail(kMsgNoConfigHome, ErrorKind::NotFound);
}

Result<const Edition*> chooseEdition(std::string_view name) {
  if (const Edition* e = findEdition(name)) return e;
  return fail(withArg(kMsgUnknownEdition, goQuote(name)), ErrorKind::Invalid);
}

Result<Folders> resolveFolders(const Edition& edition, const EnvLookup& env) {
  auto config = userConfigDir(env);
  if (!config) return fail(config.error().wrap(kMsgDataFolder));
  Folders f;
  f.baseDir = *config;
  f.instanceId = std::string(edition.instanceId);
  const std::string var(edition.profileVar);
  if (auto profile = env(var.c_str()); profile && !profile->empty()) {
    // A relative profile fails here instead of silently falling back to the configuration folder.
    if ((*profile)[0] != '/') return fail(withArg(kMsgNotAbsolute, var), ErrorKind::Invalid);
    // Cleaned before it is hashed below, so that "/p" and "/p/" yield one identifier.
    f.baseDir = path::clean(*profile);
    f.profileSet = true;
    // First 12 bytes of the digest: two profiles run side by side, one
    // profile never twice.
    f.instanceId += ".profile" + sha256Hex(f.baseDir).substr(0, 24);
  }
  f.storageRoot = path::join({f.baseDir, "MolvexStorage"});
  f.pelorinRoot = path::join({f.baseDir, "MolvexPelorin"});
  f.webDataDir = path::join({f.baseDir, "MolvexWebData"});
  return f;
}

Result<std::string> executablePath() {
  auto path = runningExecutable();
  if (!path) return fail(path.error().withText(kMsgNoExecutable));
  return path;
}

}  // namespace molvex::app
