/*
 * Decides whether a laboratory text may be shown, first by its length and characters, then by
 * whether staff issues can be parsed from it.
 */
#include "pelorin/fgis/lab_texts.h"

#include "pelorin/fgis/staff_issues.h"

namespace molvex::pelorin {

bool equipmentImportMessage(std::string_view text) {
  if (text.empty() || text.size() > kLaboratoryTextLimit) return false;
  return text.find_first_of("<>&\"'\r\n") == std::string_view::npos;
}

bool laboratoryRefusalShown(std::string_view text) { return laboratoryText(text) || !parseStaffIssues(text).empty(); }

}  // namespace molvex::pelorin
