/*
 * Builds the archive, backup and pelorin editions over temporary folders and checks what their
 * binding tables offer and answer, then covers the dialog descriptions, the menu, worker mode and
 * the background tasks. A service test takes its dialogs from a Recorder, its root from a TempDir
 * and its in-memory peers from peers(); buildServices joins them, and calls then go through the
 * table by full method name. Recorder and TempDir are declared ahead of the services so that they
 * are destroyed after them. Two pieces of state belong to the whole process or thread: the bridge
 * address in the environment, which stays set, and the signal mask, which the worker tests put
 * back.
 */
#include "services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/fake_keychain.h"
#include "fakes/no_scheduler.h"
#include "fakes/recording_opener.h"
#include "menu.h"
#include "storage/archive_sync.h"
#include "storage/backup_service.h"
#include "worker_mode.h"

namespace molvex::app {
namespace {

using shell::FileDialog;

// Stands in for the file dialogs: each request is stored in shown and answered at once. The
// callback captures this, so a Recorder must outlive every Dialogs made from it. The mutex covers
// the writes; tests read shown directly, after their calls have returned.
struct Recorder {
  std::mutex mu;
  std::vector<FileDialog> shown;
  Dialogs dialogs() {
    return makeDialogs([this](const Context&, const FileDialog& d) -> Result<std::string> {
      std::lock_guard lk(mu);
      shown.push_back(d);
      // A suggestion of b.zip yields /chosen/b.zip. An open dialog suggests nothing and gets
      // /chosen/, which still counts as a successful choice.
      return "/chosen/" + d.suggestedName;
    });
  }
};

// A fresh folder, removed with the fixture.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    // It returns a pointer into that same buffer, which is copied into path before tmpl goes away.
    std::string tmpl = (std::filesystem::temp_directory_path() / "molvex-app-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Both roots hang below one base, so tests find written files by the same suffixes, such as base +
// /MolvexStorage/settings.json.
Folders folders(const std::string& base = "/srv/p") {
  Folders f;
  f.baseDir = base;
  f.storageRoot = base + "/MolvexStorage";
  f.pelorinRoot = base + "/MolvexPelorin";
  f.profileSet = true;
  return f;
}

// The real App over a private root, with its secrets in memory.
storage::Collaborators peers() {
  // Each call makes new fakes, so two services built from separate calls share no keychain. A test
  // that wants to look inside a fake replaces it with one it keeps a pointer to.
  storage::Collaborators c;
  c.keychain = std::make_shared<FakeKeychain>();
  c.opener = std::make_shared<RecordingOpener>();
  c.agents = molvex::test::noSchedulerAgents();
  return c;
}

// The Pelorin bridge of these tests listens on a free port, never on 1980.
void freeBridgePort() { ::setenv("MOLVEX_PELORIN_LOCAL_ADDRESS", "127.0.0.1:0", 1); }

// Folds both outcomes into one string so that a table row can expect either: compact JSON on
// success, the text behind "error: " on failure. A JSON string value keeps its quotes and so
// cannot be taken for an error.
std::string call(const Services& s, const std::string& name, json::Array args) {
  auto r = s.bindings.dispatch(name, args, CallContext{Context::background()});
  return r ? json::compact(*r) : "error: " + r.error().text();
}

// The names are held in a local so that begin and end belong to the same container.
bool hasName(const Services& s, const std::string& name) {
  auto names = s.bindings.names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// This one and kDesktop are prefixes ending in a dot, to which a method name is added; kExporter
// is already a complete name.
const std::string kApp = "molvex/storage/internal/storage.App.";
const std::string kExporter = "molvex/storage/internal/storage.JournalExporter.Save";
const std::string kDesktop = "molvex/storage/internal/pelorin.Desktop.";

TEST(Services, EachEditionBindsItsServices) {
  Recorder rec;
  TempDir dir;
  // Has to come before the pelorin edition is built. Port 0 lets the system choose a free port, so
  // a running bridge cannot clash with the test.
  freeBridgePort();
  // All three share one base: archive and backup therefore get the same storage root, while
  // pelorin uses its own folder beside it.
  auto a = buildServices(*findEdition("archive"), folders(dir.path), rec.dialogs(), peers());
  auto b = buildServices(*findEdition("backup"), folders(dir.path), rec.dialogs(), peers());
  auto p = buildServices(*findEdition("pelorin"), folders(dir.path), rec.dialogs());
  ASSERT_TRUE(a && b && p);

  // Being bound says nothing about being usable: the backup edition binds GetBackground too, yet
  // answers it with an error in the next test.
  for (const char* method : {"GetSettings", "SaveSettings", "OpenArchiveFolder", "GetStatus", "GetBackground",
                             "SetBackground", "SyncArchive", "ListArchive", "ListArchiveEvents", "ExportArchive",
                             "ExportArchiveToDirectory", "ConfirmArchiveIssue"}) {
    EXPECT_TRUE(hasName(**a, kApp + method)) << method;
    EXPECT_TRUE(hasName(**b, kApp + method)) << method;
    EXPECT_FALSE(hasName(**p, kApp + method)) << method;
  }
  EXPECT_TRUE(hasName(**a, kExporter));
  EXPECT_FALSE(hasName(**b, kExporter));
  // The whole list is compared, so a missing, extra or reordered name fails. It is in alphabetical
  // order, and a new Desktop method has to be added here at its place.
  std::vector<std::string> desktop;
  for (const char* m : {"CheckProxy", "CheckUpdates", "ClearJournal", "CloseArchive", "ExportJournal",
                        "GetArchiveExchanges", "GetExchanges", "GetState", "GetUpdates", "ImportJournal",
                        "InstallUpdate", "RetryListener", "SaveSettings", "SetUpdates"})
    desktop.push_back(kDesktop + m);
  EXPECT_EQ((*p)->bindings.names(), desktop);
  EXPECT_EQ((*a)->page, "/");
  EXPECT_EQ((*p)->page, "/pelorin.html");
  EXPECT_EQ((*a)->app->root(), dir.path + "/MolvexStorage");
  EXPECT_EQ((*a)->app->edition(), "archive");
  EXPECT_FALSE((*a)->app->backupSystem());
  EXPECT_EQ((*b)->app->edition(), "backup");
  EXPECT_FALSE((*b)->app->backupSystem());
  // The pointers mirror the table: exporter is set only where its Save name is bound, and pelorin
  // has no app at all, so code that handles any edition must test them before use.
  EXPECT_TRUE((*a)->exporter);
  EXPECT_FALSE((*b)->exporter);
  EXPECT_FALSE((*p)->app);
  EXPECT_EQ((*p)->desktop->root(), dir.path + "/MolvexPelorin");
  // No method has been called by now, so building the service is enough to create its folder.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/MolvexPelorin"));
}

TEST(Services, TheStorageServiceAnswersThroughTheTable) {
  Recorder rec;
  TempDir dir;
  auto a = *buildServices(*findEdition("archive"), folders(dir.path), rec.dialogs(), peers());
  // A separate base keeps the settings of the two editions apart, since they are expected to
  // differ below.
  auto b = *buildServices(*findEdition("backup"), folders(dir.path + "/b"), rec.dialogs(), peers());

  auto settings = a->bindings.dispatch(kApp + "GetSettings", {}, CallContext{Context::background()});
  ASSERT_TRUE(settings) << settings.error().text();
  ASSERT_TRUE(settings->isObject());
  // The archive edition has its module on.
  ASSERT_TRUE(settings->find("archiveEnabled"));
  EXPECT_EQ(json::compact(*settings->find("archiveEnabled")), "true");

  // The service pointer is borrowed from a or b, which outlive the rows. The wanted text is
  // compared byte for byte, so the key order in the JSON counts.
  struct Row {
    const Services* s;
    std::string name;
    json::Array args;
    std::string want;
  };
  // The same GetStatus call tells a module that is on but lacks its address and key (idle) from
  // one that is off (disabled), and an unknown module from a missing argument. Of the exporter
  // rows, the first fails on its empty content and the second on the backslash in its name; in the
  // last the backup table does not know the method, so the empty argument list is never judged.
  for (const Row& r : std::vector<Row>{
           {a.get(),
            kApp + "GetStatus",
            {"archive"},
            R"({"state":"idle","message":"Укажите адрес и ключ подключения архива"})"},
           {b.get(),
            kApp + "GetStatus",
            {"archive"},
            R"({"state":"disabled","message":"Модуль выключен на этом компьютере"})"},
           {a.get(), kApp + "GetStatus", {"nope"}, "error: неизвестный модуль"},
           {a.get(), kApp + "GetStatus", {}, "error: некорректные данные запроса модуля"},
           {a.get(), kApp + "GetBackground", {"archive"}, R"({"supported":false,"enabled":false})"},
           {b.get(), kApp + "GetBackground", {"archive"}, "error: электронный архив доступен в программе Molvex Архив"},
           {a.get(), kExporter, {"a.xlsx", ""}, "error: не удалось прочитать книгу Excel"},
           {a.get(),
            kExporter,
            {"a\\x.xlsx", "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=="},
            "error: недопустимое имя для файла Excel"},
           {b.get(), kExporter, {}, "error: неизвестный метод \"" + kExporter + "\""},
       }) {
    EXPECT_EQ(call(*r.s, r.name, r.args), r.want) << r.name;
  }
  // Nothing asked for a dialog.
  EXPECT_TRUE(rec.shown.empty());
}

TEST(Services, SavedSettingsReachTheFileAndTheKeychain) {
  Recorder rec;
  TempDir dir;
  // The test keeps its own pointer, so the stored items can still be counted after the
  // collaborators have been moved into the service.
  auto keychain = std::make_shared<FakeKeychain>();
  storage::Collaborators c = peers();
  c.keychain = keychain;
  auto a = *buildServices(*findEdition("archive"), folders(dir.path), rec.dialogs(), std::move(c));
  auto form = a->bindings.dispatch(kApp + "GetSettings", {}, CallContext{Context::background()});
  ASSERT_TRUE(form);
  // The form is sent back as it was received with just two fields changed, the way a settings page
  // would save it.
  json::Object input = form->asObject();
  input.set("archiveServer", "lab");
  input.set("archiveAccessCode", "unit-access-code");
  auto saved = a->bindings.dispatch(kApp + "SaveSettings", {json::Value(input)}, CallContext{Context::background()});
  ASSERT_TRUE(saved) << saved.error().text();
  // The short name lab comes back as a full https address, so the saved value differs from the one
  // entered.
  EXPECT_EQ(json::compact(*saved->find("archiveServer")), R"("https://lab.molvex.ru")");
  EXPECT_EQ(json::compact(*saved->find("archiveKeyStored")), "true");
  // One item together with the flag above shows that the access code reached the keychain; its
  // content is not compared.
  EXPECT_EQ(keychain->items().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/MolvexStorage/settings.json"));
}

TEST(Services, DialogTable) {
  Recorder rec;
  const Dialogs d = rec.dialogs();
  const Context ctx = Context::background();
  // Six dialogs are requested from here on, and their order must match the rows of want, which are
  // compared by index.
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
    bool confirmOverwrite;
  };
  using K = FileDialog::Kind;
  // Saving dialogs may create folders and opening ones may not. Only the two ZIP saves turn off
  // the overwrite question; the workbook and journal saves keep it.
  const Row want[] = {
      {K::Save, "Выдача архивного комплекта", "b.zip", "Архивный комплект ZIP", "*.zip", true, false},
      {K::Save, "Сохранение ZIP для переноса архива", "t.zip", "Архив ZIP", "*.zip", true, false},
      {K::Open, "Выбор ZIP для переноса архива", "", "Архив ZIP", "*.zip", false, true},
      {K::Save, "Выгрузка журнала в Excel", "w.xlsx", "Книга Excel", "*.xlsx", true, true},
      {K::Save, "Экспорт журнала Pelorin", "j.mlog", "Журнал Pelorin", "*.mlog", true, true},
      {K::Open, "Открыть журнал Pelorin", "", "Журнал Pelorin", "*.mlog", false, true},
  };
  // Must stop the test on a mismatch, because the loop indexes shown by the rows of want.
  ASSERT_EQ(rec.shown.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const FileDialog& got = rec.shown[i];
    EXPECT_EQ(got.kind, want[i].kind) << i;
    EXPECT_EQ(got.title, want[i].title);
    EXPECT_EQ(got.suggestedName, want[i].suggested);
    // The filter can be absent, so it is checked before it is dereferenced.
    ASSERT_TRUE(got.filter);
    EXPECT_EQ(got.filter->name, want[i].filter);
    EXPECT_EQ(got.filter->pattern, want[i].pattern);
    EXPECT_EQ(got.createFolders, want[i].createFolders);
    EXPECT_EQ(got.confirmOverwrite, want[i].confirmOverwrite) << got.title;
  }
  // The transfer refuses an existing file itself, so GTK asks nothing.
  const FileDialog transfer = transferSaveDialog("Архив.zip");
  EXPECT_FALSE(transfer.confirmOverwrite);
  EXPECT_EQ(transfer.suggestedName, "Архив.zip");
}

TEST(Menu, OneSubmenuWithTheItemsInOrder) {
  int about = 0;
  auto menu = appMenu("Molvex Архив", [&] { ++about; });
  ASSERT_EQ(menu.size(), 1u);
  const auto& top = menu[0];
  EXPECT_EQ(top.role, shell::MenuRole::Submenu);
  EXPECT_EQ(top.label, "Molvex Архив");
  std::vector<std::string> labels;
  // Separators become "-", so one comparison covers both the labels and the grouping.
  for (const auto& item : top.items) labels.push_back(item.role == shell::MenuRole::Separator ? "-" : item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"О программе", "-", "Правка", "Окно", "-", "Завершить Molvex Архив"}));
  EXPECT_EQ(top.items.back().role, shell::MenuRole::Quit);

  std::vector<std::string> edit;
  // Positions count separators: item 1 is the first separator, 2 is the edit submenu and 3 the
  // window submenu. An item inserted before them shifts these indexes.
  for (const auto& item : top.items[2].items)
    edit.push_back(item.role == shell::MenuRole::Separator ? "-" : item.label);
  EXPECT_EQ(edit, (std::vector<std::string>{"Отменить действие", "Повторить действие", "-", "Вырезать", "Скопировать",
                                            "Вставить", "Выделить всё"}));
  std::vector<shell::MenuRole> window;
  for (const auto& item : top.items[3].items) window.push_back(item.role);
  EXPECT_EQ(window, (std::vector<shell::MenuRole>{shell::MenuRole::CloseWindow, shell::MenuRole::Minimise,
                                                  shell::MenuRole::Fullscreen}));
  EXPECT_EQ(top.items[3].items[0].label, "Закрыть окно");
  EXPECT_EQ(top.items[3].items[1].label, "Свернуть");
  EXPECT_EQ(top.items[3].items[2].label, "Полноэкранный режим");

  // The handler is called by hand, without a window; about going from 0 to 1 shows that the first
  // item carries the callback given to appMenu.
  top.items[0].onClick();
  EXPECT_EQ(about, 1);
}

// Runs worker mode as the entry point does, and puts the test's signal mask
// back afterwards.
Result<void> worker(const std::vector<std::string>& args) {
  sigset_t old;
  // With a null new set the mask is only read into old, and nothing changes yet.
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  auto r = runWorkerMode(args);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r;
}

TEST(Worker, RefusesBadCommandLines) {
  TempDir dir;
  struct Row {
    std::vector<std::string> args;
    std::string text;
  };
  // The first five rows break the form itself: too few or too many arguments, a relative path, or
  // another option name. The last is well formed and so gets as far as the module check, with its
  // own message.
  for (const Row& r : std::vector<Row>{
           {{}, "укажите модуль и абсолютный каталог профиля"},
           {{"archive"}, "укажите модуль и абсолютный каталог профиля"},
           {{"archive", "--profile", "rel/dir"}, "укажите модуль и абсолютный каталог профиля"},
           {{"archive", "--profile", dir.path, "extra"}, "укажите модуль и абсолютный каталог профиля"},
           {{"archive", "-p", dir.path}, "укажите модуль и абсолютный каталог профиля"},
           {{"nosuch", "--profile", dir.path}, "неизвестный модуль"},
       }) {
    auto w = worker(r.args);
    ASSERT_FALSE(w) << r.text;
    EXPECT_EQ(w.error().text(), r.text);
  }
}

TEST(Worker, AnUnconfiguredArchiveIsNotRun) {
  TempDir dir;
  auto w = worker({"archive", "--profile", dir.path + "/profile"});
  // Success here does not mean that a sync ran: with no settings the worker returns without an
  // error, and the absent jobs folder shows that it did no work.
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/profile/jobs"));
}

TEST(Worker, TakesItsSignalsOnItsOwnThread) {
  // A SIGTERM already pending when the worker starts cancels its run; the
  // signal thread takes it and has been joined when worker returns, so the
  // signal never reaches the default action.
  TempDir dir;
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The block has to be in place before kill. With SIGTERM unblocked here, its default action
  // could end the whole test process; blocked, it stays pending until the worker's signal thread
  // takes it.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // process-directed, as from outside
    // worker puts back the mask it found, in which SIGTERM is blocked, so the next round can send
    // the signal again.
    ASSERT_TRUE(worker({"archive", "--profile", dir.path}));
    sigset_t pending;
    // Reports signals pending for the process as well as for this thread, so a SIGTERM that the
    // worker left behind would show up here.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGTERM)) << i;
  }
  // Comes last because unblocking would deliver a signal that is still pending.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(BackgroundTasks, EndWithTheirContext) {
  Recorder rec;
  TempDir dir;
  auto b = *buildServices(*findEdition("backup"), folders(dir.path), rec.dialogs(), peers());
  // No launchd here: the maintenance ends at once even on a live context.
  storage::RunBackupScheduleMaintenance(Context::background(), *b->app);

  // The scheduler runs until its context is cancelled, and is joined then.
  auto a = *buildServices(*findEdition("archive"), folders(dir.path + "/a"), rec.dialogs(), peers());
  auto ctx = Context::background().withCancel();
  // The thread gets its own copy of the context, and the cancel below must reach that copy. The
  // app is a plain pointer, so a has to live until the join.
  std::thread scheduler([ctx, app = a->app.get()] { storage::runScheduler(ctx, *app); });
  // Gives the scheduler time to get going, so that the cancel normally meets it running and not
  // before its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ctx.cancel();
  // A scheduler that ignored the cancel would show as a hang here, not as a failed expectation.
  scheduler.join();
  // An unconfigured archive is never synced.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/a/MolvexStorage/jobs/archive.json"));
}

}  // namespace
}  // namespace molvex::app
