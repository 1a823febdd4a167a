#include "standins/updates.h"

namespace molvex::app::standin {

void StartUpdates(Desktop& desktop, const std::string& version, std::function<void()> quit) {
  desktop.setUpdates(Desktop::Updates{
      .state = json::Object{{"systemPackage", false},
                            {"check", false},
                            {"phase", "disabled"},
                            {"message", kMsgUpdatesUnavailable},
                            {"version", version},
                            {"notes", ""}},
      .quit = std::move(quit),
  });
}

}  // namespace molvex::app::standin
