/*
 * Publishes one fixed updater state that carries the caller's version. The callback parameter is
 * unnamed and dropped, so nothing here ends the program, and stop has nothing to undo.
 */
#include "standins/updates.h"

namespace molvex::app::standin {

void StartUpdates(pelorin::Desktop& desktop, const std::string& version, std::function<void()>) {
  desktop.setUpdates(pelorin::Desktop::Updates{
      .state = json::Object{{"systemPackage", false},
                            {"check", false},
                            {"phase", "disabled"},
                            {"message", kMsgUpdatesUnavailable},
                            {"version", version},
                            {"notes", ""}},
      .stop = [] {},
  });
}

}  // namespace molvex::app::standin
