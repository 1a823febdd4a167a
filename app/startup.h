// The decisions of start-up that need no window: which edition runs, where
// its data lives and which single-instance identifier it claims. Pure
// functions of the edition and the environment; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "editions.h"

namespace molvex::app {

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup processEnv();

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
Result<std::string> userConfigDir(const EnvLookup& env);

struct Folders {
  std::string baseDir;      // configuration folder or the cleaned profile folder
  std::string storageRoot;  // baseDir + "/MolvexStorage"
  std::string pelorinRoot;  // baseDir + "/MolvexPelorin"
  std::string webDataDir;   // baseDir + "/MolvexWebData": the pages' storage
  std::string instanceId;   // edition's id, or id + ".profile" + 24 hex digits
  bool profileSet = false;
};

// The folders of start-up: the configuration folder (needed even when a
// profile is set), the edition's profile variable (empty = unset, else
// absolute and cleaned) and the roots and identifier derived from them.
Result<Folders> resolveFolders(const Edition& edition, const EnvLookup& env);

// The edition of this name, or "неизвестный режим приложения %q".
Result<const Edition*> chooseEdition(std::string_view name);

// The running executable's path.
Result<std::string> executablePath();

}  // namespace molvex::app
