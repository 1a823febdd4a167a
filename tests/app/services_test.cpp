#include "services.h"

#include <gtest/gtest.h>

#include <mutex>

#include "menu.h"
#include "standins/backup_schedule_maintenance.h"
#include "standins/installer.h"
#include "standins/run_scheduler.h"
#include "standins/updates.h"
#include "standins/worker.h"

namespace molvex::app {
namespace {

using shell::FileDialog;

struct Recorder {
  std::mutex mu;
  std::vector<FileDialog> shown;
  Dialogs dialogs() {
    return makeDialogs([this](const Context&, const FileDialog& d) -> Result<std::string> {
      std::lock_guard lk(mu);
      shown.push_back(d);
      return "/chosen/" + d.suggestedName;
    });
  }
};

Folders folders() {
  Folders f;
  f.baseDir = "/srv/p";
  f.storageRoot = "/srv/p/MolvexStorage";
  f.pelorinRoot = "/srv/p/MolvexPelorin";
  f.profileSet = true;
  return f;
}

std::string call(const Services& s, const std::string& name, json::Array args) {
  auto r = s.bindings.dispatch(name, args, CallContext{Context::background()});
  return r ? json::compact(*r) : "error: " + r.error().text();
}

TEST(Services, EachEditionBindsItsServices) {
  Recorder rec;
  const std::string app = "molvex/storage/internal/storage.App.";
  const std::string exporter = "molvex/storage/internal/storage.JournalExporter.Save";
  const std::string desktop = "molvex/storage/internal/pelorin.Desktop.";
  auto a = buildServices(*findEdition("archive"), folders(), rec.dialogs());
  auto b = buildServices(*findEdition("backup"), folders(), rec.dialogs());
  auto p = buildServices(*findEdition("pelorin"), folders(), rec.dialogs());
  ASSERT_TRUE(a && b && p);

  EXPECT_EQ((*a)->bindings.names(),
            (std::vector<std::string>{app + "GetBackground", app + "GetStatus", exporter}));
  EXPECT_EQ((*b)->bindings.names(), (std::vector<std::string>{app + "GetBackground", app + "GetStatus"}));
  EXPECT_EQ((*p)->bindings.names(), (std::vector<std::string>{desktop + "GetState", desktop + "GetUpdates"}));
  EXPECT_EQ((*a)->page, "/");
  EXPECT_EQ((*p)->page, "/pelorin.html");
  EXPECT_EQ((*a)->app->root(), "/srv/p/MolvexStorage");
  EXPECT_EQ((*a)->app->edition(), "archive");
  EXPECT_EQ((*b)->app->edition(), "backup");
  EXPECT_EQ((*p)->desktop->root(), "/srv/p/MolvexPelorin");
  EXPECT_EQ((*p)->desktop->version(), "3.0.5");
}

TEST(Services, StandInAnswers) {
  Recorder rec;
  auto a = *buildServices(*findEdition("archive"), folders(), rec.dialogs());
  auto b = *buildServices(*findEdition("backup"), folders(), rec.dialogs());
  const std::string app = "molvex/storage/internal/storage.App.";
  struct Row {
    const Services* s;
    std::string name;
    json::Array args;
    std::string want;
  };
  for (const Row& r : std::vector<Row>{
           {a.get(), app + "GetStatus", {"archive"},
            R"({"state":"idle","message":"Укажите адрес и ключ подключения архива"})"},
           {a.get(), app + "GetStatus", {"backup"},
            R"({"state":"idle","message":"Добавьте профиль резервного копирования"})"},
           {b.get(), app + "GetStatus", {"archive"},
            R"({"state":"disabled","message":"Модуль выключен на этом компьютере"})"},
           {a.get(), app + "GetStatus", {"nope"}, "error: неизвестный модуль"},
           {a.get(), app + "GetStatus", {}, "error: некорректные аргументы вызова"},
           {a.get(), app + "GetBackground", {"archive"}, R"({"supported":false,"enabled":false})"},
           {b.get(), app + "GetBackground", {"archive"}, "error: электронный архив доступен в программе Molvex Архив"},
           {a.get(), "molvex/storage/internal/storage.JournalExporter.Save", {"a.xlsx", ""},
            "error: выгрузка журнала в Excel ещё недоступна в этой сборке"},
           {b.get(), "molvex/storage/internal/storage.JournalExporter.Save", {},
            "error: неизвестный метод \"molvex/storage/internal/storage.JournalExporter.Save\""},
       }) {
    EXPECT_EQ(call(*r.s, r.name, r.args), r.want) << r.name;
  }
}

TEST(Services, PelorinUpdatesAreDisabledInThisBuild) {
  Recorder rec;
  auto p = *buildServices(*findEdition("pelorin"), folders(), rec.dialogs());
  const std::string updates = "molvex/storage/internal/pelorin.Desktop.GetUpdates";
  EXPECT_EQ(call(*p, updates, {}), "null");
  bool quit = false;
  standin::StartUpdates(*p->desktop, "3.0.5", [&] { quit = true; });
  EXPECT_EQ(call(*p, updates, {}),
            R"({"systemPackage":false,"check":false,"phase":"disabled",)"
            R"("message":"В этой сборке проверка обновлений недоступна.","version":"3.0.5","notes":""})");
  EXPECT_FALSE(quit);
  EXPECT_FALSE(p->desktop->closed());
  p->desktop->Close();
  EXPECT_TRUE(p->desktop->closed());
}

TEST(Services, DialogTable) {
  Recorder rec;
  const Dialogs d = rec.dialogs();
  const Context ctx = Context::background();
  EXPECT_EQ(*d.bundleSave(ctx, "b.zip"), "/chosen/b.zip");
  ASSERT_TRUE(d.transferSave(ctx, "t.zip"));
  ASSERT_TRUE(d.transferOpen(ctx));
  ASSERT_TRUE(d.workbookSave(ctx, "w.xlsx"));
  ASSERT_TRUE(d.journalSave(ctx, "j.mlog"));
  ASSERT_TRUE(d.journalOpen(ctx));
  struct Row {
    FileDialog::Kind kind;
    const char* title;
    const char* suggested;
    const char* filter;
    const char* pattern;
    bool createFolders;
  };
  using K = FileDialog::Kind;
  const Row want[] = {
      {K::Save, "Выдача архивного комплекта", "b.zip", "Архивный комплект ZIP", "*.zip", true},
      {K::Save, "Сохранение ZIP для переноса архива", "t.zip", "Архив ZIP", "*.zip", true},
      {K::Open, "Выбор ZIP для переноса архива", "", "Архив ZIP", "*.zip", false},
      {K::Save, "Выгрузка журнала в Excel", "w.xlsx", "Книга Excel", "*.xlsx", true},
      {K::Save, "Экспорт журнала Pelorin", "j.mlog", "Журнал Pelorin", "*.mlog", true},
      {K::Open, "Открыть журнал Pelorin", "", "Журнал Pelorin", "*.mlog", false},
  };
  ASSERT_EQ(rec.shown.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const FileDialog& got = rec.shown[i];
    EXPECT_EQ(got.kind, want[i].kind) << i;
    EXPECT_EQ(got.title, want[i].title);
    EXPECT_EQ(got.suggestedName, want[i].suggested);
    ASSERT_TRUE(got.filter);
    EXPECT_EQ(got.filter->name, want[i].filter);
    EXPECT_EQ(got.filter->pattern, want[i].pattern);
    EXPECT_EQ(got.createFolders, want[i].createFolders);
  }
}

TEST(Menu, OneSubmenuWithTheItemsInOrder) {
  int about = 0;
  auto menu = appMenu("Molvex Архив", [&] { ++about; });
  ASSERT_EQ(menu.size(), 1u);
  const auto& top = menu[0];
  EXPECT_EQ(top.role, shell::MenuRole::Submenu);
  EXPECT_EQ(top.label, "Molvex Архив");
  std::vector<std::string> labels;
  for (const auto& item : top.items) labels.push_back(item.role == shell::MenuRole::Separator ? "-" : item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"О программе", "-", "Правка", "Окно", "-", "Завершить Molvex Архив"}));
  EXPECT_EQ(top.items.back().role, shell::MenuRole::Quit);

  std::vector<std::string> edit;
  for (const auto& item : top.items[2].items) edit.push_back(item.role == shell::MenuRole::Separator ? "-" : item.label);
  EXPECT_EQ(edit, (std::vector<std::string>{"Отменить действие", "Повторить действие", "-", "Вырезать", "Скопировать",
                                            "Вставить", "Выделить всё"}));
  std::vector<shell::MenuRole> window;
  for (const auto& item : top.items[3].items) window.push_back(item.role);
  EXPECT_EQ(window, (std::vector<shell::MenuRole>{shell::MenuRole::CloseWindow, shell::MenuRole::Minimise,
                                                  shell::MenuRole::Fullscreen}));
  EXPECT_EQ(top.items[3].items[0].label, "Закрыть окно");
  EXPECT_EQ(top.items[3].items[1].label, "Свернуть");
  EXPECT_EQ(top.items[3].items[2].label, "Полноэкранный режим");

  top.items[0].onClick();
  EXPECT_EQ(about, 1);
}

TEST(StandIns, InstallerClaimsOnlyItsFlag) {
  struct Row {
    std::vector<std::string> args;
    bool handled;
    std::string text;
  };
  for (const Row& r : std::vector<Row>{
           {{}, false, ""},
           {{"--worker"}, false, ""},
           {{"x", "--molvex-install-update"}, false, ""},
           {{"--molvex-install-update", "x"}, true, "Некорректный запуск помощника обновления"},
           {{"--molvex-install-update"}, true, "помощник обновления недоступен в этой сборке"},
       }) {
    auto h = standin::HandleInstaller(r.args);
    ASSERT_EQ(h.has_value(), r.handled);
    if (h) {
      ASSERT_FALSE(*h);
      EXPECT_EQ(h->error().text(), r.text);
    }
  }
}

TEST(StandIns, PendingLaunch) {
  for (auto [value, want] : std::initializer_list<std::pair<const char*, bool>>{
           {nullptr, false}, {"", false}, {"confirm", false}, {"confirm:abc", true}, {"done:confirm:", false}}) {
    if (value)
      ::setenv("MOLVEX_PELORIN_INSTALL_RESULT", value, 1);
    else
      ::unsetenv("MOLVEX_PELORIN_INSTALL_RESULT");
    EXPECT_EQ(standin::PendingLaunch(), want) << (value ? value : "(unset)");
  }
  ::unsetenv("MOLVEX_PELORIN_INSTALL_RESULT");
}

TEST(StandIns, WorkerAndBackgroundTasks) {
  auto w = standin::worker({"archive", "--profile", "/p"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "режим фонового задания ещё недоступен");

  auto app = standin::App::NewWithArchiveTransfer("/p", nullptr, nullptr, nullptr);
  app->WithEdition("backup");
  // No launchd here: the maintenance ends at once even on a live context.
  standin::RunBackupScheduleMaintenance(Context::background(), app);

  // The scheduler stand-in ends with its context.
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  standin::RunScheduler(ctx, app);
}

}  // namespace
}  // namespace molvex::app
