// The check a laboratory-server message passes before the page may show it.
#pragma once

#include <cstddef>
#include <string_view>

namespace molvex::pelorin {

inline constexpr size_t kLaboratoryTextLimit = 1'024;  // bytes

// 1 to 1024 bytes without <, >, &, double quote, apostrophe, CR or LF.
bool equipmentImportMessage(std::string_view text);
// The same check for any laboratory refusal text.
inline bool laboratoryText(std::string_view text) { return equipmentImportMessage(text); }
// A refusal the page may show as sent: one that passes the check, or the
// multi-line staff-roles notice, which the page turns into its own rows.
bool laboratoryRefusalShown(std::string_view text);

}  // namespace molvex::pelorin
