#include "pelorin/fgis/batch_notices.h"

#include <gtest/gtest.h>

#include <string>

namespace molvex::pelorin {
namespace {

size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

Message result(std::string_view operation, std::string_view id, std::string_view number, std::string_view message) {
  Message m;
  m.set("operation", std::string(operation));
  if (!id.empty()) m.set("id", json::Number{std::string(id)});
  if (!number.empty()) m.set("protocolNumber", std::string(number));
  m.set("message", std::string(message));
  return m;
}

const std::string kStaffMessage =
    "Не все сотрудники синхронизированы со ФГИС ФСА\n"
    " - Иванов И.И. - отсутствует роль Стажер для проведения испытания\n"
    " - Иванов И.И. - отсутствует роль Испытатель для проведения испытания и подписания протокола\n"
    " - -- - отсутствует роль Стажер для проведения испытания\n"
    "\n"
    "Обновите роли сотрудников во ФГИС ФСА, затем в Molvex: Лаборатория → Синхронизация → Настройки → "
    "Сотрудники → \"Связать по СНИЛС\".";

TEST(ProtocolNotice, Counts) {
  struct Case {
    int failed, uncertain, legacy, skipped;
    std::string want;
  } cases[] = {
      {2, 0, 0, 0, "Причины отказов в журнале Molvex Pelorin."},
      {2, 1, 0, 2,
       "Ошибок: 2. Не подтверждено: 1. Пропущено: 2. Результаты по каждому протоколу в журнале Molvex Pelorin."},
      {0, 0, 3, 0, "Без квитанции Molvex: 3. Результаты по каждому протоколу в журнале Molvex Pelorin."},
      {1, 1, 1, 1,
       "Ошибок: 1. Не подтверждено: 1. Без квитанции Molvex: 1. Пропущено: 1. Результаты по каждому протоколу в "
       "журнале Molvex Pelorin."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(protocolNoticeDetails(nullptr, c.failed, c.uncertain, c.legacy, c.skipped), c.want) << c.want;
}

TEST(ProtocolNotice, SingleResult) {
  const std::string longText = repeat("слово ", 40) + "ID 5";  // names the id, too long to fit
  struct Case {
    const char* name;
    Message result;
    std::string want;
  } cases[] = {
      {"sent protocol with number and id", result("sendProt", "5", "П-12", "Ошибка проверки"),
       "Протокол № П-12 (ID 5). Ошибка проверки"},
      {"reason names the id", result("sendProt", "5", "П-12", "Не найден протокол ID 5"),
       "Протокол № П-12. Не найден протокол ID 5"},
      {"reason names the id after фгис", result("publicPro", "77", "", "Отказ по записи ФГИС 77."),
       "Отказ по записи ФГИС 77."},
      {"first word does not count", result("publicPro", "77", "", "77 отказ"), "Запись ФГИС ID 77. 77 отказ"},
      {"no number, no id", result("sendProt", "", "", "Причина"), "Причина"},
      {"removal with id and no number", result("removeProt", "7", "", "Причина"), "Запись ФГИС ID 7. Причина"},
      {"quotes and spaces normalised", result("sendProt", "", "", "Поле  \"номер\"\n неверно, it's"),
       "Поле «номер» неверно, it’s"},
      {"lone quote", result("sendProt", "", "", "a \" b"), "a ” b"},
      {"number normalised", result("sendProt", "5", "A\"1", "x"), "Протокол № A”1 (ID 5). x"},
      {"too long keeps the id and shortens", result("sendProt", "5", "П-12", longText), ""},  // checked below
      {"staff roles", result("sendProt", "9", "", kStaffMessage),
       "Протокол ID 9. Иванов И.И. (нет связи с ролями «Стажер», «Испытатель»), Сотрудник без ФИО (нет связи с "
       "ролью «Стажер»). Инструкция в журнале Molvex Pelorin."},
  };
  for (const auto& c : cases) {
    std::string got = protocolNoticeDetails(&c.result, 1, 0, 0, 0);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("Протокол № П-12 (ID 5). слово")) << got;
      EXPECT_TRUE(got.ends_with("слово… Подробности в журнале Molvex Pelorin.")) << got;
      EXPECT_EQ(chars(got), 200u) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ProtocolNotice, TwoHundredCharacterBoundary) {
  // Subject "Запись ФГИС ID 7. " is 18 characters.
  std::string fits = repeat("я", 182);
  const Message fitting = result("removeProt", "7", "", fits);
  EXPECT_EQ(protocolNoticeDetails(&fitting, 1, 0, 0, 0), "Запись ФГИС ID 7. " + fits);
  std::string over = repeat("я", 183);
  std::string got = shortProtocolReason(result("removeProt", "7", "", over));
  const std::string tail = " Подробности в журнале Molvex Pelorin.";
  EXPECT_EQ(got, "Запись ФГИС ID 7. " + repeat("я", 199 - chars(tail) - 18) + "…" + tail);
  EXPECT_EQ(chars(got), 200u);

  // White space before the cut is dropped before the ellipsis.
  std::string spaced = repeat("я", 199 - chars(tail) - 18 - 1) + " " + repeat("ю", 100);
  std::string cut = shortProtocolReason(result("removeProt", "7", "", spaced));
  EXPECT_EQ(cut, "Запись ФГИС ID 7. " + repeat("я", 199 - chars(tail) - 18 - 1) + "…" + tail);
}

TEST(ProtocolNotice, LongStaffReasonIsShortenedBeforeItsTail) {
  std::string message = "Не все сотрудники синхронизированы со ФГИС ФСА\n";
  for (int i = 0; i < 8; ++i)
    message += " - Сотрудник Номер " + std::to_string(i) + " - отсутствует роль Стажер для проведения испытания\n";
  message +=
      "\nОбновите роли сотрудников во ФГИС ФСА, затем в Molvex: Лаборатория → Синхронизация → Настройки → "
      "Сотрудники → \"Связать по СНИЛС\".";
  std::string got = shortProtocolReason(result("sendProt", "3", "", message));
  EXPECT_TRUE(got.ends_with("… Инструкция в журнале Molvex Pelorin.")) << got;
  EXPECT_LE(chars(got), 200u);
  EXPECT_TRUE(got.starts_with("Протокол ID 3. Сотрудник Номер 0 (нет связи с ролью «Стажер»)")) << got;
}

TEST(ProtocolNotice, ReasonUsesID) {
  EXPECT_TRUE(protocolReasonUsesID("Не найден протокол ID 5", "5"));
  EXPECT_TRUE(protocolReasonUsesID("Ошибка (id:5)", "5"));
  EXPECT_TRUE(protocolReasonUsesID("для протокола «5»", "5"));
  EXPECT_TRUE(protocolReasonUsesID("Запись 12 занята", "12"));
  EXPECT_FALSE(protocolReasonUsesID("Не найден протокол 5", "5"));
  EXPECT_FALSE(protocolReasonUsesID("ID 51", "5"));
  EXPECT_FALSE(protocolReasonUsesID("5 id", "5"));
}

}  // namespace
}  // namespace molvex::pelorin
