// STAND-IN: see launch_standin.h.
#include "selfupdate/launch_standin.h"

#include <cstdlib>
#include <string>

namespace molvex::selfupdate {

Result<void> ConfirmLaunch(std::string_view) {
  const char* v = std::getenv("MOLVEX_PELORIN_INSTALL_RESULT");
  if (v == nullptr || *v == '\0') return {};
  // Copied before unsetenv, which may invalidate v. With the variable gone, a second call returns
  // success.
  const std::string value = v;
  ::unsetenv("MOLVEX_PELORIN_INSTALL_RESULT");
  // Without a colon find gives npos and the whole value is the action; "rollback:x" gives
  // "rollback".
  const std::string action = value.substr(0, value.find(':'));
  if (action == "rollback") return fail("Новая версия не запустилась. Предыдущая версия восстановлена");
  if (action == "rollback-busy") return fail("Файл приложения занят или недоступен. Запущена установленная версия");
  if (action == "rollback-access") return fail("Не удалось сохранить права доступа. Запущена установленная версия");
  // A confirm and an unknown action both end here.
  return fail("подтверждение запуска обновления недоступно в этой сборке", ErrorKind::Unsupported);
}

}  // namespace molvex::selfupdate
