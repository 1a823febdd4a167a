/*
 * Recognises the update helper's command line and the environment mark of a pending launch.
 */
#include "standins/installer.h"

#include <cstdlib>
#include <string_view>

namespace molvex::app::standin {

std::optional<Result<void>> HandleInstaller(const std::vector<std::string>& args) {
  // An empty optional means "not ours, carry on"; a claimed call returns an error inside the
  // optional, Invalid with extra arguments, otherwise Unsupported.
  if (args.empty() || args[0] != kInstallFlag) return std::nullopt;
  if (args.size() > 1) return Result<void>(fail("Некорректный запуск помощника обновления", ErrorKind::Invalid));
  return Result<void>(fail("помощник обновления недоступен в этой сборке", ErrorKind::Unsupported));
}

bool PendingLaunch() {
  const char* v = std::getenv("MOLVEX_PELORIN_INSTALL_RESULT");
  return v && std::string_view(v).starts_with("confirm:");
}

}  // namespace molvex::app::standin
