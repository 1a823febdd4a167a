/*
 * Turns the outcome of a protocol batch into a short Russian explanation. protocolNoticeDetails
 * either joins count sentences or passes the only result to shortProtocolReason, which summarises
 * staff issues or takes the message as it is, tidies the quotes, puts a subject in front and cuts
 * the line to the limit. All lengths are counted in decoded characters, because Cyrillic letters
 * take two bytes in UTF-8 and a byte count would halve the room.
 */
#include "pelorin/fgis/batch_notices.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

// Steps by the decoded length of each character, so "№ 5" counts as 3 although it holds 5 bytes.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); pos += decodeRune(s, pos).len) ++n;
  return n;
}

// Cuts on a character boundary, so a multi-byte letter is not split. The result is a view into s
// and must not outlive it.
std::string_view firstChars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += decodeRune(s, pos).len;
  return s.substr(0, pos);
}

// Pieces of s split at Unicode white space and at the given ASCII or
// multi-byte separators.
std::vector<std::string> words(std::string_view s) {
  // Compared as whole characters, since "«" and "»" take two bytes each. A hyphen is not listed,
  // so "id-5" stays one word.
  static constexpr std::array<std::string_view, 11> kSeparators = {"(", ")", "[", "]", ",", ":",
                                                                   ";", ".", "!", "«", "»"};
  std::vector<std::string> out;
  std::string cur;
  for (size_t pos = 0; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    std::string_view ch = s.substr(pos, r.len);
    // Malformed bytes are not tested as white space and stay in the current word.
    bool sep =
        (r.valid && isUnicodeSpace(r.cp)) || std::find(kSeparators.begin(), kSeparators.end(), ch) != kSeparators.end();
    if (sep) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(ch);
    }
    pos += r.len;
  }
  // The last word has no separator after it to push it out.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = decodeRune(s, start);
    // Stops at a malformed tail as well: there the step back may not have found the start of one
    // whole character.
    if (r.len != s.size() - start || !r.valid || !isUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

}  // namespace

// Quote pairs are replaced before single marks, otherwise no pair would be left to match: «ООО
// "Луч" 5"» becomes «ООО «Луч» 5”».
std::string protocolNoticeText(std::string_view value) {
  static const RE2 noticeQuotePairs(R"re("([^"]*)")re");
  std::string s = collapseSpace(value);
  RE2::GlobalReplace(&s, noticeQuotePairs, "«\\1»");
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"')
      out += "”";
    else if (c == '\'')
      out += "’";
    else
      out += c;
  }
  return out;
}

// Looks for the id as a whole word right after one of the listed words: "ID: 42" splits into "id"
// and "42" and matches 42, while 421 does not. An empty id cannot match, as words() drops empty
// pieces.
bool protocolReasonUsesID(std::string_view reason, std::string_view id) {
  static constexpr std::array<std::string_view, 5> kBefore = {"id", "фгис", "записи", "запись", "протокола"};
  std::vector<std::string> ws = words(toLowerSimple(reason));
  for (size_t i = 1; i < ws.size(); ++i)
    if (ws[i] == id && std::find(kBefore.begin(), kBefore.end(), ws[i - 1]) != kBefore.end()) return true;
  return false;
}

std::string protocolNoticeSubject(const Message& result, std::string_view reason, size_t available) {
  std::string id = sessionText(result, "id");
  std::string number = sessionText(result, "protocolNumber");
  const json::Value* op = result.find("operation");
  std::string record = op != nullptr && op->isString() && op->asString() == "sendProt" ? "Протокол" : "Запись ФГИС";
  if (!number.empty()) record += " № " + protocolNoticeText(number);
  bool showID = !id.empty();
  // The 2 counts the ". " after the record. The ID is left out only when the whole line fits and
  // the reason already gives it; in a line about to be cut, the reason's copy could be lost.
  if (showID && chars(record) + 2 + chars(reason) <= available && protocolReasonUsesID(reason, id)) showID = false;
  // With number 7 and ID 42 this gives "Протокол № 7 (ID 42). ", without a number "Протокол ID 42.
  // ". With neither, the reason stands alone.
  if (showID) return number.empty() ? record + " ID " + id + ". " : record + " (ID " + id + "). ";
  return number.empty() ? std::string() : record + ". ";
}

// Groups issues by person in order of first appearance and lists each role once. Issues without a
// name share one entry.
std::string staffRolesSummary(const std::vector<StaffIssue>& issues) {
  std::vector<std::pair<std::string, std::vector<std::string>>> people;
  for (const StaffIssue& issue : issues) {
    std::string name = issue.name.empty() || issue.name == "--" ? std::string(msg::kNoticeNoName) : issue.name;
    auto it = std::find_if(people.begin(), people.end(), [&](const auto& p) { return p.first == name; });
    if (it == people.end()) {
      people.push_back({name, {}});
      it = std::prev(people.end());
    }
    if (std::find(it->second.begin(), it->second.end(), issue.role) == it->second.end())
      it->second.push_back(issue.role);
  }
  std::string out;
  for (const auto& [name, roles] : people) {
    if (!out.empty()) out += ", ";
    out += name + " (" + (roles.size() == 1 ? "нет связи с ролью" : "нет связи с ролями") + " ";
    for (size_t i = 0; i < roles.size(); ++i) {
      if (i > 0) out += ", ";
      out += "«" + roles[i] + "»";
    }
    out += ")";
  }
  return out;
}

std::string shortProtocolReason(const Message& result) {
  std::string message = sessionText(result, "message");
  std::string reason;
  std::string tail;
  std::vector<StaffIssue> issues = parseStaffIssues(message);
  if (!issues.empty()) {
    reason = staffRolesSummary(issues) + ".";
    tail = msg::kNoticeStaffTail;
  } else {
    reason = message;
  }
  reason = protocolNoticeText(reason);
  // The subtraction is unsigned, so the tail has to stay shorter than the limit.
  std::string line = protocolNoticeSubject(result, reason, kProtocolNoticeLimit - chars(tail)) + reason;
  if (chars(line) + chars(tail) <= kProtocolNoticeLimit) return line + tail;
  // A plain message gets a tail only once it must be cut, which is why the fit was tested without
  // one.
  if (tail.empty()) tail = msg::kNoticeShortenedTail;
  // The 1 reserves room for the ellipsis: a 40-character tail leaves 159 characters of the line.
  // Trimming keeps a space from standing before the ellipsis.
  std::string out(trimEnd(firstChars(line, kProtocolNoticeLimit - 1 - chars(tail))));
  out += "…";
  out += tail;
  return out;
}

std::string protocolNoticeDetails(const Message* single, int failed, int uncertain, int legacyAcks, int skipped) {
  if (single != nullptr) return shortProtocolReason(*single);
  // When failures are the only problem, a fixed sentence replaces the counts.
  if (failed > 0 && uncertain == 0 && legacyAcks == 0 && skipped == 0) return std::string(msg::kNoticeOnlyFailures);
  std::string out;
  auto sentence = [&](std::string s) {
    if (!out.empty()) out += ' ';
    out += s;
  };
  if (failed > 0) sentence("Ошибок: " + std::to_string(failed) + ".");
  if (uncertain > 0) sentence("Не подтверждено: " + std::to_string(uncertain) + ".");
  if (legacyAcks > 0) sentence("Без квитанции Molvex: " + std::to_string(legacyAcks) + ".");
  if (skipped > 0) sentence("Пропущено: " + std::to_string(skipped) + ".");
  sentence(std::string(msg::kNoticeClosing));
  return out;
}

}  // namespace molvex::pelorin
