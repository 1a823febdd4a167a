#include "pelorin/session/redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

#include "pelorin/session/messages.h"
#include "pelorin/session/technical.h"

namespace molvex::pelorin {
namespace {

constexpr std::string_view kMask = "[скрыто]";

const std::vector<std::string> kCreds = {"Bearer fgis-key-123456", "fgis-key-123456", "lab-auth-value"};

ExchangeRedactor redactor(std::string_view rawQuery = "") {
  return ExchangeRedactor(kCreds, parseExchangeQuery(rawQuery));
}

ExchangeResponsePrefix complete(std::string_view body) {
  ExchangeResponsePrefix p;
  p.record(body);
  p.eof = true;
  return p;
}

TEST(Redaction, PrivateKeyNames) {
  struct Case {
    const char* key;
    bool isPrivate;
  };
  const Case cases[] = {
      {"password", true},
      {"Full-Name", true},
      {"user_password_hash", true},
      {"head", true},
      {"ИНН", true},
      {"снилс_номер", true},
      {"x-auth", true},
      {"accessToken", true},
      {"file", true},
      {"innNumber", true},
      {"status", false},
      {"id", false},
      {"name", false},
      {"value", false},
      {"innovation", false},
      {"", false},
      {"Дата рождения", false},
  };
  for (const auto& c : cases) EXPECT_EQ(privateExchangeKey(c.key), c.isPrivate) << c.key;
}

TEST(Redaction, TextRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  const std::string run64(64, 'a');
  const std::string run63(63, 'a');
  const Case cases[] = {
      {"ключ fgis-key-123456 и Bearer fgis-key-123456", "ключ [скрыто] и [скрыто]"},
      {"см. https://user:pw@fgis.example/api/x?token=1#frag", "см. https://fgis.example/api/x"},
      {"путь /api/v1/items?id=5 дальше", "путь /api/v1/items дальше"},
      {"запрос ?page=2 и всё", "запрос [скрыто] и всё"},
      {"Authorization: Basic dXNlcjpwYXNz\nдалее", "[скрыто]\nдалее"},
      {"Set-Cookie: SESSION=abc; Path=/", "[скрыто]"},
      {"password=hunter2, next", "[скрыто], next"},
      {R"("api_key": "k-1 2")", "\"[скрыто]"},
      {"Пароль: qwerty123 конец", "[скрыто] конец"},
      {"ИНН: 7707083893.", "[скрыто]"},
      {"bearer abc.def", "[скрыто]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "jwt [скрыто] end"},
      {"СНИЛС 123-456-789 01 и 12345678901", "СНИЛС [скрыто] и [скрыто]"},
      {"номер 123\u00a0456\u00a0789\u00a001", "номер [скрыто]"},
      {"почта Ivanov.I@Example.RU.", "почта [скрыто]."},
      {"a\x01"
       "b\x7f"
       "c\u0085d\te\r\nf",
       "abcd\te\r\nf"},
      {"обычный текст 2024-01-02", "обычный текст 2024-01-02"},
  };
  auto r = redactor();
  for (const auto& c : cases) EXPECT_EQ(r.text(c.in), c.want) << c.in;
  EXPECT_EQ(r.text("x " + run64 + " y"), "x [скрыто] y");
  EXPECT_EQ(r.text("x " + run63 + " y"), "x " + run63 + " y");
}

TEST(Redaction, QueryValuesAreSecrets) {
  auto r = redactor("showcase=ABCD%2F12&token=abc&page=2&note=hello+world");
  // 6 bytes or more: masked everywhere, also escaped; 5 bytes or less only
  // under a private name.
  EXPECT_EQ(r.text("id ABCD/12 или ABCD%2F12"), "id [скрыто] или [скрыто]");
  EXPECT_EQ(r.text("abc и 2"), "[скрыто] и 2");
  EXPECT_EQ(r.text("hello world или hello+world"), "[скрыто] или [скрыто]");
  // A value holding "/" spans segments; the whole path is checked too.
  EXPECT_EQ(r.path("/api/ABCD/12"), "/api/[скрыто]");
  EXPECT_EQ(r.path("/api/x/ABCD%2F12"), "/api/x/[скрыто]");
}

// Each byte as it stands when it is a letter, a digit or one of kept, else
// "%XX" in upper case; a space as "+" when asked.
std::string escapedAs(std::string_view bytes, std::string_view kept, bool spaceAsPlus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A secret holding every byte is masked in its query-component form (the
// unreserved characters kept, a space as "+") and in its path-segment form
// ("$&+:=@" kept too), each byte for byte.
TEST(Redaction, EscapedFormsOfEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<std::string> creds{all};
  ExchangeRedactor r(creds, {});
  for (const std::string& form : {escapedAs(all, "-._~", true), escapedAs(all, "-._~$&+:=@")}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(r.text("(" + form + ")"), "([скрыто])");
  }
}

// A credential that is not valid UTF-8 never matches inside a character:
// a lone continuation byte or lead byte leaves the letters around it whole.
TEST(Redaction, BrokenCredentialsKeepTextsValid) {
  for (const std::string cred : {"\x82", "\xd1", "ab\xd1"}) {
    std::vector<std::string> creds{cred};
    ExchangeRedactor r(creds, {});
    for (const std::string text : {"/тест/ока", "тест \xd1\x82", "ab\xd1"}) {
      EXPECT_TRUE(isValidUTF8(r.text(text))) << text;
      EXPECT_TRUE(isValidUTF8(r.path(text))) << text;
    }
  }
  std::vector<std::string> creds{"ab\xd1"};
  EXPECT_EQ(ExchangeRedactor(creds, {}).text("x ab\xd1 y"), "x [скрыто] y");
}

TEST(Redaction, Paths) {
  auto r = redactor();
  EXPECT_EQ(r.path("/api/v1/token/abc/next"), "/api/v1/token/[скрыто]/next");
  EXPECT_EQ(r.path("/api/v1/rpi/common/protocols/12"), "/api/v1/rpi/common/protocols/12");
  EXPECT_EQ(r.path("/files/ivanov@example.ru"), "/files/[скрыто]");
  EXPECT_EQ(r.path(""), "");
  std::string longSegment;
  for (int i = 0; i < 1500; ++i) longSegment += "я";  // two bytes each: the cut must not split one
  std::string cut = r.path("/xy/" + longSegment);
  EXPECT_LE(cut.size(), kExchangePathLimit);
  EXPECT_TRUE(cut.ends_with("\n[Текст сокращён.]"));
  EXPECT_TRUE(isValidUTF8(cut));
}

TEST(Redaction, JSONValues) {
  auto r = redactor();
  auto preview = r.jsonPreview(
      R"({"name":"password","value":"hunter2","snils":42,"Full-Name":"Иванов","head":"h","n":12345678901,"ok":1.50,)"
      R"("list":[{"alias":"token","value":"t"},true,null]})");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->text,
            "{\n"
            "  \"Full-Name\": \"[скрыто]\",\n"
            "  \"head\": \"[скрыто]\",\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"alias\": \"token\",\n"
            "      \"value\": \"[скрыто]\"\n"
            "    },\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"n\": \"[скрыто]\",\n"
            "  \"name\": \"password\",\n"
            "  \"ok\": 1.50,\n"
            "  \"snils\": \"[скрыто]\",\n"
            "  \"value\": \"[скрыто]\"\n"
            "}");
  ASSERT_TRUE(preview->object);
  EXPECT_EQ(preview->object->find("value")->asString(), "hunter2");  // unredacted, never stored
  EXPECT_FALSE(r.jsonPreview(R"({"a":1} {"b":2})"));
  EXPECT_FALSE(r.jsonPreview(R"({"a":)"));
}

TEST(Redaction, DeepNestingIsCut) {
  std::string deep(70, '[');
  deep += std::string(70, ']');
  auto preview = redactor().jsonPreview(deep);
  ASSERT_TRUE(preview);
  EXPECT_NE(preview->text.find("\"[вложенные данные сокращены]\""), std::string::npos);
  // 64 opening brackets are shown, the 65th level is the marker.
  EXPECT_EQ(std::count(preview->text.begin(), preview->text.end(), '['), 64 + 1);  // one in the marker text
}

TEST(Redaction, Markup) {
  EXPECT_EQ(visibleExchangeMarkup("<html><head><title>Ошибка</title><script>var t=1;</script></head>"
                                  "<body><p>Нет доступа</p></body></html>"),
            "\nОшибка\n\nНет доступа\n");
  auto r = redactor();
  ExchangeResponsePrefix p =
      complete("<html><head><title>Ошибка</title><script>x()</script></head><body><p>Нет доступа</p></body></html>");
  EXPECT_EQ(r.responseBody(p, "text/html").text, "Ошибка\n\nНет доступа");
  EXPECT_EQ(visibleExchangeMarkup("a<token>secret</token>b<password/>c"), "a[скрыто]b[скрыто]c");
  EXPECT_EQ(visibleExchangeMarkup("<head>h</head><!-- c --><b title='a>b'>x</b>&lt;&amp;"), "hx<&");
  EXPECT_EQ(visibleExchangeMarkup("a<style>p{}</style >b<form><input name=password value=1></form>c"), "abc");
  EXPECT_EQ(visibleExchangeMarkup("a<!-- never closed"), "a");
  EXPECT_EQ(visibleExchangeMarkup("a<b class=\"open"), "a");
  EXPECT_EQ(visibleExchangeMarkup("a<script>no end"), "a");
}

TEST(Redaction, StripURL) {
  EXPECT_EQ(stripExchangeURL("https://u:p@h.example:8443/a/b?x=1#f"), "https://h.example:8443/a/b");
  EXPECT_EQ(stripExchangeURL("http://h/путь?x"), "http://h/путь");
  EXPECT_EQ(stripExchangeURL("/a/b?"), "/a/b");
  EXPECT_EQ(stripExchangeURL("https://h.example%F1/a?x=1"), "https://h.example%F1/a");
  EXPECT_EQ(stripExchangeURL("?a=b"), "[скрыто]");
  EXPECT_EQ(stripExchangeURL("https://h/%zz?x=1"), "[скрыто]");
}

TEST(Redaction, RequestBodies) {
  auto r = redactor();
  EXPECT_EQ(r.requestBody({}), "Тело запроса отсутствует.");
  EXPECT_EQ(r.requestBody({.json = "{bad"}), "Тело запроса скрыто: не удалось проверить JSON.");
  std::string big = "[" + std::string(600 * 1024, ' ') + "]";
  EXPECT_EQ(r.requestBody({.json = big}),
            "Запрос содержит " + std::to_string(big.size()) + " байт JSON. Тело скрыто: превышен предел 512 КиБ.");
  EXPECT_EQ(r.requestBody({.json = R"({"password":"x","id":1})"}), "{\n  \"id\": 1,\n  \"password\": \"[скрыто]\"\n}");
}

TEST(Redaction, FormDescription) {
  FormFields fields = {{"json", R"({"password":"p","number":"N-1"})"}, {"password", "hunter2"}, {"comment", "12345"}};
  FormFiles files = {{"file", Upload{.Name = "скан.pdf", .Size = 1024}},
                     {"extra", Upload{.Name = "a.bin", .ContentType = "application/x-custom", .Size = 0}}};
  std::string got = redactor().requestBody({.fields = &fields, .files = &files, .form = true});
  EXPECT_EQ(got,
            "Форма multipart/form-data.\n"
            "Поле comment: 5 байт.\n"
            "Поле json:\n"
            "{\n  \"number\": \"N-1\",\n  \"password\": \"[скрыто]\"\n}\n"
            "Поле password: [скрыто].\n"
            "Файл в поле extra.\n"
            "Файл в поле file, application/pdf, 1024 байт.");
  EXPECT_EQ(got.find("скан"), std::string::npos);
  EXPECT_EQ(got.find("hunter2"), std::string::npos);
}

TEST(Redaction, ReplyBodies) {
  auto r = redactor();
  struct Case {
    ExchangeResponsePrefix prefix;
    const char* media;
    std::string want;
  };
  ExchangeResponsePrefix cutJSON;
  cutJSON.record(std::string("{\"a\":\"") + std::string(90, 'x'));
  cutJSON.failed = true;
  ExchangeResponsePrefix bigJSON;
  bigJSON.declared = 600 * 1024;
  bigJSON.record("[" + std::string(kExchangeBodyLimit, ' '));
  bigJSON.total = 600 * 1024;
  bigJSON.eof = true;
  ExchangeResponsePrefix emptyFailed;
  emptyFailed.failed = true;
  ExchangeResponsePrefix shortRead;
  shortRead.declared = 10;
  ExchangeResponsePrefix partialText;
  partialText.record("начало ответа \xd0");  // cut inside a character
  ExchangeResponsePrefix png;
  png.record(std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
  png.eof = true;
  const Case cases[] = {
      {complete("  "), "application/json", "Тело ответа отсутствует."},
      {emptyFailed, "application/json", "Тело ответа не прочитано полностью."},
      {shortRead, "", "Тело ответа не прочитано полностью."},
      {complete(R"({"ok":true})"), "", "{\n  \"ok\": true\n}"},
      {complete("\"строка\""), "application/json", "\"строка\""},
      {cutJSON, "application/json", "Тело скрыто: ответ содержит неполный или некорректный JSON."},
      {bigJSON, "application/json", "Тело JSON скрыто: превышен предел 512 КиБ."},
      {complete("not json"), "application/json", "not json"},
      {partialText, "text/plain", "начало ответа\n[Ответ прочитан частично.]"},
      {png, "", "Двоичное тело ответа скрыто."},
      {complete(std::string("a\0b", 3)), "text/plain", "Двоичное тело ответа скрыто."},
      {complete("%PDF-1.7 text-like"), "", "Двоичное тело ответа скрыто."},
      {complete("<div><script>x</script></div>"), "text/html", "Ответ не содержит видимого текста."},
  };
  for (const auto& c : cases) EXPECT_EQ(r.responseBody(c.prefix, c.media).text, c.want) << c.want;
}

TEST(Redaction, LongTextIsCut) {
  auto r = redactor();
  std::string text;
  while (text.size() < 300'000) text += "строка ответа без секретов\n";
  std::string got = r.responseBody(complete(text), "text/plain").text;
  EXPECT_LE(got.size(), kExchangeTextLimit);
  EXPECT_TRUE(got.ends_with("\n[Текст сокращён.]"));
}

// The must-show table: bodies carrying passwords, bearer tokens, SNILS-like
// numbers, private keys and markup; nothing secret survives.
struct SecretCase {
  const char* name;
  std::string body;
  const char* media;
  std::vector<std::string> secrets;
  bool masked = true;  // the mask stands in the text (an address is shortened instead)
};

std::vector<SecretCase> secretCases() {
  const std::string pemLine(64, 'M');
  return {
      {"json password",
       R"({"login":"ivanov","password":"S3cr3t!pass","data":{"userPassword":"other-Secret"}})",
       "application/json",
       {"S3cr3t!pass", "other-Secret"}},
      {"json described value",
       R"([{"name":"password","value":"hunter2hunter"},{"id":"token","value":"tok-777"}])",
       "application/json",
       {"hunter2hunter", "tok-777"}},
      {"bearer in text", "Authorization: Bearer eyJhbGciOi.eyJzdWIi.c2ln\nok", "text/plain", {"eyJhbGciOi", "c2ln"}},
      {"bearer inline", "ответ: bearer abc.DEF-123_xyz принят", "text/plain", {"abc.DEF-123_xyz"}},
      {"session key",
       R"({"error":"ключ fgis-key-123456 недействителен","auth":"lab-auth-value"})",
       "application/json",
       {"fgis-key-123456", "lab-auth-value"}},
      {"snils forms",
       "СНИЛС: 123-456-789 01; snils=11223344595; сотрудник 987 654 321 00",
       "text/plain",
       {"123-456-789", "11223344595", "987 654 321"}},
      {"snils as number",
       R"({"employee":{"id":12345678901,"snils":"123-456-789 01"}})",
       "application/json",
       {"12345678901", "123-456-789"}},
      {"pem key",
       "ключ:\n-----BEGIN PRIVATE KEY-----\n" + pemLine + "\nSHORTtail==\n-----END PRIVATE KEY-----\nконец",
       "text/plain",
       {pemLine, "SHORTtail"}},
      {"pem key cut", "-----BEGIN RSA PRIVATE KEY-----\nAAAAtail", "text/plain", {"AAAAtail"}},
      {"json private key",
       R"({"privateKey":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----"})",
       "application/json",
       {"MIIB"}},
      {"html",
       "<html><head><title>Вход</title><script>var token='scr1pt-secret';</script></head>"
       "<body><p>Пароль: qwerty123</p><form><input name=password value=formsecret></form>"
       "<password>tagsecret</password><p>email ivanov@example.ru</p></body></html>",
       "text/html",
       {"scr1pt-secret", "qwerty123", "formsecret", "tagsecret", "ivanov@example.ru"}},
      {"html entities", "<p>token&#61;ent1ty-secret</p>", "text/html", {"ent1ty-secret"}},
      {"cookie lines",
       "Set-Cookie: SID=cookie-secret; HttpOnly\nX-Auth: xauth-secret",
       "text/plain",
       {"cookie-secret", "xauth-secret"}},
      {"address with query",
       "перейдите https://fgis.example/lk?code=query-secret",
       "text/plain",
       {"query-secret"},
       false},
  };
}

TEST(Redaction, NothingSecretSurvivesInReplies) {
  auto r = redactor();
  for (const auto& c : secretCases()) {
    std::string got = r.responseBody(complete(c.body), c.media).text;
    if (c.masked) {
      EXPECT_NE(got.find(kMask), std::string::npos) << c.name << ": " << got;
    }
    for (const auto& s : c.secrets) EXPECT_EQ(got.find(s), std::string::npos) << c.name << ": " << s << " in " << got;
  }
}

// Arbitrary bytes never break the rules: every reply text is valid UTF-8
// within its limit, whatever arrives.
TEST(Redaction, ArbitraryBytesStayBoundedAndValid) {
  auto r = redactor("id=QUERY-VALUE");
  const std::string alphabet = std::string("<>/?&#;=:\"' \n\t\0\x01\xd0\xff{}[]aZ9-_.@", 29) + "яё";
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    std::string body;
    size_t n = next() % 4000;
    for (size_t i = 0; i < n; ++i) body.push_back(alphabet[next() % alphabet.size()]);
    for (const char* media : {"text/html", "application/json", ""}) {
      ExchangeResponsePrefix p;
      p.record(body);
      p.eof = next() % 2 == 0;
      std::string got = r.responseBody(p, media).text;
      ASSERT_TRUE(isValidUTF8(got));
      ASSERT_LE(got.size(), kExchangeTextLimit);
      ASSERT_FALSE(got.empty());
    }
    ASSERT_TRUE(isValidUTF8(r.text(body)));
    ASSERT_LE(r.path(body).size(), kExchangePathLimit);
  }
}

}  // namespace
}  // namespace molvex::pelorin
