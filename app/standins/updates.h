// Stand-in for `StartUpdates` of the Pelorin agent until the self-update
// subsystem lands: this build has no feed, so the updater's state is
// "disabled" and it never checks.
#pragma once

#include <functional>
#include <string>

#include "pelorin/desktop/desktop.h"

namespace molvex::app::standin {

inline constexpr const char* kMsgUpdatesUnavailable = "В этой сборке проверка обновлений недоступна.";

// Attaches the updater to the service; `quit` ends the program when an
// installed update takes over (never, in this build).
void StartUpdates(pelorin::Desktop& desktop, const std::string& version, std::function<void()> quit);

}  // namespace molvex::app::standin
