/*
 * Checks how address records are built from the laboratory's sources and FGIS data, from two small
 * text helpers up to the whole updateAddresses command. The Addresses fixture scripts the
 * laboratory's two replies, sources and then save confirmation, so labHolds has to come before
 * run. Results are read back from three places: the save request in the laboratory's log, the
 * queries in the FGIS log, and the messages collected through emit. The failure tests compare the
 * error text and make sure no updAddress message goes out.
 */
#include "pelorin/fgis/fias_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_fixture.h"

namespace molvex::pelorin {
namespace {

// A lower-case type gets a dot ("п" gives "п."), unless it already ends in one ("пос." stays
// single). Upper-case types such as "ДНП" and "СНТ-2" are left bare.
TEST(FiasSettlementText, DotAfterALowerCaseType) {
  EXPECT_EQ(fiasSettlementText("п", "Лесной"), "п. Лесной");
  EXPECT_EQ(fiasSettlementText("ДНП", "Ромашка"), "ДНП Ромашка");
  EXPECT_EQ(fiasSettlementText("снт", "Заря"), "снт. Заря");
  EXPECT_EQ(fiasSettlementText("пос.", "Заря"), "пос. Заря");
  EXPECT_EQ(fiasSettlementText("СНТ-2", "Заря"), "СНТ-2 Заря");
}

// A number keeps its written form, "16.0" and not "16", and spaces around a text survive.
// Booleans, arrays and a null pointer give an empty text.
TEST(FiasText, ScalarsOnly) {
  json::Value number = json::Number{"16.0"};
  json::Value text = " г ";
  json::Value boolean = true;
  json::Value list = json::Array{"a"};
  EXPECT_EQ(fiasText(&number), "16.0");
  EXPECT_EQ(fiasText(&text), " г ");
  EXPECT_EQ(fiasText(&boolean), "");
  EXPECT_EQ(fiasText(&list), "");
  EXPECT_EQ(fiasText(nullptr), "");
}

class Addresses : public DirectoryPeers {
 protected:
  // The laboratory answers get_address with sources (a JSON object text)
  // and confirms the save.
  void labHolds(const std::string& sources, const std::string& saved = R"({"ok":true,"res":{"1":"ok"}})") {
    // Both requests go to the same path, so order tells them apart: times 1 uses this rule up on
    // get_address, and the save then falls to the second rule. A failed ASSERT here leaves only
    // labHolds, not the calling test.
    ASSERT_TRUE(lab_->script(R"({"method":"POST","path":"*/laboratory/fgis/sync","times":1,"body":{"ok":true,"res":)" +
                             sources + "}}"));
    ASSERT_TRUE(lab_->script(R"({"method":"POST","path":"*/laboratory/fgis/sync","body":)" + saved + "}"));
  }
  Result<void> run(const std::string& command) {
    return updateAddresses(Context::background(), *session_, object(command), emit());
  }
  // The "data" of the save request, or null when nothing was saved.
  json::Value savedData() {
    for (const auto& r : requests(*lab_, "/laboratory/fgis/sync")) {
      json::Value b = body(r);
      // The get_address request is in the same log under the same path, so the action in the body
      // has to pick out the save.
      if (sessionText(b.find("action")) == "save_address") return *b.find("data");
    }
    return {};
  }
};

struct AddressCase {
  const char* id;
  const char* source;
  const char* full;
  const char* postcode;
  int actual;
  const char* unique;  // nullptr: null
};

// All ten cases go through one command, so the test also covers what is shared between addresses:
// country, region list, progress messages and a single save. Only the cases with actual 1 (2, 3
// and 7) expect the postcode at the head of the full address; in cases 4, 6, 8 and 10 it is filled
// but stays out of the text.
TEST_F(Addresses, SourcesToStructures) {
  // In case 1 uni_address replaces everything after the region and its postal code is dropped.
  // Unresolved parts are written from the source and repeated in uniqueAddress: case 4 joins "п.
  // Лесной", "ул Новая" and "дом 4". Case 5 ignores block 0 and the four-digit "1430". Case 7
  // gives only a house id, so "д. 7 корп. 2" comes from FGIS. In case 8 the region isn't found,
  // which leaves "Россия" without the street, though 101000 is kept.
  const AddressCase cases[] = {
      {"1",
       R"({"city":{"region_fias_id":"r-mo"},"street":{},"house":{"uni_address":"Особый адрес, 1","postal_code":"143000"}})",
       "Россия, обл Московская, Особый адрес, 1", "", 99, "Особый адрес, 1"},
      {"2",
       R"({"city":{"region_fias_id":"r-msk","city_fias_id":"r-msk"},"street":{"street":"Тверская","street_fias_id":"st-tver"},)"
       R"("house":{"house_fias_id":"h-tver-1","house_type_full":"дом","house":"1"}})",
       "125009, Россия, г Москва, ул Тверская, дом 1", "125009", 1, nullptr},
      {"3",
       R"({"city":{"region_fias_id":"r-mo","area_fias_id":"a-odin","city_fias_id":"c-zel"},"street":{"street_fias_id":"st-tver"},)"
       R"("house":{"house_fias_id":"h-odin-3","house_type_full":"дом","house":"3"}})",
       "143000, Россия, обл Московская, р-н Одинцовский, дом 3", "143000", 1, nullptr},
      {"4",
       R"({"city":{"region_fias_id":"r-mo","area_fias_id":"a-odin","settlement_fias_id":"s-none","settlement_type":"п",)"
       R"("settlement":"Лесной"},"street":{"street":"Новая","street_with_type":"ул Новая"},)"
       R"("house":{"house_type_full":"дом","house":"4","postal_code":"143005"}})",
       "Россия, обл Московская, р-н Одинцовский, п. Лесной, ул Новая, дом 4", "143005", 0,
       "п. Лесной, ул Новая, дом 4"},
      {"5",
       R"({"city":{"region_fias_id":"r-mo","area_fias_id":"a-odin","settlement_fias_id":"s-none","settlement_type":"ДНП",)"
       R"("settlement":"Ромашка"},"street":{},"house":{"house":"12","block":0,"postal_code":"1430"}})",
       "Россия, обл Московская, р-н Одинцовский, ДНП Ромашка, 12", "", 0, "ДНП Ромашка, 12"},
      {"6",
       R"({"city":{"region_fias_id":"r-tat","city_fias_id":"c-kzn"},"street":{"street":"Баумана","street_fias_id":"st-bau"},)"
       R"("house":{"house_fias_id":"h-bau-5","house_type_full":"д","house":"5","block_type_full":"корп","block":"2",)"
       R"("postal_code":420111}})",
       "Россия, Респ Татарстан, г Казань, ул Баумана, д 5 корп 2", "420111", 0, nullptr},
      {"7",
       R"({"city":{"region_fias_id":"r-mo","area_fias_id":"a-odin","settlement_fias_id":"s-gorki"},)"
       R"("street":{"street":"Лесная","street_fias_id":"st-les"},"house":{"house_fias_id":"h-les-7"}})",
       "143001, Россия, обл Московская, р-н Одинцовский, п Горки-2, ул Лесная, д. 7 корп. 2", "143001", 1, nullptr},
      {"8",
       R"({"city":{"region_fias_id":"r-none"},"street":{"street_with_type":"ул Новая"},"house":{"postal_code":"101000"}})",
       "Россия", "101000", 0, nullptr},
      {"9", R"({"city":{"region_fias_id":"r-none"},"house":{"postal_code":"1010"}})", "Россия", "", 0, nullptr},
      {"10",
       R"({"city":{"region_fias_id":"r-tat","city_fias_id":"c-kzn"},"street":{"street":"Кремлёвская","street_fias_id":"st-none",)"
       R"("street_with_type":"ул Кремлёвская"},"house":{"house_type_full":"д","house":"2","postal_code":"420008"}})",
       "Россия, Респ Татарстан, г Казань, ул Кремлёвская, д 2", "420008", 0, "ул Кремлёвская, д 2"},
  };
  // A string longer than its opening bracket already has an entry and needs a comma. Ids are
  // quoted as keys in the sources but bare numbers in the list.
  std::string sources = "{";
  std::string list = "[";
  for (const auto& c : cases) {
    sources += std::string(sources.size() > 1 ? "," : "") + "\"" + c.id + "\":" + c.source;
    list += std::string(list.size() > 1 ? "," : "") + c.id;
  }
  labHolds(sources + "}");
  auto r = run(R"({"cmd":"updateAddress","messID":"m-1","list":)" + list + "]}");
  ASSERT_TRUE(r) << r.error().text();

  json::Value data = savedData();
  ASSERT_TRUE(data.isObject());
  ASSERT_EQ(data.asObject().size(), std::size(cases));
  for (const auto& c : cases) {
    const json::Value* got = data.find(c.id);
    ASSERT_NE(got, nullptr) << c.id;
    EXPECT_EQ(sessionText(got->find("fullAddress")), c.full) << c.id;
    EXPECT_EQ(sessionText(got->find("postcode")), c.postcode) << c.id;
    EXPECT_EQ(sessionText(got->find("actual")), std::to_string(c.actual)) << c.id;
    // The key has to be present with a JSON null; leaving it out isn't the same.
    if (c.unique == nullptr) {
      EXPECT_TRUE(got->find("uniqueAddress")->isNull()) << c.id;
    } else {
      EXPECT_EQ(sessionText(got->find("uniqueAddress")), c.unique) << c.id;
    }
  }
  // Objects are kept whole; the region code and the country id become texts.
  const json::Value* moscow = data.find("2");
  EXPECT_EQ(wireJSON(*moscow->find("idSubject")),
            R"({"actStatus":1,"aolevel":1,"id":"r-msk","offname":"Москва","parentId":null,"postcode":null,)"
            R"("regionCode":"77","shortname":"г"})");
  EXPECT_EQ(wireJSON(*moscow->find("idCodeOksm")),
            R"({"fullName":"Российская Федерация","id":"643","shortName":"Россия"})");
  // Case 2 gives r-msk as both region and city, so it fills idSubject alone and "г Москва" appears
  // once in the address.
  EXPECT_TRUE(moscow->find("idCity")->isNull());
  EXPECT_EQ(sessionText(moscow->find("idHouse")->find("id")), "h-tver-1");
  EXPECT_TRUE(data.find("3")->find("idCity")->isNull());
  EXPECT_TRUE(data.find("3")->find("idStreet")->isNull());
  EXPECT_TRUE(data.find("1")->find("idDistrict")->isNull());
  // The postcode keeps its JSON type.
  EXPECT_TRUE(data.find("3")->find("postcode")->isNumber());
  // The loop above compares texts, where 420111 and "420111" look alike, so the type needs its own
  // check.
  EXPECT_TRUE(data.find("6")->find("postcode")->isNumber());

  // One country and one region list for the whole command.
  EXPECT_EQ(requests(*fgis_, "/nsi/api/oksm/643/get").size(), 1u);
  // The region query is recognised by its huge limit; a street query asks for 200.
  size_t regionQueries = 0;
  for (const auto& q : requests(*fgis_, "/nsi/api/fiasAddrobj/get"))
    if (wireJSON(body(q)).find(R"("limit":999999999)") != std::string::npos) ++regionQueries;
  EXPECT_EQ(regionQueries, 1u);

  // The date of the check and the houses' validity day are the same day.
  std::string dup = sessionText(data.find("2")->find("dup"));
  // The day is taken from the saved data, not the clock, so a run across midnight can't break the
  // comparison. The length check protects the substr calls, which turn yyyy-mm-dd into dd.mm.yyyy.
  ASSERT_EQ(dup.size(), 10u);
  std::string today = dup.substr(8, 2) + "." + dup.substr(5, 2) + "." + dup.substr(0, 4);
  auto houses = requests(*fgis_, "/nsi/api/fiasHouse/get");
  ASSERT_FALSE(houses.empty());
  // The first house query belongs to case 2, as case 1 names no house. A house counts as valid
  // when it starts no later than today and ends no earlier.
  EXPECT_EQ(wireJSON(body(houses[0])), R"({"attrs":[{"name":"parentId","operation":"in","value":["st-tver"]},)"
                                       R"({"name":"startDate","operation":"between","value":["01.01.0001",")" +
                                           today + R"("]},{"name":"endDate","operation":"between","value":[")" + today +
                                           R"(","01.01.2999"]}],"limit":999999999})");

  auto updated = sentAs("updAddress");
  ASSERT_EQ(updated.size(), 1u);
  // The list is the res of the save reply passed on, which is why it holds one id and not ten.
  EXPECT_EQ(wireJSON(updated[0]), R"({"cmd":"updAddress","list":{"1":"ok"}})");
  auto edits = sentAs("editMessage");
  // One preparation message, ten progress messages, then the saving and the final one make 13, at
  // indexes 0 to 12. The percentage is done out of total: 1 of 10 gives 10.
  ASSERT_EQ(edits.size(), 1 + std::size(cases) + 2);
  EXPECT_EQ(wireJSON(edits[0]), R"({"cmd":"editMessage","mess":"Подготовка ... ","messID":"m-1"})");
  EXPECT_EQ(wireJSON(edits[1]), R"({"cmd":"editMessage","mess":"Готово 1 из 10","messID":"m-1","proc":10})");
  EXPECT_EQ(wireJSON(edits[11]), R"({"cmd":"editMessage","mess":"Готово 10 из 10. Запись данных","messID":"m-1"})");
  EXPECT_EQ(wireJSON(edits[12]), R"({"cmd":"editMessage","hide":5000,"ico":"fas fa-check-circle fa-lg",)"
                                 R"("mess":"Завершено","messID":"m-1","proc":100})");
}

// With the city equal to the region, no city query is sent and the street is searched directly
// under r-msk. Bodies are compared as whole texts, so an added attribute or a changed key order
// fails the test.
TEST_F(Addresses, StreetQueryUnderTheFederalCity) {
  labHolds(R"({"2":{"city":{"region_fias_id":"r-msk","city_fias_id":"r-msk"},"street":{"street":"Тверская",)"
           R"("street_fias_id":"st-tver"},"house":{}}})");
  ASSERT_TRUE(run(R"({"list":[2]})"));
  auto objects = requests(*fgis_, "/nsi/api/fiasAddrobj/get");
  ASSERT_EQ(objects.size(), 2u);  // the regions, then the street
  EXPECT_EQ(
      wireJSON(body(objects[0])),
      R"({"attrs":[{"name":"aolevel","operation":"=","value":1},{"name":"parentId","operation":"in","value":[]},)"
      R"({"name":"actStatus","operation":"in","value":[1]},{"name":"offname","operation":"like","value":""}],)"
      R"("fields":["id","offname","actStatus","aolevel","parentId","shortname","regionCode","masterId","postcode"],)"
      R"("limit":999999999,"sort":"offname"})");
  EXPECT_EQ(
      wireJSON(body(objects[1])),
      R"({"attrs":[{"name":"aolevel","operation":"=","value":7},{"name":"parentId","operation":"in","value":["r-msk"]},)"
      R"({"name":"actStatus","operation":"in","value":[1]}],)"
      R"("columns":[{"names":["shortname","offname"],"search":"Тверская"}],)"
      R"("fields":["id","offname","actStatus","aolevel","parentId","shortname","regionCode","masterId","postcode"],)"
      R"("limit":200,"sort":"offname"})");
}

TEST_F(Addresses, OnlyPositiveIDsAreAsked) {
  // Each entry is refused: zero, negative, one above the 32-bit signed maximum, leading zero,
  // object, plus sign, fraction. With none left, the command stops before any request or message.
  auto r = run(R"({"list":[0,-5,2147483648,"012",{},"+5",1.0]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kAddressNoList);
  EXPECT_TRUE(requests(*lab_, "/laboratory/").empty());
  EXPECT_TRUE(sent_.empty());

  labHolds(R"({"12":{"city":{"region_fias_id":"r-none"}}})");
  // 12 and "12" fall on the same key and the later one, the string, stays. Address 7 is asked for
  // but not returned, so the total is 1 and the first progress message already shows 100.
  ASSERT_TRUE(run(R"({"list":[12,"12",7],"messID":5})"));
  auto asked = requests(*lab_, "/laboratory/fgis/sync");
  ASSERT_GE(asked.size(), 1u);
  EXPECT_EQ(wireJSON(body(asked[0])), R"({"action":"get_address","list":{"12":"12","7":7}})");
  // Only the returned address is counted and saved.
  EXPECT_EQ(wireJSON(sentAs("editMessage").at(1)),
            R"({"cmd":"editMessage","mess":"Готово 1 из 1","messID":5,"proc":100})");
  json::Value data = savedData();
  ASSERT_TRUE(data.isObject());
  EXPECT_EQ(data.asObject().size(), 1u);
}

// When next is given, the final message carries nextFunc in place of the hide delay that ends a
// plain run.
TEST_F(Addresses, ChainsIntoTheSend) {
  labHolds(R"({"1":{"city":{"region_fias_id":"r-none"}}})");
  ASSERT_TRUE(run(R"({"list":[1],"next":"sendProt","messID":"m"})"));
  EXPECT_EQ(
      wireJSON(sentAs("editMessage").back()),
      R"({"cmd":"editMessage","ico":"fas fa-check-circle fa-lg","mess":"Завершено","messID":"m","nextFunc":"sendProt","proc":100})");
}

TEST_F(Addresses, FailuresSaveNothing) {
  // The laboratory's ok must be the boolean true, not the text, and res must contain an id that
  // was asked for. An error mark in an FGIS reply counts even beside a valid items array. Bad JSON
  // and HTTP 500 surface with their own texts. The house case names a region and a street so that
  // the command gets as far as the house query.
  struct Case {
    const char* labRule;   // the get_address reply
    const char* fgisRule;  // an FGIS override, or nullptr
    const char* error;
  } cases[] = {
      {R"({"ok":false,"res":{"1":{}}})", nullptr, kAddressNoInfo},
      {R"({"ok":true,"res":{}})", nullptr, kAddressNoInfo},
      {R"({"ok":"true","res":{"1":{}}})", nullptr, kAddressNoInfo},
      {R"({"ok":true,"res":{"2":{}}})", nullptr, kAddressNoInfo},
      {R"({"ok":true,"res":{"1":{}}})",
       R"({"method":"POST","path":"/nsi/api/oksm/643/get","body":{"id":643,"error":true}})", kAddressNoCountry},
      {R"({"ok":true,"res":{"1":{}}})", R"({"method":"POST","path":"/nsi/api/oksm/643/get","body":{"id":0}})",
       kAddressNoCountry},
      {R"({"ok":true,"res":{"1":{}}})", R"({"method":"POST","path":"/nsi/api/fiasAddrobj/get","body":{"items":null}})",
       kAddressNoObjects},
      {R"({"ok":true,"res":{"1":{}}})",
       R"({"method":"POST","path":"/nsi/api/fiasAddrobj/get","body":{"items":[],"mvError":"x"}})", kAddressNoObjects},
      {R"({"ok":true,"res":{"1":{"city":{"region_fias_id":"r-msk"},"street":{"street_fias_id":"st-tver"}}}})",
       R"({"method":"POST","path":"/nsi/api/fiasHouse/get","body":{"error":true,"items":[]}})", kAddressNoObjects},
      {R"({"ok":true,"res":{"1":{}}})", R"({"method":"POST","path":"/nsi/api/oksm/643/get","raw":"<html>"})",
       "сервер вернул некорректный JSON"},
      {R"({"ok":true,"res":{"1":{}}})", R"({"method":"POST","path":"/nsi/api/oksm/643/get","status":500,"body":{}})",
       "Сервер вернул HTTP 500"},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole table, so rules, logs and messages of the previous case are
    // dropped here.
    lab_->clear();
    fgis_->clear();
    sent_.clear();
    // This rule has no times limit and would answer a save too, but savedData reads the request
    // log, so an attempted save would still show.
    ASSERT_TRUE(
        lab_->script(std::string(R"({"method":"POST","path":"*/laboratory/fgis/sync","body":)") + c.labRule + "}"));
    if (c.fgisRule != nullptr) {
      ASSERT_TRUE(fgis_->script(c.fgisRule));
    }
    auto r = run(R"({"list":[1]})");
    ASSERT_FALSE(r) << c.labRule << " " << (c.fgisRule ? c.fgisRule : "");
    EXPECT_EQ(r.error().text(), c.error) << c.labRule << " " << (c.fgisRule ? c.fgisRule : "");
    EXPECT_TRUE(savedData().isNull());
    EXPECT_TRUE(sentAs("updAddress").empty());
  }
}

// Here the save is sent, but the reply lacks either ok true or a filled res, so the command fails
// and updAddress is held back.
TEST_F(Addresses, AnUnconfirmedSave) {
  for (const char* saved : {R"({"ok":true,"res":{}})", R"({"ok":false,"res":{"1":1}})", R"({"ok":true})"}) {
    // The save rule of the previous pass has no times limit and could still match. The FGIS fake
    // gets no rules here, so it needs no clearing.
    lab_->clear();
    sent_.clear();
    labHolds(R"({"1":{"city":{"region_fias_id":"r-none"}}})", saved);
    auto r = run(R"({"list":[1]})");
    ASSERT_FALSE(r) << saved;
    EXPECT_EQ(r.error().text(), kAddressNotSaved) << saved;
    EXPECT_TRUE(sentAs("updAddress").empty());
  }
}

}  // namespace
}  // namespace molvex::pelorin
