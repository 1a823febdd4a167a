/*
 * Answers status and background queries for the archive and backup modules with fixed values that
 * depend only on the module and the edition. A bound call first extracts the module name from its
 * JSON arguments, then asks the App. The folder and dialogs are merely stored by the code here.
 */
#include "standins/storage_app.h"

#include "editions.h"

namespace molvex::app::standin {
namespace {

const Error errUnknownModule("неизвестный модуль", ErrorKind::Invalid);
const Error errArchiveEdition("электронный архив доступен в программе Molvex Архив", ErrorKind::Unsupported);

// The size is tested first, so a short array gives an Invalid error rather than an out-of-range
// read; extra arguments are ignored.
Result<std::string> textArg(const json::Array& args, size_t i) {
  if (args.size() <= i || !args[i].isString()) return fail("некорректные аргументы вызова", ErrorKind::Invalid);
  return args[i].asString();
}

}  // namespace

std::shared_ptr<App> App::NewWithArchiveTransfer(std::string root, SaveDialog saveBundle, SaveDialog transferSave,
                                                 OpenDialog transferOpen) {
  auto app = std::make_shared<App>();
  app->root_ = std::move(root);
  app->saveBundle_ = std::move(saveBundle);
  app->transferSave_ = std::move(transferSave);
  app->transferOpen_ = std::move(transferOpen);
  return app;
}

// A plain assignment without a lock: set the edition before bound calls can read it on another
// thread.
App& App::WithEdition(std::string edition) {
  edition_ = std::move(edition);
  return *this;
}

App& App::WithSystemBackup(bool on) {
  systemBackup_ = on;
  return *this;
}

Result<json::Value> App::GetStatus(const std::string& module) const {
  if (module == "archive") {
    // Only "backup" disables the archive module; any other edition value, even an unset one,
    // reports "idle".
    if (edition_ == "backup")
      return json::Object{{"state", "disabled"}, {"message", "Модуль выключен на этом компьютере"}};
    return json::Object{{"state", "idle"}, {"message", "Укажите адрес и ключ подключения архива"}};
  }
  if (module == "backup") return json::Object{{"state", "idle"}, {"message", "Добавьте профиль резервного копирования"}};
  return fail(errUnknownModule);
}

Result<json::Value> App::GetBackground(const std::string& module) const {
  // The name is checked before the edition, so an unknown module is Invalid in every edition,
  // while "archive" under "backup" is Unsupported. GetStatus answers that second case with a
  // "disabled" state instead of an error.
  if (module != "archive" && module != "backup") return fail(errUnknownModule);
  if (module == "archive" && edition_ == "backup") return fail(errArchiveEdition);
  return json::Object{{"supported", false}, {"enabled", false}};
}

void bindApp(BindingTable& table, std::shared_ptr<App> app) {
  const std::string prefix(kStorageAppPrefix);
  table.add(prefix + "GetStatus", [app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    // A bad argument leaves the lambda here with textArg's error, and GetStatus is not called.
    return app->GetStatus(MX_TRY(textArg(args, 0)));
  });
  table.add(prefix + "GetBackground", [app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    return app->GetBackground(MX_TRY(textArg(args, 0)));
  });
}

}  // namespace molvex::app::standin
