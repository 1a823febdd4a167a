#include "pelorin/fgis/fgis_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "pelorin/wire/transport.h"
#include "platform/http/http.h"

namespace molvex::pelorin {
namespace {

Message obj(std::string_view text) {
  auto v = decodeJSON(text);
  EXPECT_TRUE(v && v->isObject()) << text;
  return v && v->isObject() ? v->asObject() : Message{};
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(FGISErrorText, BodiesToOneLine) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> opening;
    std::string want;
  } cases[] = {
      {"message then listed error with field and code",
       R"({"message":"x","errors":[{"field":"number","message":"Неверный номер","code":"E1"}]})",
       {"Ошибка проверки"},
       "Ошибка проверки. Неверный номер (поле number, код E1)"},
      {"field map of strings",
       R"({"fieldErrors":{"protocolDate":"Дата в будущем"}})",
       {},
       "Дата в будущем (поле protocolDate)"},
      {"private field gives its code only",
       R"({"errors":[{"field":"password","message":"Пароль неверный","code":"AUTH"}]})",
       {},
       "Код AUTH"},
      {"private loc element without code gives nothing",
       R"({"errors":[{"loc":["body","api_key"],"message":"плохой ключ"}]})",
       {},
       ""},
      {"loc list joined by dots",
       R"({"errors":[{"loc":["body","items",0,"name"],"msg":"обязательное поле"}]})",
       {},
       "обязательное поле (поле body.items.0.name)"},
      {"source pointer as field",
       R"({"errors":[{"source":{"pointer":"/data/name"},"detail":"пусто"}]})",
       {},
       "пусто (поле /data/name)"},
      {"html page as message gives nothing", R"({"errors":[{"message":"<!DOCTYPE html><html>x</html>"}]})", {}, ""},
      {"list of objects as text gives nothing", R"({"error":"[{\"a\":1}]"})", {}, ""},
      {"object text gives nothing", R"({"error":"{\"a\":1}"})", {}, ""},
      {"code alone", R"({"code":"NOT_FOUND"})", {}, "Код NOT_FOUND"},
      {"opaque code is dropped", R"({"code":"0123456789abcdef0123456789abcdef01"})", {}, ""},
      {"same text under two fields gives two lines",
       R"({"fieldErrors":{"a":"нужно","b":"нужно"}})",
       {},
       "нужно (поле a). нужно (поле b)"},
      {"same text without then with field gives one line",
       R"({"errors":["нужно",{"field":"f","message":"нужно"}]})",
       {},
       "нужно (поле f)"},
      {"same text with then without field keeps the field",
       R"({"errors":[{"field":"f","message":"нужно"},"нужно"]})",
       {},
       "нужно (поле f)"},
      {"metadata members of a field map are not walked", R"({"errors":{"status":"текст","value":"текст2"}})", {}, ""},
      {"private member name of a field map is not walked", R"({"errors":{"user_password":"плохо"}})", {}, ""},
      {"data member only when object", R"({"data":"не объект","errors":[]})", {}, ""},
      {"data object is walked", R"({"data":{"caption":"Подпись"}})", {}, "Подпись"},
      {"message of reply is not read without opening", R"({"message":"верхнее"})", {}, ""},
      {"error and msg read without opening", R"({"error":"e1","msg":"m1"})", {}, "e1. m1"},
      {"error and msg skipped with opening", R"({"error":"e1","msg":"m1"})", {"o"}, "o"},
      {"detail object walked", R"({"detail":{"title":"Заголовок"}})", {}, "Заголовок"},
      {"numbers and booleans give nothing", R"({"errors":[1,true,null]})", {}, ""},
      {"text keys win over code", R"({"errors":[{"code":"C","message":"сообщение"}]})", {}, "сообщение (код C)"},
      {"object with code but no text", R"({"errors":[{"code":"C","field":"f"}]})", {}, "Код C (поле f)"},
      {"private reply keeps only code", R"({"field":"token","message":"m","code":"X"})", {"o"}, "Код X"},
  };
  for (const auto& c : cases) EXPECT_EQ(fgisErrorText(obj(c.body), c.opening), c.want) << c.name;
}

TEST(FGISErrorText, Limits) {
  // Twelve distinct strings give eight lines.
  std::string list = R"({"errors":[)";
  for (int i = 0; i < 12; ++i) list += (i ? "," : "") + std::string("\"ошибка ") + std::to_string(i) + "\"";
  list += "]}";
  std::string line = fgisErrorText(obj(list));
  EXPECT_EQ(line, "ошибка 0. ошибка 1. ошибка 2. ошибка 3. ошибка 4. ошибка 5. ошибка 6. ошибка 7");

  // Depth: errors at level 1, each nested "errors" one more; level 6 is not read.
  auto nested = [](int levels) {
    std::string s = R"("глубоко")";
    for (int i = 0; i < levels; ++i) s = R"({"errors":)" + s + "}";
    return obj(s);
  };
  EXPECT_EQ(fgisErrorText(nested(5)), "глубоко");  // the string sits at depth 5
  EXPECT_EQ(fgisErrorText(nested(6)), "");         // depth 6

  // Values visited: 70 empty objects before the message use up the budget.
  std::string many = R"({"errors":[)";
  for (int i = 0; i < 70; ++i) many += "{},";
  many += R"("поздно"]})";
  EXPECT_EQ(fgisErrorText(obj(many)), "");

  // Field maps of more than 64 members are not walked.
  auto fieldMap = [](int n) {
    std::string s = R"({"errors":{)";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"f") + std::to_string(i) + "\":\"x\"";
    return obj(s + "}}");
  };
  EXPECT_NE(fgisErrorText(fieldMap(64)), "");
  EXPECT_EQ(fgisErrorText(fieldMap(65)), "");

  // A line of more than 1,500 characters: 1,499 characters and "…".
  std::string items = R"({"errors":[)";
  for (int i = 0; i < 5; ++i) items += (i ? "," : "") + std::string("\"") + std::to_string(i) + repeat("я", 380) + "\"";
  std::string longLine = fgisErrorText(obj(items + "]}"));
  EXPECT_EQ(chars(longLine), 1'500u);
  EXPECT_TRUE(longLine.ends_with("я…"));
}

TEST(FGISReadableError, Cleaning) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"trimmed and collapsed", "  Ошибка\n\tсохранения  ", "Ошибка сохранения"},
      {"stack trace line cut", "Ошибка сервера\n   at ru.fgis.Service.save(Service.java:42)\n", "Ошибка сервера"},
      {"java exception cut", "Сбой java.lang.IllegalStateException: x", "Сбой"},
      {"caused by cut", "Не сохранено Caused by: NPE", "Не сохранено"},
      {"token assignment cut", "Отказ доступа token=abc", "Отказ доступа"},
      {"password colon cut", "Логин верен, password: \"x\"", "Логин верен,"},
      {"cyrillic password cut", "Неверный ПАРОЛЬ: 123", "Неверный"},
      {"bearer cut", "Ошибка Bearer abcdef", "Ошибка"},
      {"short bearer kept", "Ошибка bearer ab", "Ошибка bearer ab"},
      {"basic cut", "Ошибка Basic dXNlcjpwYXNzd29yZA==", "Ошибка"},
      {"pem cut", "Ключ -----BEGIN RSA PRIVATE KEY-----\nMII", "Ключ"},
      {"hex run masked", "Запрос 0123456789abcdef0123456789abcdef01234567 не найден", "Запрос [скрыто] не найден"},
      {"jwt masked", "Сессия eyJhbGciOi.eyJzdWIiOi.sig истекла", "Сессия [скрыто] истекла"},
      {"url with query masked", "См. https://fgis.example/a?b=c здесь", "См. [скрыто] здесь"},
      {"url without query kept", "См. https://fgis.example/a здесь", "См. https://fgis.example/a здесь"},
      {"angle brackets replaced", "a <b> c", "a ‹b› c"},
      {"html page", "<html><body>500</body></html>", ""},
      {"doctype page", "  <!doctype html>", ""},
      {"object text", "{\"a\":1}", ""},
      {"list of objects", "[{\"a\":1}]", ""},
      {"list of strings kept", "[\"a\"]", "[\"a\"]"},
      {"empty", "   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fgisReadableError(std::string_view(c.in)), c.want) << c.name;

  json::Value number(5);
  EXPECT_EQ(fgisReadableError(&number), "");
  EXPECT_EQ(fgisReadableError(static_cast<const json::Value*>(nullptr)), "");
}

TEST(FGISReadableError, LongTexts) {
  std::string s500 = repeat("ж", 500);
  EXPECT_EQ(fgisUserText(std::string_view(s500)), repeat("ж", 400) + "…");
  EXPECT_EQ(fgisUserText(std::string_view(repeat("ж", 400))), repeat("ж", 400));

  // 8,192 bytes examined: a two-byte character cut at the end is dropped
  // and the text marked; the private tail after the cut is never seen.
  std::string big = "a" + repeat("ж", 5000);
  std::string r = fgisReadableError(std::string_view(big));
  EXPECT_EQ(r, "a" + repeat("ж", 399) + "…");
}

TEST(FGISSafeMeta, Shapes) {
  EXPECT_EQ(fgisSafeMeta(std::string_view("items[0].name")), "items[0].name");
  EXPECT_EQ(fgisSafeMeta(std::string_view("/data/~1x")), "/data/~1x");
  EXPECT_EQ(fgisSafeMeta(std::string_view("с пробелом")), "");
  EXPECT_EQ(fgisSafeMeta(std::string_view(repeat("a", 101))), "");
  EXPECT_EQ(fgisSafeMeta(std::string_view(repeat("A", 48))), "");
  EXPECT_TRUE(privateFGISField("api_key"));
  EXPECT_TRUE(privateFGISField("x-Auth.Token"));
  EXPECT_TRUE(privateFGISField("session/id"));
  EXPECT_TRUE(privateFGISField("debugInfo"));
  EXPECT_TRUE(privateFGISField("Пароль"));
  EXPECT_FALSE(privateFGISField("protocolNumber"));
}

TEST(FGISReplyDetail, Openings) {
  EXPECT_EQ(fgisReplyDetail(obj(R"({"data":{"caption":"Запись занята"}})")), "Запись занята");
  EXPECT_EQ(fgisReplyDetail(obj(R"({"message":"М","description":"Д"})")), "М. Д");
  EXPECT_EQ(fgisReplyDetail(obj(R"({"message":"М","description":"М"})")), "М");
  EXPECT_EQ(fgisReplyDetail(obj(R"({"title":"Т","code":"C1"})")), "Т (код C1)");
  EXPECT_EQ(fgisReplyDetail(obj(R"({"status":500})")), "");
}

TEST(FGISRequestDetail, Sources) {
  HTTPError he{422, obj(R"({"message":"Неверные данные"})")};
  Error httpErr = httpError(422);
  EXPECT_EQ(fgisRequestDetail(obj(R"({"message":"не то"})"), &httpErr, &he), "HTTP 422. Неверные данные");
  HTTPError empty{500, {}};
  Error e500 = httpError(500);
  EXPECT_EQ(fgisRequestDetail({}, &e500, &empty), "HTTP 500");
  Error other("соединение прервано");
  EXPECT_EQ(fgisRequestDetail(obj(R"({"message":"ответ"})"), &other), "ответ");
  EXPECT_EQ(fgisRequestDetail({}, &other), "соединение прервано");
  EXPECT_EQ(fgisRequestDetail({}, nullptr), "");
}

TEST(ProtocolErrorBody, Shapes) {
  auto body = protocolErrorBody(std::string_view(R"({"message":"x"})"), "application/json");
  ASSERT_TRUE(body);
  EXPECT_EQ(sessionText(*body, "message"), "x");

  auto list = protocolErrorBody(std::string_view(R"([{"message":"x"}])"), "");
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->find("errors") && list->find("errors")->isArray());
  EXPECT_EQ(list->find("errors")->asArray().size(), 1u);

  auto plain = protocolErrorBody(std::string_view("  Сервис недоступен  "), "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (Message{{"message", "Сервис недоступен"}}));
  EXPECT_FALSE(protocolErrorBody(std::string_view("Сервис недоступен"), "text/html"));
  EXPECT_FALSE(protocolErrorBody(std::string_view("Сервис недоступен"), "text/plain; charset=utf-8"));
  EXPECT_FALSE(protocolErrorBody(std::string_view("a <b>"), "text/plain"));
  EXPECT_FALSE(protocolErrorBody(std::string_view("строка\nдве"), "text/plain"));
  EXPECT_FALSE(protocolErrorBody(std::string_view(repeat("a", 1'201)), "text/plain"));
  EXPECT_TRUE(protocolErrorBody(std::string_view(repeat("a", 1'200)), "text/plain"));
  EXPECT_FALSE(protocolErrorBody(std::string_view("token=abc"), "text/plain"));  // nothing readable
  EXPECT_FALSE(protocolErrorBody(std::string_view("42"), "application/json"));
  EXPECT_FALSE(protocolErrorBody(std::string_view("\xff\xfe"), "text/plain"));

  std::string big = R"({"message":")" + repeat("a", 65'536) + R"("})";
  EXPECT_FALSE(protocolErrorBody(std::string_view(big), "application/json"));
  std::string fits = R"({"message":")" + repeat("a", 65'536 - 15) + R"("})";
  EXPECT_TRUE(protocolErrorBody(std::string_view(fits), "application/json"));
  EXPECT_FALSE(protocolErrorBody(std::string_view(R"({"a":1})"), "application/json", true));
}

class StringSource : public http::BodySource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(ProtocolErrorBody, Reader) {
  StringSource ok(R"({"message":"x"})");
  EXPECT_TRUE(protocolErrorBody(ok, "application/json"));
  StringSource big(R"({"message":")" + repeat("a", 70'000) + R"("})");
  EXPECT_FALSE(protocolErrorBody(big, "application/json"));
}

}  // namespace
}  // namespace molvex::pelorin
