#include "pelorin/staff_issues.h"

namespace molvex::pelorin {

json::Object StaffIssue::toJSON() const { return json::Object{{"name", name}, {"role", role}, {"action", action}}; }

// Not recognised yet: every text gives no rows.
std::vector<StaffIssue> parseStaffIssues(std::string_view) { return {}; }

json::Array staffIssuesJSON(const std::vector<StaffIssue>& issues) {
  json::Array out;
  for (const auto& i : issues) out.push_back(i.toJSON());
  return out;
}

}  // namespace molvex::pelorin
