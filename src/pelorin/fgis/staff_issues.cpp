/*
 * Parses one fixed message layout into rows. The text must hold a heading, lines of people, a
 * blank line and one of two known closing instructions. parseStaffIssues checks these from the
 * outside in, then cuts each line into name, role and action. One mismatch anywhere drops the
 * whole result, so a caller gets either the full list or nothing.
 */
#include "pelorin/fgis/staff_issues.h"

#include <array>

#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

constexpr std::string_view kLinePrefix = " - ";

constexpr std::array<std::string_view, 3> kRoles = {
    "Стажер для проведения испытания",
    "Испытатель для проведения испытания и подписания протокола",
    "Руководитель или Заместитель руководителя для утверждения протокола",
};

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

json::Object StaffIssue::toJSON() const { return json::Object{{"name", name}, {"role", role}, {"action", action}}; }

std::vector<StaffIssue> parseStaffIssues(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  // Turns CRLF into LF, since the search for the blank line below looks for two adjacent LF. A
  // lone CR stays.
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  // Trimming the end too lets the closing instruction be compared exactly. The view points into
  // text, which has to outlive it.
  std::string_view rest = trim(text);
  if (!rest.starts_with(msg::kStaffHeading)) return {};
  rest.remove_prefix(msg::kStaffHeading.size());
  const size_t blank = rest.find("\n\n");
  if (blank == std::string_view::npos) return {};
  const std::string_view people = rest.substr(0, blank);
  const std::string_view instruction = rest.substr(blank + 2);
  if (instruction != msg::kStaffShortInstruction && instruction != msg::kStaffLongInstruction) return {};

  std::vector<StaffIssue> out;
  std::string_view lines = people;
  // The last line has no LF: substr then takes the rest, and the loop ends after adding its row.
  for (;;) {
    const size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    if (!line.starts_with(kLinePrefix)) return {};
    line.remove_prefix(kLinePrefix.size());
    const size_t marker = line.find(msg::kStaffMissingRole);
    if (marker == std::string_view::npos) return {};
    const std::string_view role = line.substr(marker + msg::kStaffMissingRole.size());
    bool known = false;
    // The whole rest of the line must equal a known role, so even a trailing blank rejects the
    // message.
    for (std::string_view r : kRoles) known = known || role == r;
    if (!known) return {};
    const size_t split = role.find(msg::kStaffFor);
    out.push_back(StaffIssue{.name = std::string(trim(line.substr(0, marker))),
                             .role = std::string(role.substr(0, split)),
                             .action = std::string(role.substr(split + msg::kStaffFor.size()))});
    if (lf == std::string_view::npos) break;
    lines.remove_prefix(lf + 1);
  }
  return out;
}

json::Array staffIssuesJSON(const std::vector<StaffIssue>& issues) {
  json::Array out;
  for (const auto& i : issues) out.push_back(i.toJSON());
  return out;
}

}  // namespace molvex::pelorin
