// Stand-ins for `HandleInstaller` and `PendingLaunch` of the self-update
// subsystem until it lands. The command-line contract is already the real
// one: only a first argument "--molvex-install-update" is claimed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace molvex::app::standin {

inline constexpr const char* kInstallFlag = "--molvex-install-update";

// Not handled (nullopt) unless args[0] is the flag. Handled: the helper's
// outcome; with further arguments "Некорректный запуск помощника
// обновления". The helper itself is not in this build yet.
std::optional<Result<void>> HandleInstaller(const std::vector<std::string>& args);

// True when MOLVEX_PELORIN_INSTALL_RESULT begins with "confirm:".
bool PendingLaunch();

}  // namespace molvex::app::standin
