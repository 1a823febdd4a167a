// The pieces of "sendOtherData" that need no peer: the selection of the
// page, the laboratory's rows and their fingerprints, the FGIS card forms
// and the reading of a form save reply. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {

inline constexpr std::string_view kOtherVerification = "verification";
inline constexpr std::string_view kOtherVocation = "vocation";
inline constexpr size_t kOtherListLimit = 1'000;

// The records chosen on the page, per kind in the order of first
// appearance; repeats count once.
struct OtherSelection {
  std::vector<int32_t> verifications;
  std::vector<int32_t> vocations;
  size_t total() const { return verifications.size() + vocations.size(); }
};
Result<OtherSelection> otherSelection(const json::Value* list);

// One record of the laboratory server.
struct OtherRow {
  int64_t ID = 0;
  json::Value FID;     // a number here stands for the double it reads as
  std::string Number;  // "nsvid"
  std::string Start;   // "v_start"
  std::string End;     // "v_end"
  std::string Reason;  // exact number text, "" when absent
  bool reasonValid = true;

  std::string fingerprint() const;
};

// The text a value is compared and parsed by: a string unchanged; a number
// as the shortest plain decimal of its double (no exponent); else "".
std::string otherScalar(const json::Value* v);
// The same, with numbers kept as their exact text (FGIS cards).
std::string otherExactScalar(const json::Value* v);

// One row; kind decides whether "reason" must be a number.
Result<OtherRow> decodeOtherRow(const json::Value& v, std::string_view kind);
// The reply's "res": a list of rows or an object whose members are rows.
Result<std::vector<OtherRow>> decodeOtherRows(const json::Value* res, std::string_view kind);

// A base-10 integer of the type's range (sign and leading zeros allowed).
std::optional<int64_t> otherInt64(std::string_view text);
std::optional<int32_t> otherInt32(std::string_view text);
// DD.MM.YYYY, a real calendar day; the days since a fixed origin.
std::optional<int64_t> otherDate(std::string_view text);
// Both dates valid and end not before start.
bool otherPeriod(std::string_view start, std::string_view end);

// Card cells and blocks.
const json::Value* otherCell(const json::Value& row, std::string_view key);
std::string otherCellText(const json::Value& row, std::string_view key);
// The rows of a block; nothing when the block is not valid.
std::optional<json::Array> otherFormRows(const json::Value& card, std::string_view key);

struct OtherMatch {
  bool found = false;
  bool conflict = false;
};
OtherMatch otherFindVerification(const json::Array& documents, const OtherRow& row);
bool otherContainsDocuments(const json::Array& after, const json::Array& before);

json::Array otherBlock(std::string_view alias, const json::Array& rows, std::initializer_list<std::string_view> cells);
Result<json::Value> otherVerificationForm(const json::Value& card, const json::Array& documents, const OtherRow& row,
                                          int32_t cardID);
json::Value otherAbsenceForm(const OtherRow& row, int64_t reason);
// Compact, sorted keys, "<", ">", "&" escaped.
std::string otherFormJSON(const json::Value& form);

// The FGIS refusal of a save; matched anywhere in a chain with is().
extern const Error ErrOtherRejection;
Error otherRejection(const std::string& caption);

// The verdict on a form save reply: success, or the error to report.
// caption is already cleaned.
Result<void> otherSaveVerdict(const json::Value& reply);

}  // namespace molvex::pelorin
