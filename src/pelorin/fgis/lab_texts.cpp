#include "pelorin/fgis/lab_texts.h"

namespace molvex::pelorin {

bool equipmentImportMessage(std::string_view text) {
  if (text.empty() || text.size() > kLaboratoryTextLimit) return false;
  return text.find_first_of("<>&\"'\r\n") == std::string_view::npos;
}

}  // namespace molvex::pelorin
