/*
 * Parses and builds the data that the record transfer needs, without any requests of its own.
 * Selection strings and laboratory rows are checked and decoded into OtherRow, whose fingerprint
 * later identifies the exact contents sent. For a verification, the card's documents are searched
 * for the row, the card is rebuilt as a save form with one more document, and the same document
 * helpers judge the card after the save. An absence gets a small form of its own. Finally
 * otherSaveVerdict sorts the save reply into success, refusal or not confirmed.
 */
#include "pelorin/fgis/other_data_rows.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"
#include "pelorin/fgis/fgis_errors.h"
#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

// The order matters: otherVerificationForm pairs these keys by index with type, number, start and
// end. otherContainsDocuments compares the same four cells.
constexpr std::string_view kDocKeys[] = {"docType", "docNumber", "docDate", "docEndDate"};

// Follows the JSON number grammar, so "-1.5e3" matches while "007", "+5" and ".5" do not. The
// static is built once, on first use.
const RE2& jsonNumber() {
  static const RE2 re(R"re(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)re");
  return re;
}

// A number kept as text: a JSON number, or a string holding one.
std::optional<std::string> numberText(const json::Value& v) {
  if (v.isNumber()) return v.asNumber().text;
  if (v.isString() && RE2::FullMatch(v.asString(), jsonNumber())) return v.asString();
  return std::nullopt;
}

// Absent and null both read as an empty string. A number is an error, not converted, so a row
// never carries text the laboratory did not send.
Result<std::string> plainText(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->isNull()) return std::string();
  if (!v->isString()) return fail(msg::kOtherRowsBadList, ErrorKind::Invalid);
  return v->asString();
}

// Keeps a member in the form as null where the card has no value, instead of leaving the key out.
json::Value valueOrNull(const json::Value* v) { return v != nullptr ? *v : json::Value(); }

json::Object field(std::string alias, json::Value value) {
  return json::Object{{"alias", std::move(alias)}, {"value", std::move(value)}};
}

}  // namespace

const Error ErrOtherRejection("ФГИС отклонила сохранение");

// Derived from ErrOtherRejection, not built anew, because send and submitVerification recognise a
// refusal with is().
Error otherRejection(const std::string& caption) {
  if (caption.empty()) return ErrOtherRejection.withText(ErrOtherRejection.text());
  return ErrOtherRejection.withText(ErrOtherRejection.text() + ". " + caption);
}

// Takes 1 to kOtherListLimit strings such as "verification-12". One malformed element refuses the
// whole list, so nothing is transferred from a partly understood selection.
Result<OtherSelection> otherSelection(const json::Value* list) {
  if (list == nullptr || !list->isArray() || list->asArray().empty() || list->asArray().size() > kOtherListLimit)
    return fail(msg::kOtherRowsBadSelection, ErrorKind::Invalid);
  OtherSelection sel;
  // The flag is part of the key, because "verification-5" and "vocation-5" are different records
  // with the same number.
  std::set<std::pair<bool, int32_t>> seen;
  for (const json::Value& el : list->asArray()) {
    if (!el.isString()) return fail(msg::kOtherRowsBadSelectionID, ErrorKind::Invalid);
    std::string_view s = el.asString();
    // Splits at the first dash. "vocation--5" leaves "-5", which parses but is refused as less
    // than 1.
    size_t dash = s.find('-');
    if (dash == std::string_view::npos) return fail(msg::kOtherRowsBadSelectionID, ErrorKind::Invalid);
    std::string_view kind = s.substr(0, dash);
    bool verification = kind == kOtherVerification;
    if (!verification && kind != kOtherVocation) return fail(msg::kOtherRowsBadSelectionID, ErrorKind::Invalid);
    std::optional<int32_t> n = otherInt32(s.substr(dash + 1));
    if (!n || *n < 1) return fail(msg::kOtherRowsBadSelectionID, ErrorKind::Invalid);
    // Compares parsed numbers, not text: "verification-007" after "verification-7" is a repeat and
    // is skipped.
    if (!seen.insert({verification, *n}).second) continue;
    (verification ? sel.verifications : sel.vocations).push_back(*n);
  }
  return sel;
}

// The sign is taken off by hand because from_chars does not accept a "+". The digits are read as
// an unsigned magnitude, which has room for the one negative value whose positive counterpart does
// not fit int64.
std::optional<int64_t> otherInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Leaves digits only, so a second sign as in "--5" or a space is refused here.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Fails when the digits exceed even uint64, for example 20 nines.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
    // For "-9223372036854775808" the magnitude is INT64_MAX + 1. Casting and negating it would not
    // work in int64, so INT64_MIN is returned directly.
    return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<int32_t> otherInt32(std::string_view text) {
  std::optional<int64_t> n = otherInt64(text);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*n);
}

// The length and both dots are checked first, so the fixed digit positions below are within the
// text. "1.03.2024" is refused for its length and "29.02.2023" because that year has no such day.
std::optional<int64_t> otherDate(std::string_view t) {
  if (t.size() != 10 || t[2] != '.' || t[5] != '.') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto d = digits(0, 2), m = digits(3, 2), y = digits(6, 4);
  if (!d || !m || !y || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  int limit = kDays[*m - 1] + (*m == 2 && leap ? 1 : 0);
  if (*d > limit) return std::nullopt;
  // Days from civil (proleptic Gregorian).
  int64_t yy = *y - (*m <= 2 ? 1 : 0);
  // January and February count towards the year before, which puts the leap day at the end of the
  // counted year. Year 0000 is accepted, so yy can be -1; the -399 makes the division round down,
  // giving era -1 and yoe 399.
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  // Months run from March as 0 to February as 11. For 01.01.1970, yy is 1969, era 4, yoe 369, mp
  // 10 and doy 306. doe is then 134685 + 92 - 3 + 306 = 135080, and the result 4 * 146097 + 135080
  // = 719468.
  int64_t mp = (*m + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + *d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

// A period of a single day is valid, as the end may equal the start.
bool otherPeriod(std::string_view start, std::string_view end) {
  auto a = otherDate(start), b = otherDate(end);
  return a && b && *b >= *a;
}

std::string otherExactScalar(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->isString()) return v->asString();
  if (v->isNumber()) return v->asNumber().text;
  return {};
}

// Makes different spellings of a number equal: 12, 12.0 and 1.2e1 all give "12". This lets the
// card id be parsed as an integer and keeps the fingerprint stable when only the spelling changes.
std::string otherScalar(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->isString()) return v->asString();
  if (!v->isNumber()) return {};
  std::optional<double> d = v->toDouble();
  if (!d || !std::isfinite(*d)) return v->asNumber().text;
  // Fixed notation can be long: over 300 digits before the point for the largest doubles and over
  // 320 after it for the smallest. Should the conversion still fail, the number's own text is
  // used.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
  if (ec != std::errc()) return v->asNumber().text;
  return std::string(buf, end);
}

// Each field is quoted, so a "|" inside one cannot be taken for the separator. The ID is left out,
// as receipts are already stored under it. The journal keeps this hash, so changing the format or
// the fields would make send refuse rows that have an open receipt.
std::string OtherRow::fingerprint() const {
  std::string text = goQuote(otherScalar(&FID)) + "|" + goQuote(Number) + "|" + goQuote(Start) + "|" + goQuote(End) +
                     "|" + goQuote(Reason);
  return sha256Hex(text);
}

Result<OtherRow> decodeOtherRow(const json::Value& v, std::string_view kind) {
  if (!v.isObject()) return fail(msg::kOtherRowsBadList, ErrorKind::Invalid);
  const json::Object& o = v.asObject();
  OtherRow row;
  // A missing "fid" is no error here: FID stays null, reads as empty text, and send reports the
  // row as not mapped. A number too large for a double, such as 1e999, is refused at once.
  if (const json::Value* fid = o.find("fid")) {
    if (fid->isNumber()) {
      std::optional<double> d = fid->toDouble();
      if (!d || !std::isfinite(*d)) return fail(msg::kOtherRowsBadList, ErrorKind::Invalid);
    }
    row.FID = *fid;
  }
  row.Number = MX_TRY(plainText(o, "nsvid"));
  row.Start = MX_TRY(plainText(o, "v_start"));
  row.End = MX_TRY(plainText(o, "v_end"));
  // Absent, null and an empty string all mean "no reason" and leave Reason empty.
  if (const json::Value* reason = o.find("reason");
      reason != nullptr && !reason->isNull() && !(reason->isString() && reason->asString().empty())) {
    // Keeps the number exactly as written. "1.5" passes here and is refused later by
    // submitAbsence, which needs a positive integer.
    if (std::optional<std::string> t = numberText(*reason)) {
      row.Reason = *t;
    } else if (kind == kOtherVocation) {
      return fail(msg::kOtherRowsBadList, ErrorKind::Invalid);
    } else {
      row.reasonValid = false;  // verifications do not use it
    }
  }
  // The id may be a number or a string but must be written as a plain integer: 5 and "5" pass, 5.0
  // and "05" do not.
  const json::Value* id = o.find("id");
  std::optional<std::string> idText = id != nullptr ? numberText(*id) : std::nullopt;
  std::optional<int64_t> n = idText ? otherInt64(*idText) : std::nullopt;
  if (!n || *n <= 0) return fail(msg::kOtherRowsBadRowID, ErrorKind::Invalid);
  row.ID = *n;
  return row;
}

// One bad row fails the whole list, in either form. An array passes the row's own error on, while
// an object reports the general list error. An empty array or object gives no rows and is valid.
Result<std::vector<OtherRow>> decodeOtherRows(const json::Value* res, std::string_view kind) {
  if (res == nullptr) return fail(msg::kOtherRowsNoList, ErrorKind::Invalid);
  std::vector<OtherRow> rows;
  if (res->isArray()) {
    for (const json::Value& el : res->asArray()) rows.push_back(MX_TRY(decodeOtherRow(el, kind)));
    return rows;
  }
  if (!res->isObject()) return fail(msg::kOtherRowsBadList, ErrorKind::Invalid);
  // The member names are ignored; a row is identified by its own "id".
  for (const auto& [name, el] : res->asObject()) {
    auto row = decodeOtherRow(el, kind);
    if (!row) return fail(msg::kOtherRowsBadList, ErrorKind::Invalid);
    rows.push_back(std::move(*row));
  }
  return rows;
}

// A cell is an object with a "value" member. Null is returned when the cell or its value is
// missing, so callers cannot tell these apart.
const json::Value* otherCell(const json::Value& row, std::string_view key) {
  const json::Value* cell = row.find(key);
  if (cell == nullptr || !cell->isObject()) return nullptr;
  return cell->find("value");
}

std::string otherCellText(const json::Value& row, std::string_view key) {
  return otherExactScalar(otherCell(row, key));
}

// An empty list is a valid block and differs from nullopt. That keeps a card without documents
// apart from one that could not be understood. A single row that is not an object invalidates the
// block.
std::optional<json::Array> otherFormRows(const json::Value& card, std::string_view key) {
  const json::Value* block = card.find(key);
  if (block == nullptr || !block->isObject()) return std::nullopt;
  const json::Value* data = block->find("data");
  if (data == nullptr || !data->isArray()) return std::nullopt;
  for (const json::Value& el : data->asArray())
    if (!el.isObject()) return std::nullopt;
  return data->asArray();
}

// The document number is the key. A document with the same number but another type, other dates or
// no positive id is a conflict, even if an exact match stands beside it. Two exact matches
// conflict as well, so found means exactly one. No document with the number gives neither flag.
OtherMatch otherFindVerification(const json::Array& documents, const OtherRow& row) {
  int matches = 0;
  for (const json::Value& doc : documents) {
    if (otherCellText(doc, "docNumber") != row.Number) continue;
    std::optional<int64_t> id = otherInt64(otherCellText(doc, "id"));
    bool same = id && *id > 0 && otherCellText(doc, "docType") == "1" && otherCellText(doc, "docDate") == row.Start &&
                otherCellText(doc, "docEndDate") == row.End;
    // Returns at once, since no later document can undo a conflict.
    if (!same) return {false, true};
    ++matches;
  }
  return {matches == 1, matches > 1};
}

// Extra documents in after are allowed, which is how the newly added one passes. Order does not
// matter, because rows are paired by id.
bool otherContainsDocuments(const json::Array& after, const json::Array& before) {
  std::map<std::string, const json::Value*> index;
  for (const json::Value& doc : after) index[otherCellText(doc, "id")] = &doc;
  for (const json::Value& doc : before) {
    std::string id = otherCellText(doc, "id");
    // Without an id the document cannot be found again, so the list cannot be called unchanged.
    if (id.empty()) return false;
    auto it = index.find(id);
    if (it == index.end()) return false;
    for (std::string_view key : kDocKeys)
      if (otherCellText(*it->second, key) != otherCellText(doc, key)) return false;
  }
  return true;
}

// Rebuilds card rows in the form's shape and keeps only the cells named. The alias carries the
// position: cell "docDate" of the second row under "equipment-0-checkDocuments" becomes
// "equipment-0-checkDocuments-1-docDate".
json::Array otherBlock(std::string_view alias, const json::Array& rows, std::initializer_list<std::string_view> cells) {
  json::Array out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Value& row = rows[i];
    json::Object value;
    for (std::string_view cell : cells)
      value.set(std::string(cell), field(std::string(alias) + "-" + std::to_string(i) + "-" + std::string(cell),
                                         valueOrNull(otherCell(row, cell))));
    // An existing row keeps its id; a row without one gets -1, the same id the newly added
    // document carries.
    const json::Value* id = otherCell(row, "id");
    out.push_back(json::Object{
        {"alias", std::string(alias)}, {"id", id != nullptr ? *id : json::Value(-1)}, {"value", std::move(value)}});
  }
  return out;
}

// Carries the card over in full, not just the new document. A listed field missing from the card
// is therefore an error: sending it as null could wipe something the reader failed to understand.
Result<json::Value> otherVerificationForm(const json::Value& card, const json::Array& documents, const OtherRow& row,
                                          int32_t cardID) {
  static constexpr std::string_view kFields[] = {
      "equipmentType", "equipmentName",      "equipmentTypeName",    "statusId",       "gosRegCheckbox",
      "gosRegNumber",  "countryId",          "manufacturerName",     "productionDate", "factoryNumber",
      "inventoryNum",  "ownershipRight",     "installPlaceCheckbox", "installPlace",   "note",
      "productParams", "unessentialMetBlock"};
  const std::string prefix = "equipment-0-";
  json::Object value;
  auto cellOf = [&](std::string_view name) -> Result<const json::Object*> {
    const json::Value* cell = card.find(name);
    if (cell == nullptr || !cell->isObject())
      return fail(msg::kOtherRowsCardField + std::string(name), ErrorKind::Invalid);
    return &cell->asObject();
  };
  for (std::string_view name : kFields) {
    const json::Object* cell = MX_TRY(cellOf(name));
    json::Value v = valueOrNull(cell->find("value"));
    // Sent as an integer whatever form the card has it in: "15" becomes 15, and null, blank or
    // non-integer text becomes 0.
    if (name == "installPlace") v = json::Value(static_cast<long long>(otherInt64(otherExactScalar(&v)).value_or(0)));
    json::Object member = field(prefix + std::string(name), std::move(v));
    if (name == "equipmentType") member.set("isDisabled", valueOrNull(cell->find("isDisabled")));
    value.set(std::string(name), std::move(member));
  }
  // These two take a list, so the single value is wrapped, and an absent one becomes a list
  // holding null.
  for (std::string_view name : {"equipmentPhoto", "scanCopyDocument"}) {
    const json::Object* cell = MX_TRY(cellOf(name));
    value.set(std::string(name), field(prefix + std::string(name), json::Array{valueOrNull(cell->find("value"))}));
  }
  std::optional<json::Array> exploitation = otherFormRows(card, "exploitationBlock");
  std::optional<json::Array> characteristics = otherFormRows(card, "metrologicalCharacteristics");
  if (!exploitation || !characteristics) return fail(msg::kOtherRowsBadBlocks, ErrorKind::Invalid);
  value.set("exploitationBlock",
            otherBlock("equipment-0-exploitationBlock", *exploitation, {"dateIn", "dateOut", "expEndReason"}));
  value.set("metrologicalCharacteristics", otherBlock("equipment-0-metrologicalCharacteristics", *characteristics,
                                                      {"caption", "measureRange", "accuracy"}));
  const std::string docs = "equipment-0-checkDocuments";
  json::Array list = otherBlock(docs, documents, {"docType", "docNumber", "docDate", "docEndDate"});
  // The new document takes the next free position. With two existing documents at 0 and 1 its
  // number has the alias "equipment-0-checkDocuments-2-docNumber".
  const std::string k = std::to_string(documents.size());
  json::Object fresh;
  const std::string texts[] = {"1", row.Number, row.Start, row.End};
  for (size_t i = 0; i < 4; ++i)
    fresh.set(std::string(kDocKeys[i]), field(docs + "-" + k + "-" + std::string(kDocKeys[i]), texts[i]));
  list.push_back(json::Object{{"id", -1}, {"value", std::move(fresh)}});
  value.set("checkDocuments", field(docs, std::move(list)));
  json::Object equipment{{"id", static_cast<long long>(cardID)}, {"alias", "equipment"}, {"value", std::move(value)}};
  return json::Value(json::Object{{"equipment", json::Array{std::move(equipment)}}});
}

// The reason arrives already parsed, because submitAbsence has refused anything but a positive
// integer. The dates go out as the row's own text, which send has checked with otherPeriod.
json::Value otherAbsenceForm(const OtherRow& row, int64_t reason) {
  json::Object value{
      {"absenceDateFrom", field("absence-0-absenceDateFrom", row.Start)},
      {"absenceDateTo", field("absence-0-absenceDateTo", row.End)},
      {"reasonAbsence", field("absence-0-reasonAbsence", static_cast<long long>(reason))},
      {"absenceReasonFile", field("absence-0-absenceReasonFile", nullptr)},
      {"alias", "absence"},
  };
  json::Object absence{{"id", -1}, {"alias", "absence"}, {"value", std::move(value)}};
  return json::Object{{"absence", json::Array{std::move(absence)}}};
}

std::string otherFormJSON(const json::Value& form) { return json::write(form, {.escapeHTML = true, .sortKeys = true}); }

// Decides what happens to the receipt in send. Success leads to "confirmed", a refusal removes the
// receipt for an absence, and anything unclear keeps it pending.
Result<void> otherSaveVerdict(const json::Value& reply) {
  const json::Value* data = reply.find("data");
  // Trimmed and lowercased, so " Success " reads as "success". Without "data" the status is empty
  // and the top-level "ok" decides.
  std::string status = asciiLower(trimSpace(data != nullptr ? otherExactScalar(data->find("status")) : ""));
  const json::Value* captionValue = data != nullptr ? data->find("caption") : nullptr;
  // Captions are FGIS text: cleaned like every FGIS error before display.
  std::string caption = fgisReadableError(captionValue);
  // Only the status "fail" becomes an ErrOtherRejection. It is tested first, so an "ok": true
  // beside it changes nothing.
  if (status == "fail") return fail(otherRejection(caption));
  const json::Value* error = reply.find("error");
  const json::Value* ok = reply.find("ok");
  bool errorTrue = error != nullptr && error->isBool() && error->asBool();
  // A bare "ok": true counts only when there is no status. With a status such as "processing" the
  // reply is not a success.
  bool okTrue = ok != nullptr && ok->isBool() && ok->asBool();
  // A reply that says "error": true is never a success, whatever else it says.
  if (!errorTrue && (status == "success" || status == "ok" || (okTrue && status.empty()))) return {};
  return fail(caption.empty() ? std::string(msg::kOtherNotConfirmed)
                              : std::string(msg::kOtherNotConfirmed) + ". " + caption);
}

}  // namespace molvex::pelorin
