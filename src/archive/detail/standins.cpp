#include "archive/detail/standins.h"

namespace molvex::archive::detail {

bool validEvent(std::string_view fileName, const Event& e) {
  if (e.Detail.empty() || !e.At) return false;
  if (e.Kind == "export") return !fileName.starts_with("event-issue-") && !fileName.starts_with("event-delivery-");
  // Issue records are not written yet, so no other kind is valid here.
  return false;
}

}  // namespace molvex::archive::detail
