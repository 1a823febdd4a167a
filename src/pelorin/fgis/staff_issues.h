// The laboratory server's message about employees who lack an FGIS role,
// turned into rows for the Pelorin page. Any other text gives no rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace molvex::pelorin {

struct StaffIssue {
  std::string name;
  std::string role;
  std::string action;
  json::Object toJSON() const;
  bool operator==(const StaffIssue&) const = default;
};

std::vector<StaffIssue> parseStaffIssues(std::string_view text);
json::Array staffIssuesJSON(const std::vector<StaffIssue>& issues);

}  // namespace molvex::pelorin
