/*
 * Turns laboratory addresses into FGIS address structures. updateAddresses collects the requested
 * ids, fetches their city, street and house parts from the laboratory server, passes them one at a
 * time to a Resolver and saves the results together in one write. The Resolver needs its country
 * and region list read before the first resolve, since each result copies the one and is matched
 * against the other. resolve walks from region down to house, using each found id as the parent of
 * the next search, and format then builds the text. An object that is not found is a normal
 * outcome; a failed lookup ends the command before the save.
 */
#include "pelorin/fgis/fias_address.h"

#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "base/text.h"
#include "pelorin/fgis/directory_values.h"
#include "pelorin/fgis/equipment_import.h"
#include "pelorin/session/session.h"

namespace molvex::pelorin {
namespace {

constexpr const char* kSyncRoute = "laboratory/fgis/sync";
constexpr const char* kCountryRoute = "nsi/api/oksm/643/get";
constexpr const char* kObjectsRoute = "nsi/api/fiasAddrobj/get";
constexpr const char* kHousesRoute = "nsi/api/fiasHouse/get";
// The levels go into an exact "aolevel" filter, so an object registered at another level counts as
// not found.
constexpr int kLevelRegion = 1;
constexpr int kLevelArea = 3;
constexpr int kLevelCity = 4;
constexpr int kLevelSettlement = 6;
constexpr int kLevelStreet = 7;
// Rows are matched by id on this side, so a list cut short by the limit would make an existing
// region or house look missing.
constexpr int kAllRows = 999'999'999;
constexpr int kObjectRows = 200;

const char* const kObjectFields[] = {"id",        "offname",    "actStatus", "aolevel", "parentId",
                                     "shortname", "regionCode", "masterId",  "postcode"};

// Strict on purpose of the "ok" checks: a number 1 or a string "true" does not count, just a JSON
// true.
bool isTrue(const json::Value* v) { return v != nullptr && v->isBool() && v->asBool(); }
// An empty string counts as set; an absent key and null do not.
bool isSet(const json::Value* v) { return v != nullptr && !v->isNull(); }
bool truthy(const json::Value* v) { return directoryTruthy(v); }

// The result refers into v, or to one shared empty object, so it must not outlive the value it was
// taken from.
const json::Object& objectOf(const json::Value* v) {
  static const json::Object empty;
  return v != nullptr && v->isObject() ? v->asObject() : empty;
}

std::string text(const json::Object& o, std::string_view key) { return fiasText(o.find(key)); }

// "shortname offname"
std::string fiasName(const json::Object& o) { return text(o, "shortname") + " " + text(o, "offname"); }

json::Object filter(std::string name, std::string operation, json::Value value) {
  return json::Object{{"name", std::move(name)}, {"operation", std::move(operation)}, {"value", std::move(value)}};
}

json::Array objectFields() {
  json::Array a;
  for (const char* f : kObjectFields) a.emplace_back(f);
  return a;
}

// One address of the laboratory server.
struct AddressSource {
  json::Object city;
  json::Object street;
  json::Object house;
};

// What one address resolves to; empty objects were not found.
struct AddressResult {
  std::string date;
  json::Object country;
  // At most one of district and city is filled, and locality needs one of them.
  json::Object region, district, city, locality, street, house;
  std::string full;
  json::Value postcode = "";
  json::Value unique;
  // 1 for a matched house whose postcode has at least five bytes, 99 for an address taken whole
  // from "uni_address", otherwise 0.
  int actual = 0;
  // Set when a settlement was named but not found; format may put it into the text, and it has no
  // key of its own in the JSON.
  std::string settlement;

  json::Value toJSON() const {
    // An object that was not found is saved as null rather than as an empty object.
    auto orNull = [](const json::Object& o) { return o.empty() ? json::Value() : json::Value(o); };
    return json::Object{
        {"dup", date},
        {"idCodeOksm", country},
        {"idSubject", orNull(region)},
        {"idDistrict", orNull(district)},
        {"idCity", orNull(city)},
        {"idLocality", orNull(locality)},
        {"idStreet", orNull(street)},
        {"idHouse", orNull(house)},
        {"fullAddress", full},
        {"postcode", postcode},
        {"uniqueAddress", unique},
        {"actual", actual},
    };
  }
};

// The command's date, taken once: "dup" and the house validity day.
struct CommandDate {
  std::string iso;    // YYYY-MM-DD
  std::string today;  // DD.MM.YYYY
};

CommandDate commandDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char iso[16];
  char today[16];
  std::strftime(iso, sizeof iso, "%Y-%m-%d", &tm);
  std::strftime(today, sizeof today, "%d.%m.%Y", &tm);
  return {iso, today};
}

// The first row whose id has the wanted text.
std::optional<json::Object> fiasMatch(const json::Array& rows, const json::Value* wanted) {
  if (!truthy(wanted)) return std::nullopt;
  std::string id = fiasText(wanted);
  // A wanted value without a text (an object, a list) names no row.
  if (id.empty()) return std::nullopt;
  // Ids are compared as text, so a number 42 in a row matches a wanted "42". The check above
  // matters here: a row without an id also gives an empty text and would match an empty wanted id.
  for (const json::Value& row : rows) {
    if (row.isObject() && fiasText(row.find("id")) == id) return row.asObject();
  }
  return std::nullopt;
}

// Holds what the addresses of one command share. The context and session are kept by reference and
// must outlive it; call readCountry and readRegions before resolve.
class Resolver {
 public:
  Resolver(const Context& ctx, Session& session, CommandDate date)
      : ctx_(ctx), session_(session), date_(std::move(date)) {}

  Result<void> readCountry() {
    json::Value reply;
    json::Value body = json::Object{};
    MX_CHECK(session_.FGIS(ctx_, "POST", kCountryRoute, &body, &reply, nullptr, Session::Repeat::Yes));  // reads
    const json::Object& c = objectOf(&reply);
    if (!truthy(c.find("id")) || truthy(c.find("error")) || truthy(c.find("mvError")))
      return fail(kAddressNoCountry, ErrorKind::Invalid);
    country_ = c;
    // The id is saved as text whichever way FGIS sent it: a number 12 becomes "12". c still points
    // into reply, so changing country_ does not disturb it.
    country_.set("id", fiasText(c.find("id")));
    return {};
  }

  Result<void> readRegions() {
    json::Value query = json::Object{
        {"attrs", json::Array{filter("aolevel", "=", kLevelRegion), filter("parentId", "in", json::Array{}),
                              filter("actStatus", "in", json::Array{1}), filter("offname", "like", "")}},
        {"fields", objectFields()},
        {"limit", kAllRows},
        {"sort", "offname"},
    };
    regions_ = MX_TRY(list(kObjectsRoute, query));
    return {};
  }

  // Fails just when a lookup request fails or its reply is malformed. Whatever is not found stays
  // empty in the result, and format still runs.
  Result<AddressResult> resolve(const AddressSource& src) {
    AddressResult r;
    r.date = date_.iso;
    r.country = country_;
    // The region needs no request: it is matched in the list read beforehand, and fiasMatch
    // returns a copy, so the changes below leave regions_ intact for the next address.
    if (auto region = fiasMatch(regions_, src.city.find("region_fias_id"))) {
      r.region = std::move(*region);
      if (truthy(r.region.find("regionCode"))) r.region.set("regionCode", fiasText(r.region.find("regionCode")));
    }
    // Without a region there is no parent to search under, and an address given as "uni_address"
    // is used as it stands, so both skip the lookups.
    if (!r.region.empty() && !truthy(src.house.find("uni_address"))) MX_CHECK(resolveObjects(src, r));
    format(src, r);
    return r;
  }

 private:
  Result<json::Array> list(const char* route, const json::Value& query) {
    json::Value reply;
    MX_CHECK(session_.FGIS(ctx_, "POST", route, &query, &reply, nullptr, Session::Repeat::Yes));  // a query
    const json::Object& o = objectOf(&reply);
    const json::Value* items = o.find("items");
    // An empty "items" array passes and means nothing was found. A missing or non-array one is an
    // error, which keeps a broken reply from being saved as a missing address.
    if (items == nullptr || !items->isArray() || truthy(o.find("error")) || truthy(o.find("mvError")))
      return fail(kAddressNoObjects, ErrorKind::Invalid);
    return items->asArray();
  }

  // An empty optional means the reply was good but held no row with the wanted id; a failed
  // request comes back as an error. The match looks no further than the kObjectRows rows asked
  // for.
  Result<std::optional<json::Object>> findObject(int level, const json::Value& parent, const json::Value* wanted,
                                                 json::Array columns) {
    json::Value query = json::Object{
        {"attrs", json::Array{filter("aolevel", "=", level), filter("parentId", "in", json::Array{parent}),
                              filter("actStatus", "in", json::Array{1})}},
        {"columns", std::move(columns)},
        {"fields", objectFields()},
        {"limit", kObjectRows},
        {"sort", "offname"},
    };
    json::Array rows = MX_TRY(list(kObjectsRoute, query));
    return fiasMatch(rows, wanted);
  }

  Result<void> resolveHouse(const json::Value& parent, const AddressSource& src, AddressResult& r) {
    // The two ranges together keep houses valid today: started on or before it and ending on or
    // after it.
    json::Value query = json::Object{
        {"attrs", json::Array{filter("parentId", "in", json::Array{parent}),
                              filter("startDate", "between", json::Array{"01.01.0001", date_.today}),
                              filter("endDate", "between", json::Array{date_.today, "01.01.2999"})}},
        {"limit", kAllRows},
    };
    json::Array rows = MX_TRY(list(kHousesRoute, query));
    if (auto house = fiasMatch(rows, src.house.find("house_fias_id"))) {
      r.house = std::move(*house);
      // Provisional: format sets it back to 0 when the house has no postcode of at least five
      // bytes.
      r.actual = 1;
    }
    return {};
  }

  static json::Value idOf(const json::Object& o) {
    const json::Value* id = o.find("id");
    return id != nullptr ? *id : json::Value();
  }

  // Stops at the first given level that is not found and leaves the lower ones empty, which still
  // counts as success. For a federal city the city id equals the region id, so neither area nor
  // city is looked up, the settlement step is skipped and the street is searched directly under
  // the region.
  Result<void> resolveObjects(const AddressSource& src, AddressResult& r) {
    json::Value parent = idOf(r.region);
    const json::Value* areaID = src.city.find("area_fias_id");
    const json::Value* cityID = src.city.find("city_fias_id");
    bool areaGiven = truthy(areaID);
    // A city that is the region itself (a federal city) is not looked up.
    bool cityGiven = truthy(cityID) && fiasText(cityID) != fiasText(r.region.find("id"));
    bool areaFound = false;
    bool cityFound = false;
    if (areaGiven) {
      auto area = MX_TRY(findObject(kLevelArea, parent, areaID, {}));
      if (!area) return {};
      r.district = std::move(*area);
      // Read from r.district, as the row has just been moved there. idOf returns a copy, so parent
      // does not depend on the object it came from.
      parent = idOf(r.district);
      areaFound = true;
    } else if (cityGiven) {
      auto city = MX_TRY(findObject(kLevelCity, parent, cityID, {}));
      if (!city) return {};
      r.city = std::move(*city);
      parent = idOf(r.city);
      cityFound = true;
    }
    const json::Value* settlementID = src.city.find("settlement_fias_id");
    bool settlementGiven = truthy(settlementID);
    if ((areaFound || cityFound) && settlementGiven) {
      auto locality = MX_TRY(findObject(kLevelSettlement, parent, settlementID, {}));
      if (!locality) {
        json::Value type(text(src.city, "settlement_type"));
        // The lookup ends here, so the name is kept as text for format to place before the street
        // and house.
        if (truthy(&type)) r.settlement = fiasSettlementText(type.asString(), text(src.city, "settlement"));
        return {};
      }
      r.locality = std::move(*locality);
      parent = idOf(r.locality);
    }
    // Here the house hangs directly on the area. The street lookup is skipped, so r.street stays
    // empty and format falls back on "street_with_type".
    if (areaFound && !settlementGiven) return resolveHouse(parent, src, r);

    // The name just narrows the rows FGIS returns; the street is still chosen by its
    // "street_fias_id".
    const json::Value* search = src.street.find("street");
    json::Array columns{json::Object{{"names", json::Array{"shortname", "offname"}},
                                     {"search", search != nullptr ? *search : json::Value()}}};
    auto street = MX_TRY(findObject(kLevelStreet, parent, src.street.find("street_fias_id"), std::move(columns)));
    if (!street) return {};
    r.street = std::move(*street);
    return resolveHouse(idOf(r.street), src, r);
  }

  // Builds the full address from found objects, while rest gathers the pieces known just from the
  // laboratory. Those pieces go to both "uniqueAddress" and the end of the full text when the
  // house gives no usable postcode.
  static void format(const AddressSource& src, AddressResult& r) {
    r.full = text(r.country, "shortName");
    bool regionNamed = isSet(r.region.find("offname")) && isSet(r.region.find("shortname"));
    if (const json::Value* uni = src.house.find("uni_address"); truthy(uni)) {
      if (regionNamed) r.full += ", " + fiasName(r.region);
      r.unique = *uni;
      r.actual = 99;
      r.full += ", " + fiasText(uni);
      // Returns before the postcode step, which would otherwise reset actual from 99 to 0.
      return;
    }
    std::vector<std::string> rest;
    if (isSet(r.country.find("shortName")) && regionNamed) {
      r.full += ", " + fiasName(r.region);
      for (const json::Object* o : {&r.district, &r.city, &r.locality, &r.street})
        if (isSet(o->find("offname"))) r.full += ", " + fiasName(*o);
      if (!isSet(r.street.find("offname")) && truthy(src.street.find("street_with_type")))
        rest.push_back(text(src.street, "street_with_type"));
      const json::Value* houseName = r.house.find("name");
      if (isSet(r.house.find("FDM-56112"))) {
        std::string number = toLowerSimple(text(r.house, "FDM-56112"));
        // Commas separate the parts of the full address, so the number drops its own: "д. 5, к. 2"
        // becomes "д. 5 к. 2".
        std::erase(number, ',');
        r.full += ", " + number;
      } else if (isSet(houseName) && !(houseName->isString() && houseName->asString().empty())) {
        r.full += ", " + text(src.house, "house_type_full") + " " + text(src.house, "house");
        if (truthy(src.house.find("block_type_full")))
          r.full += " " + text(src.house, "block_type_full") + " " + text(src.house, "block");
      } else {
        // Empty parts are skipped without leaving double spaces: "дом", "5", "корпус", "2" give
        // "дом 5 корпус 2". This goes to rest, since no FIAS house backs it.
        std::string parts;
        for (const char* key : {"house_type_full", "house", "block_type_full", "block"}) {
          if (!truthy(src.house.find(key))) continue;
          if (!parts.empty()) parts += " ";
          parts += text(src.house, key);
        }
        // An address without house parts adds nothing, not an empty piece.
        std::string trimmed(trimSpace(parts));
        if (!trimmed.empty()) rest.push_back(std::move(trimmed));
      }
    }

    std::string postcode = text(r.house, "postcode");
    // The length is in bytes. A house that was not found gives an empty text and lands here too.
    if (postcode.size() < 5) {
      r.actual = 0;
      if (!rest.empty()) {
        // The settlement goes first to keep the order from large to small: "с. Речное" before "ул
        // Мира" and "дом 5" gives "с. Речное, ул Мира, дом 5". With rest empty it is not added.
        if (!r.settlement.empty()) rest.insert(rest.begin(), r.settlement);
        std::string joined;
        for (const std::string& piece : rest) {
          if (!joined.empty()) joined += ", ";
          joined += piece;
        }
        r.unique = joined;
        r.full += ", " + joined;
      }
      // A text longer than four bytes proves the key is present, so find can be dereferenced.
      if (text(src.house, "postal_code").size() > 4) r.postcode = *src.house.find("postal_code");
    } else {
      r.postcode = *r.house.find("postcode");
      r.full = postcode + ", " + r.full;
    }
  }

  const Context& ctx_;
  Session& session_;
  CommandDate date_;
  json::Object country_;
  json::Array regions_;
};

Message editMessage(const json::Value& messID, std::string mess) {
  return Message{{"cmd", "editMessage"}, {"messID", messID}, {"mess", std::move(mess)}};
}

}  // namespace

std::string fiasText(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->isString()) return v->asString();
  // The number's own text is used, so a long id keeps its digits instead of being rounded through
  // a double.
  if (v->isNumber()) return v->asNumber().text;
  return {};
}

std::string fiasSettlementText(const std::string& type, const std::string& name) {
  std::string out = type;
  char32_t last = 0;
  // UTF-8 characters differ in length, so the last one is found by decoding from the start. "с"
  // with "Речное" gives "с. Речное"; "СНТ" and "д." get no extra dot, since their last characters
  // have no other upper case.
  for (size_t pos = 0; pos < type.size();) {
    Rune r = decodeRune(type, pos);
    if (r.len == 0) break;
    last = r.cp;
    pos += r.len;
  }
  if (last != 0 && static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(last))) != last) out += ".";
  return out + " " + name;
}

Result<void> updateAddresses(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit) {
  // Ids in order of first appearance; a repeated id keeps its place and
  // sends the later element.
  json::Object ids;
  if (const json::Value* list = command.find("list"); list != nullptr && list->isArray()) {
    for (const json::Value& v : list->asArray())
      if (auto id = directoryPositiveID(&v)) ids.set(std::to_string(*id), v);
  }
  // Elements without a positive id were skipped above, so a list of nothing but those ends here,
  // before any request or progress message.
  if (ids.empty()) return fail(kAddressNoList, ErrorKind::Invalid);
  const json::Value* messIDp = command.find("messID");
  const json::Value messID = messIDp != nullptr ? *messIDp : json::Value();
  emit(editMessage(messID, "Подготовка ... "));

  json::Value request = json::Object{{"action", "get_address"}, {"list", ids}};
  json::Value reply;
  MX_CHECK(session.Molvex(ctx, kSyncRoute, &request, &reply, nullptr, Session::Repeat::Yes));  // reads
  const json::Value* res = reply.find("res");
  if (!isTrue(reply.find("ok")) || res == nullptr || !res->isObject() || res->asObject().empty())
    return fail(kAddressNoInfo, ErrorKind::Invalid);
  const json::Object& sources = res->asObject();

  Resolver resolver(ctx, session, commandDate());
  MX_CHECK(resolver.readCountry());
  MX_CHECK(resolver.readRegions());

  // Progress counts the requested addresses the laboratory returned.
  int64_t returned = 0;
  // Counted up front so that the last address reaches the full count even when the laboratory left
  // some ids out.
  for (const auto& [key, value] : ids)
    if (sources.contains(key)) ++returned;
  json::Object results;
  int64_t resolved = 0;
  // Walking the requested ids rather than the reply keeps the requested order and ignores
  // addresses nobody asked for.
  for (const auto& [key, value] : ids) {
    const json::Value* s = sources.find(key);
    if (s == nullptr) continue;
    AddressSource src{objectOf(s->find("city")), objectOf(s->find("street")), objectOf(s->find("house"))};
    AddressResult r = MX_TRY(resolver.resolve(src));
    results.set(key, r.toJSON());
    ++resolved;
    Message m = editMessage(messID, "Готово " + std::to_string(resolved) + " из " + std::to_string(returned));
    // returned is at least 1 here, since this address was itself counted, so the percentage has no
    // zero divisor.
    m.set("proc", roundedPercent(resolved, returned));
    emit(m);
  }
  if (results.empty()) return fail(kAddressNoInfo, ErrorKind::Invalid);

  emit(editMessage(messID,
                   "Готово " + std::to_string(resolved) + " из " + std::to_string(returned) + ". Запись данных"));
  json::Value save = json::Object{{"action", "save_address"}, {"data", std::move(results)}};
  json::Value saved;
  MX_CHECK(session.Molvex(ctx, kSyncRoute, &save, &saved));  // a write: sent once
  const json::Value* savedRes = saved.find("res");
  if (!isTrue(saved.find("ok")) || savedRes == nullptr || !savedRes->isObject() || savedRes->asObject().empty())
    return fail(kAddressNotSaved, ErrorKind::Invalid);
  // The page gets the laboratory's own reply to the save, not the structures built here.
  emit(Message{{"cmd", "updAddress"}, {"list", *savedRes}});

  Message end = editMessage(messID, "Завершено");
  end.set("proc", 100);
  end.set("ico", "fas fa-check-circle fa-lg");
  // The final message carries either "nextFunc" or "hide", not both.
  const json::Value* next = command.find("next");
  if (next != nullptr && next->isString() && next->asString() == "sendProt")
    end.set("nextFunc", "sendProt");
  else
    end.set("hide", 5000);
  emit(end);
  return {};
}

}  // namespace molvex::pelorin
