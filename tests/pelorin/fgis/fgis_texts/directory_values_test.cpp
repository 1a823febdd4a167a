#include "pelorin/fgis/directory_values.h"

#include <gtest/gtest.h>

#include "pelorin/fgis/lab_texts.h"
#include "pelorin/wire/message.h"

namespace molvex::pelorin {
namespace {

json::Value parsed(std::string_view text) {
  auto v = decodeJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(DirectoryValues, Truthy) {
  struct Case {
    const char* json;
    bool want;
  } cases[] = {
      {"null", false}, {"false", false}, {"0", false},        {"0.0", false},  {"-0", false},  {"0e5", false},
      {"\"\"", false}, {"\"0\"", false}, {"{}", false},       {"[]", false},   {"true", true}, {"1", true},
      {"-0.5", true},  {"\"00\"", true}, {"\"false\"", true}, {"\" \"", true}, {"[0]", true},  {"{\"a\":0}", true},
  };
  for (const auto& c : cases) {
    json::Value v = parsed(c.json);
    EXPECT_EQ(directoryTruthy(&v), c.want) << c.json;
  }
  EXPECT_FALSE(directoryTruthy(nullptr));
}

TEST(DirectoryValues, PositiveID) {
  struct Case {
    const char* json;
    std::optional<int32_t> want;
  } cases[] = {
      {"1", 1},
      {"\"2147483647\"", 2147483647},
      {"2147483647", 2147483647},
      {"\"42\"", 42},
      {"0", std::nullopt},
      {"\"0\"", std::nullopt},
      {"\"012\"", std::nullopt},
      {"\"+5\"", std::nullopt},
      {"-5", std::nullopt},
      {"\"2147483648\"", std::nullopt},
      {"2147483648", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\" 12\"", std::nullopt},
      {"\"12345678901\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    json::Value v = parsed(c.json);
    EXPECT_EQ(directoryPositiveID(&v), c.want) << c.json;
  }
  EXPECT_EQ(directoryPositiveID(nullptr), std::nullopt);
}

TEST(DirectoryValues, RequestID) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"\"abcd-123\"", "abcd-123"},
      {"\"A_b-C_d-E_f\"", "A_b-C_d-E_f"},
      {"\"abc1234\"", ""},    // 7 characters
      {"\"abcd 1234\"", ""},  // a blank
      {"\"абвгдежзи\"", ""},  // not ASCII
      {"12345678", ""},       // a number, not a text
      {"null", ""},
  };
  for (const auto& c : cases) {
    json::Value v = parsed(c.json);
    EXPECT_EQ(directoryRequestID(&v), c.want) << c.json;
  }
  json::Value eighty(std::string(80, 'a')), eightyOne(std::string(81, 'a'));
  EXPECT_EQ(directoryRequestID(&eighty), std::string(80, 'a'));
  EXPECT_EQ(directoryRequestID(&eightyOne), "");
}

TEST(LaboratoryText, Check) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"Протокол не готов к отправке", true},
      {std::string(1'024, 'a'), true},
      {std::string(1'025, 'a'), false},
      {"", false},
      {"a<b", false},
      {"a>b", false},
      {"a&b", false},
      {"a\"b", false},
      {"a'b", false},
      {"строка\nдве", false},
      {"строка\rдве", false},
      {"табуляция\tдопустима", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equipmentImportMessage(c.text), c.want) << c.text;
    EXPECT_EQ(laboratoryText(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace molvex::pelorin
