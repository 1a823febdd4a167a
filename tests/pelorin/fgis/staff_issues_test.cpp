#include "pelorin/fgis/staff_issues.h"

#include <gtest/gtest.h>

namespace molvex::pelorin {
namespace {

const std::string kHead = "Не все сотрудники синхронизированы со ФГИС ФСА\n";
const std::string kShort =
    "Обновите роли сотрудников во ФГИС ФСА, затем в Molvex: Лаборатория → Синхронизация → Настройки → Сотрудники → "
    "\"Связать по СНИЛС\".";
const std::string kLong =
    "Обновите роли сотрудников в разделе \"Выполняемые функции\" во ФГИС ФСА.\n"
    "Характеристики аккредитованных лиц  → Сведения о работниках → ФИО Сотрудника → Сведения о трудоустройстве → "
    "Редактировать → Выполняемые функции.\n"
    "Затем в Molvex откройте Лаборатория → Синхронизация → Настройки, нажмите \"Сотрудники\", затем \"Связать по "
    "СНИЛС\".\n"
    "После этого повторите отправку протокола.";
const std::string kTrainee = " - Иванов И.И. - отсутствует роль Стажер для проведения испытания";
const std::string kTester =
    " - Петров П.П.  - отсутствует роль Испытатель для проведения испытания и подписания протокола";
const std::string kHeadRole =
    " - Сидорова С.С. - отсутствует роль Руководитель или Заместитель руководителя для утверждения протокола";

std::string rows(const std::string& text) {
  std::string out;
  for (const auto& i : parseStaffIssues(text)) out += i.name + "|" + i.role + "|" + i.action + ";";
  return out;
}

TEST(StaffIssues, RecognisesOnlyTheWholeMessage) {
  const std::string one = "Иванов И.И.|Стажер|проведения испытания;";
  const std::string three = one + "Петров П.П.|Испытатель|проведения испытания и подписания протокола;" +
                            "Сидорова С.С.|Руководитель или Заместитель руководителя|утверждения протокола;";
  std::string crlf = kHead + kTrainee + "\n\n" + kLong;
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.replace(at, 1, "\r\n");
  struct Case {
    std::string text, want;
  } cases[] = {
      {kHead + kTrainee + "\n\n" + kShort, one},
      {kHead + kTrainee + "\n" + kTester + "\n" + kHeadRole + "\n\n" + kLong, three},
      {crlf, one},
      {"  \n" + kHead + kTrainee + "\n\n" + kShort + "\n  ", one},
      {kHead + kTrainee + "\n" + kTrainee + "\n\n" + kShort, one + one},
      {kHead + kTrainee + "\n\n" + kShort + "!", ""},      // instruction changed
      {kHead + kTrainee + "\n\n" + kShort + "\nещё", ""},  // a line after it
      {kHead + kTrainee + "\n" + kShort, ""},              // no blank line
      {kHead + "Иванов - отсутствует роль Стажер для проведения испытания\n\n" + kShort, ""},
      {kHead + " - Иванов - отсутствует роль Лаборант для работы\n\n" + kShort, ""},
      {kHead + kTrainee + " сегодня\n\n" + kShort, ""},
      {kHead + kTrainee + "\n" + " - Петров\n\n" + kShort, ""},  // one bad line spoils all
      {kHead + "\n\n" + kShort, ""},
      {"Протокол отправлен", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.text), c.want) << c.text;
  EXPECT_EQ(json::compact(staffIssuesJSON(parseStaffIssues(cases[0].text))),
            R"([{"name":"Иванов И.И.","role":"Стажер","action":"проведения испытания"}])");
}

}  // namespace
}  // namespace molvex::pelorin
